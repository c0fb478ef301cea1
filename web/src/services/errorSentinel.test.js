// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const core = {}
vi.mock('../shell/index.js', () => ({
  isInShell: () => true,
  listen: vi.fn(),
  invoke: vi.fn(async (name, args) => core[name]?.(args)),
}))
// The cloud's error path: every report the page sends.
const sent = []
let failUploads = false
vi.mock('../api/client.js', async (original) => ({
  ...(await original()),
  apiClient: {
    post: vi.fn(async (path, body, token) => {
      if (failUploads) throw new Error('Network Error')
      sent.push({ path, body, token })
      return { accepted: true }
    }),
  },
}))

const sentinel = await import('./errorSentinel.js')
const { useSettingsStore } = await import('../stores/settings.js')

let user = { id: 'A', role: 'admin' }
beforeEach(() => {
  setActivePinia(createPinia())
  sentinel.registerAuthStore({
    get user() {
      return user
    },
  })
  sent.length = 0
  failUploads = false
  localStorage.clear()
  core.log_client_error = () => null
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('what leaves the desktop', () => {
  it.each([
    ['Bearer eyJhbGciOiJIUzI1NiJ9.eyJpZCI6IjEifQ.c2lnbmF0dXJl failed', 'Bearer «token» failed'],
    ['GET /events?token=deadbeefdeadbeefdeadbeefdeadbeef01 refused', 'GET /events?token=«token» refused'],
    ['token eyJhbGciOiJIUzI1NiJ9.eyJpZCI6IjEifQ.c2lnbmF0dXJl in body', 'token «token» in body'],
    ['客户 13812345678 重复', '客户 «phone» 重复'],
    ['mail wang@hongniang.cn failed', 'mail «email» failed'],
    ['cannot read /home/wang/客户资料/张三.pdf now', 'cannot read «path» now'],
    ['open C:\\Users\\wang\\Desktop\\a.jpg', 'open «path»'],
    ['img asset://localhost/%2Froot%2Fa.png broke', 'img «path» broke'],
    ['at render (http://127.0.0.1:4310/assets/index-BH_0O8Zv.js:12:345)', 'at render (http://127.0.0.1:4310/assets/index-BH_0O8Zv.js:12:345)'],
  ])('%s', (input, expected) => {
    expect(sentinel.scrubReportText(input)).toBe(expected)
  })

  it('an error report is scrubbed, named and cut to 2,000 characters', async () => {
    const e = new TypeError('读取 /home/wang/a.txt 失败，token=abcdef0123456789abcdef0123456789')
    e.stack = `${e.message}\n${'x'.repeat(3000)}`
    const report = sentinel.buildErrorReport(e, '0.9.0')
    expect(report.error_name).toBe('TypeError')
    expect(report.stack_trace.length).toBeLessThanOrEqual(2000)
    expect(report.stack_trace).not.toContain('/home/wang')
    expect(report.stack_trace).not.toContain('abcdef0123456789')
  })
})

describe('capturing', () => {
  it('the same error twice within a minute is uploaded once', async () => {
    useSettingsStore().allowTelemetry = true
    await sentinel.captureError(new Error('boom'), 'Window')
    await sentinel.captureError(new Error('boom'), 'Window')
    expect(sent.filter((s) => s.path === '/api/v1/telemetry/errors')).toHaveLength(1)
  })

  it('without consent nothing is uploaded and the consent dialog opens once', async () => {
    sentinel.errorConsentDialog.visible = false
    await sentinel.captureError(new Error('kaput'), 'Promise')
    expect(sent).toHaveLength(0)
    expect(sentinel.errorConsentDialog.visible).toBe(true)
  })

  it('a failed local record ends the report: nothing is uploaded', async () => {
    useSettingsStore().allowTelemetry = true
    core.log_client_error = () => {
      throw { error: 'CONFIG_ERROR', message: '数据库未初始化，请先登录' }
    }
    await sentinel.captureError(new Error('before login'), 'Vue')
    expect(sent).toHaveLength(0)
  })
})

describe('offline queue', () => {
  it('keeps the newest 50 and uses the fallback for an "undefined" message', () => {
    for (let i = 0; i < 60; i += 1) sentinel.enqueueOfflineError(new Error(`e${i}`), '0.9.0', { consented: true, ownerId: 'A' })
    const queue = JSON.parse(localStorage.getItem(sentinel.QUEUE_KEY))
    expect(queue).toHaveLength(50)
    expect(queue[0].error.message).toBe('e10')
    expect(sentinel.serializeErrorForQueue('undefined', '请重新登录').message).toBe('请重新登录')
  })

  it("a consented report of user A waits while B is logged in and is sent when A returns", async () => {
    expect(await sentinel.reportConsentedError(new Error('forced'), '0.9.0', { ownerId: 'A' })).toBe('queued')
    user = { id: 'B', role: 'staff' }
    expect(await sentinel.consumeOfflineQueue()).toBe(0)
    expect(JSON.parse(localStorage.getItem(sentinel.QUEUE_KEY))).toHaveLength(1)
    user = { id: 'A', role: 'admin' }
    expect(await sentinel.consumeOfflineQueue()).toBe(1)
    expect(JSON.parse(localStorage.getItem(sentinel.QUEUE_KEY))).toEqual([])
  })

  it('a report without an owner cannot be queued', async () => {
    failUploads = true
    expect(await sentinel.reportConsentedError(new Error('x'), '0.9.0', { authToken: 't', ownerId: null })).toBe('failed')
  })
})
