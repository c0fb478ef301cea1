// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { core, calls, resetFakeShell } from '../testing/fakeShell.js'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
vi.mock('../core/device.js', () => ({ getDeviceIdCached: async () => 'dev-1' }))
vi.mock('../shell/notification.js', () => ({ notifyIfPermitted: vi.fn() }))
const cloud = { get: vi.fn(), patch: vi.fn() }
vi.mock('../api/client.js', async (original) => ({ ...(await original()), apiClient: cloud }))
const quota = { deliver: vi.fn(), onReconnect: vi.fn(), onDisconnect: vi.fn() }
vi.mock('../services/quotaDelivery.js', () => ({ quotaDelivery: quota }))

// The streams the store opens, driven by the test.
class FakeEventSource {
  static opened = []
  constructor(url) {
    this.url = url
    this.closed = false
    this.handlers = {}
    FakeEventSource.opened.push(this)
  }
  addEventListener(kind, cb) {
    ;(this.handlers[kind] ??= []).push(cb)
  }
  emit(kind, data) {
    for (const cb of this.handlers[kind] ?? []) cb({ type: kind, data: typeof data === 'string' ? data : JSON.stringify(data) })
  }
  close() {
    this.closed = true
  }
}
globalThis.EventSource = FakeEventSource
const streams = FakeEventSource.opened
const latest = () => streams.at(-1)

const { useNotificationStore, mapLocalNotification, localRowId } = await import('./notification.js')
const { useAuthStore } = await import('./auth.js')

let store
let auth
beforeEach(() => {
  vi.useFakeTimers()
  resetFakeShell()
  streams.length = 0
  for (const f of [cloud.get, cloud.patch, quota.deliver, quota.onReconnect, quota.onDisconnect]) f.mockReset()
  cloud.get.mockResolvedValue({ items: [] })
  setActivePinia(createPinia())
  auth = useAuthStore()
  auth.userInfo = { id: 'u1', role: 'admin', matcherDbId: 7 }
  auth.token = 'tok'
  vi.spyOn(auth, 'refreshToken').mockResolvedValue(true)
  vi.spyOn(auth, 'forceLogout').mockResolvedValue()
  store = useNotificationStore()
  for (const level of ['warn', 'info']) vi.spyOn(console, level).mockImplementation(() => {})
})
afterEach(() => {
  store.stopNotifications()
  vi.useRealTimers()
})

async function started() {
  store.startNotifications('u1', 'tok')
  await vi.advanceTimersByTimeAsync(0)
  return latest()
}
const polls = () => cloud.get.mock.calls.length

describe('local notifications', () => {
  it('takes a title in corner brackets from the content, else calls it 客户动态', () => {
    expect(mapLocalNotification({ id: 3, content: '【客户转交】  王女士已转给你', createdAt: 't' })).toMatchObject({
      id: 'local:3', title: '客户转交', content: '王女士已转给你', source: 'local', read_at: null,
    })
    expect(mapLocalNotification({ id: 4, content: '王女士资料更新', createdAt: 't' })).toMatchObject({ title: '客户动态', content: '王女士资料更新' })
  })

  it('sends only whole row ids above 0 to the core and drops a marked one from the list', async () => {
    expect(['local:12', 'local:0', 'local:-1', 'local:1.5', 'local:x', 'abc'].map(localRowId)).toEqual([12, null, null, null, null, null])
    auth.dbReady = true
    core.get_unread_notifications = () => [{ id: 5, content: 'a', createdAt: '2026-01-01T00:00:00Z' }, { id: 6, content: 'b', createdAt: '2026-01-02T00:00:00Z' }]
    core.mark_notification_read = () => null
    await store.fetchLocalNotifications()
    expect(store.unreadCount).toBe(2)
    await store.markLocalAsRead('local:5')
    await store.markLocalAsRead('local:zz')
    expect(calls.filter((c) => c.name === 'mark_notification_read').map((c) => c.args)).toEqual([{ notificationId: 5 }])
    expect(store.localNotifications.map((n) => n.id)).toEqual(['local:6'])
  })
})

