// When the quota delivery looks at a matchmaker again: a retry entry per id {at, attempt} with its
// back-off, the pause after a 429 that holds every cloud call, the rescan after a failed roster
// read, and the one timer armed for the earliest of them.
import { QUOTA } from './limits.js'

const log = (...a) => console.info('[QuotaDelivery]', ...a)

// `now()` the clock, `setTimer(fn, ms)` a one-shot timer returning its cancel, `onDue()` what runs
// when the timer fires (the scan).
export function createSchedule({ now, setTimer, onDue }) {
  let retries = new Map()
  let throttledUntil = 0
  let rescanAt = 0
  let timers = []
  // Raised at each reset: a timer of an earlier binding that fires anyway does nothing.
  let epoch = 0

  function cancelTimers() {
    for (const stop of timers) stop()
    timers = []
  }

  function rearm() {
    cancelTimers()
    let at = rescanAt || 0
    for (const r of retries.values()) if (!at || r.at < at) at = r.at
    if (!at) return
    const armed = epoch
    timers.push(
      setTimer(() => {
        if (armed === epoch) onDue()
      }, Math.max(QUOTA.minTimerMs, at - now())),
    )
  }

  // The delay is the back-off of the entry's current attempt (none: 0), capped at the last step.
  function retry(id, reason, raise = true) {
    const base = now()
    const attempt = retries.get(id)?.attempt ?? 0
    const delay = attempt > 0 ? QUOTA.backoffMs[Math.min(attempt, QUOTA.backoffMs.length) - 1] : 0
    retries.set(id, { at: base + delay, attempt: raise ? attempt + 1 : attempt })
    log(`目标 ${id} 待复查（${reason}），${Math.floor(delay / 1000)}s 后重试`)
    rearm()
  }

  // A 429: every cloud call waits for the reply's Retry-After (else the default), and `id` first.
  function throttle(id, error) {
    const wait = Number.isFinite(error?.retryAfterMs) ? error.retryAfterMs : QUOTA.throttleDefaultMs
    throttledUntil = now() + wait
    retries.set(id, { at: throttledUntil, attempt: 0 })
    rearm()
  }

  // An id asked for while the pause lasts waits for its end, its attempt kept.
  function holdForThrottle(id) {
    retries.set(id, { at: throttledUntil, attempt: retries.get(id)?.attempt ?? 0 })
    rearm()
  }

  function rescanLater() {
    rescanAt = now() + QUOTA.rosterRetryMs
    rearm()
  }

  // The ids whose retry is due, earliest first; the rescan is taken with them.
  function takeDue() {
    rescanAt = 0
    return [...retries.entries()].filter(([, r]) => r.at <= now()).sort((a, b) => a[1].at - b[1].at).map(([id]) => id)
  }

  function reset() {
    epoch += 1
    retries = new Map()
    throttledUntil = 0
    rescanAt = 0
    cancelTimers()
  }

  return {
    retry,
    throttle,
    holdForThrottle,
    rescanLater,
    takeDue,
    rearm,
    reset,
    forget: (id) => retries.delete(id),
    entry: (id) => retries.get(id) ?? null,
    isThrottled: () => now() < throttledUntil,
    clearThrottle: () => {
      throttledUntil = 0
    },
  }
}
