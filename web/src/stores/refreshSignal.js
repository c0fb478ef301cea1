// The signal by which a page that saved a client tells the client hall to refetch.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useRefreshSignalStore = defineStore('refreshSignal', () => {
  const refreshKey = ref(0)
  const triggerRefresh = () => (refreshKey.value += 1)
  return { refreshKey, triggerRefresh }
})
