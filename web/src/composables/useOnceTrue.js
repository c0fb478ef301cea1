// A flag that turns true the first time a source does and stays true: what mounts a dialog that is
// loaded at its first opening and then kept, so that closing it plays its closing animation.
import { ref, watch } from 'vue'

export function onceTrue(source) {
  const seen = ref(false)
  const stop = watch(
    source,
    (value) => {
      if (!value) return
      seen.value = true
      queueMicrotask(() => stop())
    },
    { immediate: true },
  )
  return seen
}
