// Carries a parse result from the page that asked for it to the client form that confirms it:
// the profile to show, the source files, and the parse waiting for the save. Memory only.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useOnboardingStore = defineStore('onboarding', () => {
  const selectedMode = ref(null)
  const formData = ref({})
  const sourceFiles = ref([])
  const pendingParseContext = ref(null)

  function setMode(mode) {
    selectedMode.value = mode
    if (mode === null) formData.value = {}
  }
  const setFormData = (data) => (formData.value = data)
  const setSourceFiles = (files) => (sourceFiles.value = files)
  const setPendingParseContext = (context) => (pendingParseContext.value = context)
  const clearPendingParseContext = () => (pendingParseContext.value = null)
  function reset() {
    selectedMode.value = null
    formData.value = {}
    sourceFiles.value = []
    pendingParseContext.value = null
  }

  return {
    selectedMode,
    formData,
    sourceFiles,
    pendingParseContext,
    setMode,
    setFormData,
    setSourceFiles,
    setPendingParseContext,
    clearPendingParseContext,
    reset,
  }
})
