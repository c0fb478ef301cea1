// What the onboarding page carries between visits: the entry mode, the form data of a parse result,
// the source files of the last parse and the pending parse context. Kept in memory only.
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
  const setFormData = (data) => (formData.value = data || {})
  const setSourceFiles = (files) => (sourceFiles.value = files || [])
  const setPendingParseContext = (ctx) => (pendingParseContext.value = ctx)
  const clearPendingParseContext = () => (pendingParseContext.value = null)
  function reset() {
    selectedMode.value = null
    formData.value = {}
    sourceFiles.value = []
    pendingParseContext.value = null
  }

  return {
    selectedMode, formData, sourceFiles, pendingParseContext,
    setMode, setFormData, setSourceFiles, setPendingParseContext, clearPendingParseContext, reset,
  }
})
