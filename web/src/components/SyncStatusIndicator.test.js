// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createRouter, createMemoryHistory } from 'vue-router'
import ElementPlus from 'element-plus'
import * as Icons from '@element-plus/icons-vue'
import { core, calls, resetFakeShell } from '../testing/fakeShell.js'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))

const { default: SyncStatusIndicator } = await import('./SyncStatusIndicator.vue')
const { useAuthStore } = await import('../stores/auth.js')
const { REFUSED_CLIENT_TEXT } = await import('../stores/sync.js')

// A media query the test widens and narrows.
function fakeMedia(width) {
  const listeners = new Set()
  const query = {
    get matches() {
      return width >= 1200
    },
    addEventListener: (_, cb) => listeners.add(cb),
    removeEventListener: (_, cb) => listeners.delete(cb),
  }
  window.matchMedia = () => query
  return {
    resize(w) {
      width = w
      for (const cb of listeners) cb({ matches: query.matches })
    },
    listeners,
  }
}

let router
let wrapper
async function mountLamp({ role = 'admin', status = {}, width = 1400 } = {}) {
  setActivePinia(createPinia())
  useAuthStore().userInfo = { id: 'u1', role, matcherDbId: 7 }
  useAuthStore().dbReady = true
  core.get_sync_status = () => status
  const media = fakeMedia(width)
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: { template: '<div/>' } },
      { path: '/settings/sync', component: { template: '<div/>' } },
    ],
  })
  await router.push('/')
  wrapper = mount(SyncStatusIndicator, {
    global: { plugins: [ElementPlus, router], components: Icons, stubs: { transition: false } },
    attachTo: document.body,
  })
  await flushPromises()
  return media
}

const lamp = () => wrapper.find('.sync-lamp')
const panelText = () => document.body.querySelector('.sync-panel')?.textContent ?? ''
// The panel is drawn when the popover first opens.
async function openPanel() {
  await lamp().trigger('click')
  await vi.waitFor(() => expect(document.body.querySelector('.sync-panel')).toBeTruthy())
  await flushPromises()
}
const button = (cls) => document.body.querySelector(`.sync-panel .${cls}`)

beforeEach(() => {
  resetFakeShell()
  document.body.innerHTML = ''
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
})

