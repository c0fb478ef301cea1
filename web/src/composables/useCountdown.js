// A seconds countdown for "send code again"; one per channel and target across the page.
import { computed, getCurrentInstance, onBeforeUnmount, ref } from 'vue'

const registry = new Map()

export function useCountdown() {
  const remaining = ref(0)
  const isCounting = computed(() => remaining.value > 0)
  let timer = null
  let key = null

  function stop() {
    if (timer) clearInterval(timer)
    timer = null
    remaining.value = 0
    if (key && registry.get(key) === stop) registry.delete(key)
    key = null
  }

  function start(seconds = 60, channel = '', target = '') {
    stop()
    key = `${channel}:${target}`
    const earlier = registry.get(key)
    if (earlier) earlier()
    registry.set(key, stop)
    remaining.value = seconds
    timer = setInterval(() => {
      remaining.value -= 1
      if (remaining.value <= 0) stop()
    }, 1000)
  }

  if (getCurrentInstance()) onBeforeUnmount(stop)
  return { remaining, isCounting, start, stop }
}