describe('notification stream', () => {
  it('opens with the token and the device id, and tells the quota delivery when it opens and drops', async () => {
    const es = await started()
    expect(es.url).toContain('/api/v1/notifications/sse?token=tok&deviceId=dev-1')
    es.onopen()
    expect(quota.onReconnect).toHaveBeenCalledTimes(1)
    es.onerror()
    expect(quota.onDisconnect).toHaveBeenCalledTimes(1)
  })

  it('hands a registered matchmaker to the quota delivery when its id is a number above 0', async () => {
    const es = await started()
    quota.deliver.mockRejectedValueOnce(new Error('offline'))
    es.emit('matchmaker_registered', { matcherDbId: 12 })
    es.emit('matchmaker_registered', { matcherDbId: 0 })
    es.emit('matchmaker_registered', { matcherDbId: 'x' })
    es.emit('matchmaker_registered', 'not json')
    await vi.advanceTimersByTimeAsync(0)
    expect(quota.deliver.mock.calls).toEqual([[12]])
    expect(console.warn).toHaveBeenCalledWith('[notificationStore] matchmaker_registered 投递失败:', expect.any(Error))
  })

  it.each([
    ['admin_kick', 'admin_kick'],
    ['new_login', 'new_login'],
    ['someone_else', 'unknown'],
  ])('a kick with reason %s logs out with %s and closes the stream', async (reason, expected) => {
    const es = await started()
    es.emit('kick', { reason })
    expect(auth.forceLogout).toHaveBeenCalledWith(expected)
    expect(es.closed).toBe(true)
  })

  it('a shutdown for a full server closes the stream without a reconnect and without counting an error', async () => {
    const es = await started()
    es.emit('shutdown', { reason: 'maintenance' })
    expect(es.closed).toBe(false)
    es.emit('shutdown', { reason: 'server_full' })
    expect(es.closed).toBe(true)
    await vi.advanceTimersByTimeAsync(10000)
    expect(streams).toHaveLength(1)
    expect(quota.onDisconnect).not.toHaveBeenCalled()
  })

  it('three errors in a row switch to a 30 s poll; the next good poll reconnects and returns to 60 s', async () => {
    await started()
    for (let i = 0; i < 2; i += 1) {
      latest().onerror()
      await vi.advanceTimersByTimeAsync(3000)
    }
    expect(streams).toHaveLength(3)
    cloud.get.mockRejectedValue(new Error('offline'))
    latest().onerror()
    await vi.advanceTimersByTimeAsync(3000)
    expect(streams).toHaveLength(3)
    const before = polls()
    await vi.advanceTimersByTimeAsync(30000)
    expect(polls()).toBe(before + 1)
    cloud.get.mockResolvedValue({ items: [] })
    await vi.advanceTimersByTimeAsync(30000)
    expect(streams).toHaveLength(4)
    const after = polls()
    await vi.advanceTimersByTimeAsync(30000)
    expect(polls()).toBe(after)
    await vi.advanceTimersByTimeAsync(30000)
    expect(polls()).toBe(after + 1)
  })

  it('starting again for the same user with a new token reconnects but does not restart the poll', async () => {
    const first = await started()
    const fetched = polls()
    store.startNotifications('u1', 'tok2')
    await vi.advanceTimersByTimeAsync(0)
    expect(first.closed).toBe(true)
    expect(latest().url).toContain('token=tok2')
    expect(polls()).toBe(fetched)
  })

  it('adds a pushed notification once', async () => {
    const es = await started()
    es.emit('notification', { id: 'n1', title: '系统通知', content: '明天维护' })
    es.emit('notification', { id: 'n1', title: '系统通知', content: '明天维护' })
    expect(store.notifications.map((n) => [n.id, n.target_user_id, n.read_at])).toEqual([['n1', 'u1', null]])
    expect(store.unreadCount).toBe(1)
  })

  it('opens a scene stream of its own whose scans reach the caller, closed by its first error', async () => {
    await started()
    const seen = []
    const close = store.onSceneQrScanEvent('a b/c', (d) => seen.push(d))
    const scene = latest()
    expect(scene.url).toMatch(/\/api\/v1\/notifications\/sse\/scene\/a%20b%2Fc$/)
    scene.emit('qr_scan', { scene_str: 'a b/c', status: 'SUCCESS' })
    expect(seen).toEqual([{ scene_str: 'a b/c', status: 'SUCCESS' }])
    scene.onerror()
    expect(scene.closed).toBe(true)
    expect(streams[0].closed).toBe(false)
    close()
  })
})
