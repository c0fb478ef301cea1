// The poll loop of a QR code: at once and then every 2 s, at most 150 polls, with the rules for
// rate limits, lost network and an outcome taken at most once. Free of the component so that
// its rules can be driven with a fake status call and fake timers.
export const POLL_INTERVAL_MS = 2000
export const MAX_POLLS = 150
export const HINT_AFTER_POLLS = 30

// `status(scene)` resolves with the reply; `on` receives: outcome(reply), hint(), warn(), fail(text, toast).
export function createQrPoller({ status, scene, on, setTimer = setTimeout, clearTimer = clearTimeout }) {
  let polls = 0
  let errors = 0
  let timer = null
  let stopped = false
  let hinted = false

  function stop() {
    stopped = true
    if (timer) clearTimer(timer)
    timer = null
  }

  async function poll() {
    if (stopped) return
    polls += 1
    try {
      const reply = await status(scene)
      if (stopped) return
      errors = 0
      if (reply?.status === 'EXPIRED' || reply?.status === 'SUCCESS') {
        if (on.outcome(reply) !== false) return
      }
    } catch (e) {
      if (stopped) return
      const msg = String(e?.message ?? e)
      if (!(msg.includes('429') || msg.includes('Too Many Requests'))) {
        errors += 1
        if (msg.includes('404') || msg.includes('过期')) {
          stop()
          on.fail('二维码已失效，请重新生成')
          return
        }
        if (errors >= 3) {
          stop()
          on.fail('网络连接不稳定，请刷新重试', '网络连接不稳定，请检查网络后重试')
          return
        }
        if (errors === 1) on.warn()
      }
    }
    if (polls === HINT_AFTER_POLLS && !hinted) {
      hinted = true
      on.hint()
    }
    if (polls >= MAX_POLLS) {
      stop()
      on.fail('二维码已过期，请重新生成')
      return
    }
    timer = setTimer(poll, POLL_INTERVAL_MS)
  }

  return { start: poll, stop, isStopped: () => stopped }
}
