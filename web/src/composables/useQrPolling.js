// The poll loop of a QR code: at once and then every 2 s, at most 150 polls, with the rules for
// rate limits, lost network and an outcome taken at most once. Free of the component so that
// its rules can be driven with a fake status call and fake timers. A failed poll is told by its
// reason (getWechatQrStatus), never by its words.
import { parseAppError, FAILURE_REASONS } from '../utils/failures.js'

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
      const { reason } = parseAppError(e)
      if (reason !== FAILURE_REASONS.RATE_LIMITED) {
        errors += 1
        if (reason === FAILURE_REASONS.QR_SCENE_NOT_FOUND) {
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