describe('sync lamp', () => {
  it('is red with a red badge when trouble and pending deliveries meet', async () => {
    await mountLamp({ status: { deliveryFailedTotal: 2, deliveryPendingTotal: 5 } })
    expect(lamp().attributes('data-lamp')).toBe('error')
    expect(wrapper.find('.sync-badge').classes()).toContain('badge-trouble')
    expect(wrapper.find('.el-badge__content').text()).toBe('2')
    expect(lamp().attributes('aria-label')).toBe('有 2 位客户投递失败，需要处理')
  })

  it('is amber for pending deliveries and hides the badge at 0', async () => {
    await mountLamp({ status: { deliveryPendingTotal: 1 } })
    expect(lamp().attributes('data-lamp')).toBe('pending')
    expect(wrapper.find('.sync-badge').classes()).toContain('badge-pending')
    wrapper.unmount()
    await mountLamp({ status: {} })
    expect(lamp().attributes('data-lamp')).toBe('idle')
    expect(wrapper.find('.el-badge__content').exists()).toBe(false)
  })

  it('shows the status text only in a wide window and follows a resize without a reload', async () => {
    const media = await mountLamp({ width: 1199, status: { deliveryPendingTotal: 1 } })
    expect(wrapper.find('.sync-text').exists()).toBe(false)
    media.resize(1200)
    await flushPromises()
    expect(wrapper.find('.sync-text').text()).toBe('有 1 位客户待送达')
    wrapper.unmount()
    expect(media.listeners.size).toBe(0)
    wrapper = null
  })

  it('lists the receipts and tells how many more wait', async () => {
    const receipts = Array.from({ length: 8 }, (_, i) => ({
      clientUid: `c${i}`, clientName: i ? `客户${i}` : '', receiverId: 9, state: i === 1 ? 'failed' : 'pending', diagnostic: i === 1 ? '对端没有公钥' : '',
    }))
    await mountLamp({ status: { deliveryReceipts: receipts, deliveryPendingTotal: 11 } })
    await openPanel()
    expect(panelText()).toContain('未送达的客户')
    expect(panelText()).toContain('c0')
    expect(panelText()).toContain('另有 3 位未列出')
    expect(document.body.querySelectorAll('.receipt-retry')).toHaveLength(7)
    expect(document.body.querySelectorAll('.receipt-copy')).toHaveLength(1)
    core.retry_client_delivery = () => []
    button('receipt-retry').click()
    await flushPromises()
    expect(calls.find((c) => c.name === 'retry_client_delivery').args).toEqual({ clientUids: ['c0'], receiverId: 9 })
  })

  it('names the client of a stopped change and retries it for its receiver', async () => {
    const stopped = [
      { eventId: 'e1', eventType: 'member_updated', receiverId: 2, receiverName: '李红娘', clientUid: 'c1', clientName: '林晓雨', reason: 'server_error', diagnostic: '云端服务暂时不可用，稍后会自动重发' },
      { eventId: 'e2', eventType: 'work_order_upsert', receiverId: 3, receiverName: null, clientUid: null, clientName: null, reason: 'permanent', diagnostic: '云端拒绝了这条记录，重复发送也无法成功' },
    ]
    await mountLamp({ status: { deferredEventsCount: 2, deferredQuarantinedCount: 2, stoppedEventsCount: 2, stoppedEvents: stopped } })
    expect(lamp().attributes('data-lamp')).toBe('error')
    expect(lamp().attributes('aria-label')).toBe('有 2 条改动已停止重试，需要处理')
    await openPanel()
    const rows = [...document.body.querySelectorAll('.stopped')].map((li) => [
      li.querySelector('.receipt-name').textContent,
      li.querySelector('.stopped-receiver').textContent,
      li.querySelector('.receipt-diagnostic').textContent,
      !!li.querySelector('.stopped-retry'),
    ])
    expect(rows).toEqual([
      ['林晓雨', '发给 李红娘', '云端服务暂时不可用，稍后会自动重发', true],
      ['工单', '发给 红娘 #3', '云端拒绝了这条记录，重复发送也无法成功', false],
    ])
    core.retry_client_delivery = () => []
    button('stopped-retry').click()
    await flushPromises()
    expect(calls.find((c) => c.name === 'retry_client_delivery').args).toEqual({ clientUids: ['c1'], receiverId: 2 })
  })

  it('lists the clients whose received records wait for the row to change holder, by name', async () => {
    const refusedClients = [
      { clientUid: 'c7', clientName: '周敏', senderId: 1, detail: 'x', heldAt: '2026-03-01 10:00:00' },
      { clientUid: 'c8', clientName: null, senderId: 1, detail: 'y', heldAt: '2026-03-01 10:00:01' },
    ]
    await mountLamp({ status: { refusedClients } })
    await openPanel()
    const rows = [...document.body.querySelectorAll('.refused')].map((li) => [
      li.querySelector('.receipt-name').textContent,
      li.querySelector('.receipt-diagnostic').textContent,
    ])
    expect(rows).toEqual([
      ['周敏', REFUSED_CLIENT_TEXT],
      ['c8', REFUSED_CLIENT_TEXT],
    ])
  })

  it('stays green for changes that wait for a colleague who never signed in, and says who', async () => {
    core.start_sync_polling = () => 'Sync polling started'
    const status = {
      deferredEventsCount: 4,
      deferredQuarantinedCount: 1,
      deferredReasons: [{ reason: 'peer_unregistered', count: 4, diagnostic: '对方设备尚未登录过，登录后会自动送达' }],
      awaitingSignInCount: 4,
      awaitingSignIn: [{ receiverId: 4, receiverName: '赵红娘', count: 3 }, { receiverId: 5, receiverName: null, count: 1 }],
    }
    await mountLamp({ status })
    const { useSyncStore } = await import('../stores/sync.js')
    await useSyncStore().startSyncPolling()
    await flushPromises()
    expect(lamp().attributes('data-lamp')).toBe('active')
    expect(wrapper.find('.el-badge__content').exists()).toBe(false)
    expect(lamp().attributes('aria-label')).toBe('赵红娘、红娘 #5 尚未登录过桌面端，4 条改动待首次登录后自动送达')
    await openPanel()
    expect(panelText()).toContain('没有未送达的客户')
    expect(panelText()).not.toContain('需要处理')
    expect(document.body.querySelector('.awaiting-sign-in').textContent).toBe('赵红娘、红娘 #5 尚未登录过桌面端，4 条改动待首次登录后自动送达')
  })

  it('says so when nothing waits', async () => {
    await mountLamp()
    await openPanel()
    expect(panelText()).toContain('没有未送达的客户')
  })

  it('offers the push of historical clients to an administrator with failed deliveries, never to staff', async () => {
    await mountLamp({ role: 'staff', status: { deliveryFailedTotal: 3, parentLinked: true } })
    await openPanel()
    expect(button('push-history')).toBeNull()
    wrapper.unmount()
    document.body.innerHTML = ''
    await mountLamp({ status: { deliveryFailedTotal: 3 } })
    await openPanel()
    expect(panelText()).toContain('3 位失败不会自动重试')
    core.backfill_client_downsync = () => ({ targets: 1, published: 3, rekeyed: 0, failed: 0 })
    button('push-history').click()
    await flushPromises()
    expect(calls.find((c) => c.name === 'backfill_client_downsync').args).toEqual({ force: true })
    expect(document.body.textContent).toContain('已推送 3 位客户')
  })

  it('"立即同步" twice quickly runs one sync', async () => {
    await mountLamp()
    await openPanel()
    let release
    core.trigger_manual_sync = () => new Promise((r) => (release = r))
    button('sync-now').click()
    button('sync-now').click()
    await flushPromises()
    release(4)
    await flushPromises()
    expect(calls.filter((c) => c.name === 'trigger_manual_sync')).toHaveLength(1)
    expect(document.body.textContent).toContain('同步完成，已应用 4 条更新')
  })

  it('"立即同步" tells its result when nothing was new and when it failed', async () => {
    await mountLamp()
    await openPanel()
    core.trigger_manual_sync = () => 0
    button('sync-now').click()
    await flushPromises()
    expect(document.body.textContent).toContain('已是最新')
    core.trigger_manual_sync = () => Promise.reject({ error: 'SYNC_ERROR', message: '同步错误: 云端不可达' })
    button('sync-now').click()
    await flushPromises()
    expect(document.body.textContent).toContain('同步错误: 云端不可达')
    expect(document.querySelector('.sync-lamp').dataset.lamp).toBe('error')
    // A cloud that could not be reached turns the lamp amber and says the device is offline.
    core.trigger_manual_sync = () => Promise.reject({ error: 'HTTP_ERROR', message: 'HTTP 错误: 无法连接云端，本次没有同步' })
    button('sync-now').click()
    await flushPromises()
    expect(document.querySelector('.sync-lamp').dataset.lamp).toBe('offline')
    expect(document.querySelector('.sync-lamp').getAttribute('title')).toBe('离线：无法连接云端')
  })

  it('after a restore says whom it is fetching from, and "立即同步" does not call it up to date', async () => {
    const awaiting = [{ id: 2, name: '李红娘' }, { id: 3, name: '赵红娘' }]
    await mountLamp({ status: { restoreAwaiting: awaiting, deferredEventsCount: 2 } })
    const fetching = '正在向同事取回恢复备份后的数据（李红娘、赵红娘），到达后自动更新'
    expect(document.querySelector('.sync-lamp').getAttribute('title')).toBe(fetching)
    await openPanel()
    core.trigger_manual_sync = () => 0
    button('sync-now').click()
    await flushPromises()
    expect(document.body.textContent).toContain(fetching)
    expect(document.body.textContent).not.toContain('已是最新')
    // Once both have answered, the status says so and a sync is up to date again.
    core.get_sync_status = () => ({ restoreAwaiting: [] })
    button('sync-now').click()
    await flushPromises()
    expect(document.querySelector('.sync-lamp').getAttribute('title')).not.toContain('正在向同事')
    expect(document.body.textContent).toContain('已是最新')
  })

  it('warns an unlinked staff account instead of syncing', async () => {
    await mountLamp({ role: 'staff', status: { parentLinked: false } })
    await openPanel()
    button('sync-now').click()
    await flushPromises()
    expect(calls.some((c) => c.name === 'trigger_manual_sync')).toBe(false)
    expect(document.body.textContent).toContain('未关联主账号，同步未启动，请联系管理员')
  })

  it('opens the sync settings', async () => {
    await mountLamp()
    await openPanel()
    button('sync-settings').click()
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/settings/sync')
  })

  it('refreshes every minute for the current account and stops at unmount', async () => {
    vi.useFakeTimers()
    await mountLamp()
    const reads = () => calls.filter((c) => c.name === 'get_sync_status').length
    expect(reads()).toBe(1)
    await vi.advanceTimersByTimeAsync(60000)
    expect(reads()).toBe(2)
    useAuthStore().userInfo = { id: 'u2', role: 'admin', matcherDbId: 8 }
    await vi.advanceTimersByTimeAsync(0)
    expect(calls.at(-1).args).toEqual({ matchmakerId: 8 })
    wrapper.unmount()
    wrapper = null
    await vi.advanceTimersByTimeAsync(120000)
    expect(reads()).toBe(3)
  })
})
