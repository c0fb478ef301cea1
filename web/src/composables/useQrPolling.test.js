import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { createQrPoller } from './useQrPolling.js'
import { failureWithReason, FAILURE_REASONS } from '../utils/failures.js'

const tooSoon = () => failureWithReason('429 Too Many Requests - rate limited', FAILURE_REASONS.RATE_LIMITED)
const vanished = () => failureWithReason('Status check failed: 404', FAILURE_REASONS.QR_SCENE_NOT_FOUND)

function poller(replies) {
  const on = { outcome: vi.fn(), hint: vi.fn(), warn: vi.fn(), fail: vi.fn() }
  let i = 0
  const status = vi.fn(async () => {
    const r = replies[Math.min(i++, replies.length - 1)]
    if (r instanceof Error) throw r
    return r
  })
  const p = createQrPoller({ status, scene: 's', on })
  return { p, on, status }
}

describe('QR polling', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('treats a 429 as no error and shows one warning for two failures in a row', async () => {
    const net = new Error('Status check failed: 502')
    const { p, on } = poller([tooSoon(), net, net, { status: 'WAITING' }, net])
    await p.start()
    for (let i = 0; i < 4; i++) await vi.advanceTimersByTimeAsync(2000)
    expect(on.warn).toHaveBeenCalledTimes(2) // the good poll in between reset the count
    expect(on.fail).not.toHaveBeenCalled()
    p.stop()
  })

  it('stops after three failures in a row, and at once for a vanished code', async () => {
    const net = new Error('Status check failed: 502')
    const a = poller([net])
    await a.p.start()
    await vi.advanceTimersByTimeAsync(4000)
    expect(a.on.fail).toHaveBeenCalledWith('网络连接不稳定，请刷新重试', '网络连接不稳定，请检查网络后重试')
    const b = poller([vanished()])
    await b.p.start()
    expect(b.on.fail).toHaveBeenCalledWith('二维码已失效，请重新生成')
    expect(b.p.isStopped()).toBe(true)
  })

  // What a failure is comes from its reason: the words of a message without one ("429", "404",
  // "过期") make it an ordinary failure, and three of them in a row stop the panel.
  it.each([
    ['429 Too Many Requests - rate limited'],
    ['Status check failed: 404'],
    ['二维码已过期'],
  ])('counts a failure without a reason as a network error whatever its words (%s)', async (words) => {
    const { p, on } = poller([new Error(words)])
    await p.start()
    expect(on.warn).toHaveBeenCalledTimes(1)
    expect(p.isStopped()).toBe(false)
    await vi.advanceTimersByTimeAsync(4000)
    expect(on.fail).toHaveBeenCalledTimes(1)
    expect(on.fail).toHaveBeenCalledWith('网络连接不稳定，请刷新重试', '网络连接不稳定，请检查网络后重试')
  })

  it('lets rate-limited polls pass without a count for as long as they come', async () => {
    const { p, on, status } = poller([tooSoon(), tooSoon(), tooSoon(), tooSoon(), { status: 'WAITING' }])
    await p.start()
    await vi.advanceTimersByTimeAsync(8000)
    expect(status).toHaveBeenCalledTimes(5)
    expect(on.warn).not.toHaveBeenCalled()
    expect(on.fail).not.toHaveBeenCalled()
    p.stop()
  })

  it('hints after 30 polls and expires after 150', async () => {
    const { p, on, status } = poller([{ status: 'WAITING' }])
    await p.start()
    await vi.advanceTimersByTimeAsync(2000 * 160)
    expect(on.hint).toHaveBeenCalledTimes(1)
    expect(status).toHaveBeenCalledTimes(150)
    expect(on.fail).toHaveBeenCalledWith('二维码已过期，请重新生成')
  })

  it('hands the outcome over and keeps polling while it is not taken', async () => {
    const { p, on } = poller([{ status: 'SUCCESS' }, { status: 'SUCCESS', token: 't' }])
    on.outcome.mockImplementation((r) => (r.token ? (p.stop(), true) : false))
    await p.start()
    await vi.advanceTimersByTimeAsync(6000)
    expect(on.outcome).toHaveBeenCalledTimes(2)
  })
})
