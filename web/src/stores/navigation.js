// Back-and-forward history of the pages visited in this page life (at most 50 entries).
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

const LIMIT = 50

export function routeTitle(route) {
  const t = route.meta?.title
  return (typeof t === 'function' ? t(route) : t) || route.path
}

export const useNavigationStore = defineStore('navigation', () => {
  const historyStack = ref([])
  const currentIndex = ref(-1)
  let navigating = false

  const canGoBack = computed(() => currentIndex.value > 0)
  const canGoForward = computed(() => currentIndex.value < historyStack.value.length - 1)

  function pushRoute(route) {
    if (navigating) {
      navigating = false
      return
    }
    const entry = { fullPath: route.fullPath, title: routeTitle(route) }
    const kept = historyStack.value.slice(0, currentIndex.value + 1)
    kept.push(entry)
    while (kept.length > LIMIT) kept.shift()
    historyStack.value = kept
    currentIndex.value = kept.length - 1
  }

  async function moveTo(index, router) {
    currentIndex.value = index
    navigating = true
    try {
      // The router resolves with a failure (instead of rejecting) when the move does not take
      // place; no navigation then comes to clear the flag.
      if (await router.push(historyStack.value[index].fullPath)) navigating = false
    } catch {
      navigating = false
    }
  }

  const goBack = (router) => (canGoBack.value ? moveTo(currentIndex.value - 1, router) : undefined)
  const goForward = (router) => (canGoForward.value ? moveTo(currentIndex.value + 1, router) : undefined)
  const jumpTo = (index, router) =>
    index >= 0 && index < historyStack.value.length ? moveTo(index, router) : undefined

  return { historyStack, currentIndex, canGoBack, canGoForward, pushRoute, goBack, goForward, jumpTo }
})
