// The update's state as the dialog and the update badge show it.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { useNotificationStore } from './notification.js'

export const useUpdateStore = defineStore('update', () => {
  const status = ref('idle')
  const progress = ref(0)
  const downloadedBytes = ref(0)
  const totalBytes = ref(0)
  const version = ref('')
  const releaseNotes = ref('')
  const errorMessage = ref('')
  // Outlives reset: drives the update badge.
  const availableVersion = ref('')
  let unsubscribe = null

  function reset() {
    status.value = 'idle'
    progress.value = 0
    downloadedBytes.value = 0
    totalBytes.value = 0
    version.value = ''
    releaseNotes.value = ''
    errorMessage.value = ''
  }

  function dismissAvailable() {
    availableVersion.value = ''
  }

  // `onVersion(version)` runs for each "version" event of the notification stream while idle.
  function startListening(onVersion) {
    stopListening()
    unsubscribe = useNotificationStore().onVersionEvent((data) => {
      const v = data?.version
      if (status.value === 'idle' && v) onVersion(v)
    })
  }

  function stopListening() {
    if (unsubscribe) unsubscribe()
    unsubscribe = null
  }

  return {
    status, progress, downloadedBytes, totalBytes, version, releaseNotes, errorMessage, availableVersion,
    reset, dismissAvailable, startListening, stopListening,
  }
})
