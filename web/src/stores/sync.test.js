// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { core, calls, resetFakeShell } from '../testing/fakeShell.js'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
// The cloud's invitation list, as the administrator's device reads it at login.
let invitations = []
vi.mock('../api/staff.js', () => ({ listInvitations: async () => invitations }))

const {
  useSyncStore, syncLamp, summarizeDeferredReasons, summarizeReceipts, formatBackfillReport, relativeTimeText,
  deliveryStateLabel, deliveryStateTagType, isReceiptActionable,
} = await import('./sync.js')
const { useAuthStore } = await import('./auth.js')

function fresh(role = 'admin', matcherDbId = 7) {
  setActivePinia(createPinia())
  useAuthStore().userInfo = { id: 'u1', role, matcherDbId }
  useAuthStore().dbReady = true
  return useSyncStore()
}

const names = () => calls.map((c) => c.name)

beforeEach(() => {
  resetFakeShell()
  invitations = []
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
})

// Quarantined rows as the core lists them: one about a client (a retry takes it up), one about a
// work order; and a queue that only waits for a colleague's first login.
const STOPPED_ABOUT_CLIENT = { eventId: 'e1', eventType: 'member_updated', receiverId: 2, receiverName: '李红娘', clientUid: 'c1', clientName: '林晓雨', reason: 'server_error', diagnostic: '云端服务暂时不可用，稍后会自动重发' }
const STOPPED_ABOUT_NO_CLIENT = { eventId: 'e2', eventType: 'work_order_upsert', receiverId: 2, receiverName: '李红娘', clientUid: null, clientName: null, reason: 'permanent', diagnostic: '云端拒绝了这条记录，重复发送也无法成功' }
const AWAITING_ONLY = {
  deferredEventsCount: 3,
  deferredQuarantinedCount: 1,
  deferredReasons: [{ reason: 'peer_unregistered', count: 3, diagnostic: '对方设备尚未登录过，登录后会自动送达' }],
  awaitingSignInCount: 3,
  awaitingSignIn: [{ receiverId: 4, receiverName: '赵红娘', count: 3 }],
  // A client handed to her waits for the same login.
  deliveryPendingTotal: 1,
  deliveryAwaitingSignInTotal: 1,
  deliveryReceipts: [{ clientUid: 'c9', clientName: '周小姐', receiverId: 4, state: 'pending', reason: 'peer_unregistered', diagnostic: '对方设备尚未登录过，登录后会自动送达' }],
}

describe('sync status as the lamp and the settings page read it', () => {
  it('copies every field of the status and resets the ones the answer lacks', async () => {
    const s = fresh()
    core.get_sync_status = () => ({ lamportClock: 12, failedEventsCount: 2, lastApplyError: 'bad key', deliveryReceipts: [{ clientUid: 'c1' }] })
    await s.fetchSyncStatus()
    expect(calls.at(-1)).toEqual({ name: 'get_sync_status', args: { matchmakerId: 7 } })
    expect([s.lamportClock, s.failedEventsCount, s.lastApplyError, s.deliveryReceipts.length]).toEqual([12, 2, 'bad key', 1])
    core.get_sync_status = () => ({ lamportClock: 13 })
    await s.fetchSyncStatus()
    expect([s.lamportClock, s.failedEventsCount, s.lastApplyError, s.deliveryReceipts]).toEqual([13, 0, null, []])
  })

  it('keeps the last values when the status cannot be read', async () => {
    const s = fresh()
    core.get_sync_status = () => ({ deferredEventsCount: 4 })
    await s.fetchSyncStatus()
    core.get_sync_status = () => Promise.reject('database closed')
    await s.fetchSyncStatus()
    expect(s.deferredEventsCount).toBe(4)
    expect(s.syncError).toBeNull()
  })

  it('asks nothing while the account database is not open yet', async () => {
    const s = fresh()
    useAuthStore().dbReady = false
    core.get_sync_status = vi.fn(() => ({ deferredEventsCount: 4 }))
    await s.fetchSyncStatus()
    expect(core.get_sync_status).not.toHaveBeenCalled()
  })

  it.each([
    ['nothing known', {}, {}, '未同步', 0],
    ['a staff account without an administrator, whatever the counters say', { parentLinked: false, failedEventsCount: 3 }, { role: 'staff' }, '未关联主账号，同步未启动', 0],
    ['an unlinked administrator is no orphan', { parentLinked: false }, {}, '未同步', 0],
    ['failed events before quarantined ones', { failedEventsCount: 2, deferredQuarantinedCount: 5, lastApplyError: '密钥不符' }, {}, '有 2 条数据未能同步：密钥不符', 2],
    ['held events with their reasons', { heldEventsCount: 3, heldReasons: [{ reason: 'not_yet', count: 3, diagnostic: '发送方尚未就位' }], deferredQuarantinedCount: 5, stoppedEventsCount: 5 }, {}, '有 3 条收到的数据暂存待应用（发送方尚未就位）', 5],
    ['stopped events with the client to retry', { deferredQuarantinedCount: 5, stoppedEventsCount: 5, stoppedEvents: [STOPPED_ABOUT_CLIENT], deliveryFailedTotal: 1 }, {}, '有 5 条改动已停止重试，需要处理', 5],
    ['stopped events about no client say why without asking to act', { deferredQuarantinedCount: 1, stoppedEventsCount: 1, stoppedEvents: [STOPPED_ABOUT_NO_CLIENT] }, {}, '有 1 条改动已停止重试（云端拒绝了这条记录，重复发送也无法成功）', 1],
    ['events for a colleague who never signed in wait, quarantined or not, without a problem', AWAITING_ONLY, {}, '赵红娘 尚未登录过桌面端，3 条改动待首次登录后自动送达', 0],
    ['what waits for a first login is not counted as waiting to be sent', { ...AWAITING_ONLY, deferredEventsCount: 5, deferredReasons: [...AWAITING_ONLY.deferredReasons, { reason: 'network', count: 2, diagnostic: '网络连接失败，本机将在网络恢复后自动重发' }] }, {}, '有 2 条改动待发送（网络连接失败，本机将在网络恢复后自动重发）', 2],
    ['failed deliveries', { deliveryFailedTotal: 3, deferredEventsCount: 9 }, {}, '有 3 位客户投递失败，需要处理', 3],
    ['deferred events with their reasons', { deferredEventsCount: 6, deferredReasons: [{ count: 3, diagnostic: '对端没有公钥' }, { count: 1, diagnostic: 'x' }, { count: 2, diagnostic: 'y' }] }, {}, '有 6 条改动待发送（对端没有公钥；另有 3 条其他原因）', 6],
    ['pending deliveries', { deliveryPendingTotal: 11 }, {}, '有 11 位客户待送达', 11],
    ['an apply error alone', { lastApplyError: '网络中断' }, {}, '同步未完成：网络中断', 0],
  ])('%s', async (_, reply, who, text, badge) => {
    const s = fresh(who.role ?? 'admin')
    core.get_sync_status = () => reply
    await s.fetchSyncStatus()
    expect(s.syncStatusText).toBe(text)
    expect(s.badgeCount).toBe(badge)
  })

  it('tells how long ago the last sync was', () => {
    const now = Date.parse('2026-03-01T12:00:00Z')
    const ago = (ms) => relativeTimeText(new Date(now - ms).toISOString(), now)
    expect([ago(59_000), ago(5 * 60_000), ago(59 * 60_000), ago(3 * 3600_000), ago(49 * 3600_000)]).toEqual([
      '刚刚', '5 分钟前', '59 分钟前', '3 小时前', '2 天前',
    ])
  })
})

describe('the lamp', () => {
  it.each([
    [{ cloudUnreachable: true, hasTrouble: true, hasPendingDelivery: true, isPolling: true }, 'offline', '#e6a23c'],
    [{ hasTrouble: true, hasPendingDelivery: true, isPolling: true }, 'error', '#f56c6c'],
    [{ hasTrouble: false, hasPendingDelivery: true, isPolling: true }, 'pending', '#e6a23c'],
    [{ hasTrouble: false, hasPendingDelivery: false, isPolling: true }, 'active', '#67c23a'],
    [{ hasTrouble: false, hasPendingDelivery: false, isPolling: false }, 'idle', '#909399'],
  ])('%o is %s', (flags, state, color) => {
    expect(syncLamp(flags)).toEqual({ state, color })
  })

  it('is red with trouble and pending deliveries at once, and the store says why', async () => {
    const s = fresh()
    core.get_sync_status = () => ({ deliveryFailedTotal: 1, deliveryPendingTotal: 2 })
    await s.fetchSyncStatus()
    expect([s.hasTrouble, s.hasPendingDelivery]).toEqual([true, true])
    expect(syncLamp(s).state).toBe('error')
    // Events held for a key that changed since it was verified are trouble; held ones waiting for
    // their sender's rows only wait.
    const key = { reason: 'key_changed', count: 1, diagnostic: 'key changed since it was verified' }
    core.get_sync_status = () => ({ heldEventsCount: 1, heldReasons: [key] })
    await s.fetchSyncStatus()
    expect([s.hasTrouble, s.hasPendingDelivery]).toEqual([true, true])
    expect(s.syncStatusText).toBe('有 1 条收到的数据暂存待应用（key changed since it was verified）')
    core.get_sync_status = () => ({ heldEventsCount: 2, heldReasons: [{ ...key, reason: 'not_yet' }] })
    await s.fetchSyncStatus()
    expect([s.hasTrouble, s.hasPendingDelivery]).toEqual([false, true])
  })
})

describe('sync actions', () => {
  it('runs one manual sync at a time and refreshes the status after it', async () => {
    const s = fresh()
    let release
    core.trigger_manual_sync = () => new Promise((r) => (release = r))
    core.get_sync_status = () => ({ lastCloudContactAt: new Date().toISOString() })
    const first = s.triggerManualSync()
    expect(s.isSyncing).toBe(true)
    expect(s.syncStatusText).toBe('同步中...')
    expect(s.badgeCount).toBe(0)
    expect(await s.triggerManualSync()).toBe(0)
    release(3)
    expect(await first).toBe(3)
    expect(names().filter((n) => n === 'trigger_manual_sync')).toHaveLength(1)
    expect(names().at(-1)).toBe('get_sync_status')
    expect(s.isSyncing).toBe(false)
    expect(s.syncStatusText).toBe('上次同步: 刚刚')
  })

  it('keeps the failure of a manual sync as the sync error', async () => {
    const s = fresh()
    core.trigger_manual_sync = () => Promise.reject({ error: 'SYNC_ERROR', message: '同步错误: 云端不可达' })
    expect(await s.triggerManualSync()).toBe(0)
    expect(s.syncError).toBe('同步错误: 云端不可达')
    expect(s.syncStatusText).toBe('同步失败')
    expect(syncLamp(s).state).toBe('error')
    core.trigger_manual_sync = () => 0
    core.get_sync_status = () => ({})
    await s.triggerManualSync()
    expect(s.syncError).toBeNull()
  })

  it('shows an unreachable cloud as offline, and the last sync as the last round that reached it', async () => {
    const s = fresh()
    const hourAgo = new Date(Date.now() - 3600_000).toISOString()
    // A local edit moved the clock's time a moment ago; the cloud was last reached an hour ago.
    core.get_sync_status = () => ({ lastSyncAt: new Date().toISOString(), lastCloudContactAt: hourAgo, deferredEventsCount: 1 })
    // The network library's words that came with the failure are not the user's to read.
    core.trigger_manual_sync = () =>
      Promise.reject({
        error: 'HTTP_ERROR',
        message: 'HTTP 错误: 无法连接云端，本次没有同步（Network error polling events: Couldn\'t connect to server）',
      })
    expect(await s.triggerManualSync()).toBe(0)
    expect(s.syncError).toBe('无法连接云端，本次没有同步')
    expect(s.syncStatusText).toBe('离线：无法连接云端')
    expect(syncLamp(s)).toEqual({ state: 'offline', color: '#e6a23c' })
    // The queue is counted again after the failed press.
    expect(s.deferredEventsCount).toBe(1)
    core.get_sync_status = () => ({ lastSyncAt: new Date().toISOString(), lastCloudContactAt: hourAgo })
    core.trigger_manual_sync = () => 0
    await s.triggerManualSync()
    expect([s.cloudUnreachable, s.syncError]).toEqual([false, null])
    expect(s.lastSyncAt).toBe(hourAgo)
    expect(s.syncStatusText).toBe('上次同步: 1 小时前')
  })

  it('a colleague who never signed in leaves the lamp green while polling', async () => {
    const s = fresh()
    core.start_sync_polling = () => 'Sync polling started'
    await s.startSyncPolling()
    core.get_sync_status = () => AWAITING_ONLY
    await s.fetchSyncStatus()
    expect([s.hasTrouble, s.hasPendingDelivery]).toEqual([false, false])
    expect(syncLamp(s)).toEqual({ state: 'active', color: '#67c23a' })
  })

  it('the connection follows the last round the core ran, polling or manual', async () => {
    const s = fresh()
    core.get_sync_status = () => ({ cloudReachable: false, lastCloudContactAt: new Date().toISOString() })
    await s.fetchSyncStatus()
    expect([s.cloudUnreachable, s.syncStatusText, syncLamp(s).state]).toEqual([true, '离线：无法连接云端', 'offline'])
    core.get_sync_status = () => ({ cloudReachable: true, lastCloudContactAt: new Date().toISOString() })
    await s.fetchSyncStatus()
    expect([s.cloudUnreachable, s.syncStatusText]).toEqual([false, '上次同步: 刚刚'])
    // Before the core ran any round, the last manual sync's outcome stands.
    core.trigger_manual_sync = () => Promise.reject({ error: 'HTTP_ERROR', message: 'x' })
    core.get_sync_status = () => ({ cloudReachable: null })
    await s.triggerManualSync()
    expect(s.cloudUnreachable).toBe(true)
  })

  it('needs an account id for polling and manual sync', async () => {
    const s = fresh('admin', 0)
    await s.startSyncPolling()
    expect(s.syncError).toBe('无法获取用户信息')
    expect(await s.triggerManualSync()).toBe(0)
    expect(calls).toEqual([])
  })

  it('starts and stops polling', async () => {
    const s = fresh()
    core.start_sync_polling = () => 'Sync polling started'
    core.stop_sync_polling = () => 'Sync polling stopped'
    s.syncError = 'old'
    await s.startSyncPolling()
    expect([s.isPolling, s.syncError]).toEqual([true, null])
    expect(calls[0]).toEqual({ name: 'start_sync_polling', args: { matchmakerId: 7 } })
    await s.stopSyncPolling()
    expect(s.isPolling).toBe(false)
    core.start_sync_polling = () => Promise.reject('')
    await s.startSyncPolling()
    expect([s.isPolling, s.syncError]).toEqual([false, '启动同步失败'])
  })

  it('a downlink backfill without failures clears an earlier error; an uplink one leaves it', async () => {
    const s = fresh()
    core.backfill_client_downsync = () => ({ targets: 2, published: 5, rekeyed: 0, failed: 2 })
    await s.backfillDownlink(true)
    expect(calls[0].args).toEqual({ force: true })
    expect(s.backfillError).toBe('历史客户补发失败 2 条，红娘那边看不到这些客户')
    core.backfill_client_uplink = () => ({ published: 1, failed: 0 })
    await s.backfillUplink()
    expect(s.backfillError).toBe('历史客户补发失败 2 条，红娘那边看不到这些客户')
    core.backfill_client_downsync = () => ({ targets: 2, published: 7, rekeyed: 0, failed: 0 })
    await s.backfillDownlink()
    expect(s.backfillError).toBeNull()
    core.backfill_client_uplink = () => ({ published: 0, failed: 4 })
    expect(await s.backfillUplink()).toEqual({ published: 0, failed: 4 })
    expect(s.backfillError).toBe('本机客户补推失败 4 条，主账号那边看不到这些客户')
    core.backfill_client_downsync = () => Promise.reject('')
    expect(await s.backfillDownlink()).toBeNull()
    expect(s.backfillError).toBe('历史客户补发失败')
  })

  it('retries one delivery and refreshes the status, keeping a failure as the sync error', async () => {
    const s = fresh()
    core.retry_client_delivery = () => [{ clientUid: 'c1', state: 'delivered' }]
    core.get_sync_status = () => ({})
    await s.retryClientDelivery(['c1'], 9)
    expect(calls.map((c) => [c.name, c.args])).toEqual([
      ['retry_client_delivery', { clientUids: ['c1'], receiverId: 9 }],
      ['get_sync_status', { matchmakerId: 7 }],
    ])
    core.retry_client_delivery = () => Promise.reject('对端 9 不在本机的投递边上，不能重试对它的投递')
    await s.retryClientDelivery(['c1'], 9)
    expect(s.syncError).toBe('对端 9 不在本机的投递边上，不能重试对它的投递')
  })

  it('reads the conflict history with the member id or null', async () => {
    const s = fresh()
    core.get_conflict_history = (a) => [{ conflictId: 1, memberId: a.memberId }]
    await s.fetchConflictHistory(undefined, 20)
    expect(calls[0].args).toEqual({ memberId: null, limit: 20 })
    expect(s.conflictHistory).toEqual([{ conflictId: 1, memberId: null }])
  })
})

describe('bringing sync up after login', () => {
  it('keys, polling, then the backfills after the salt handshake, then the republish', async () => {
    const s = fresh()
    let settle
    const handshake = new Promise((r) => (settle = r))
    vi.spyOn(useAuthStore(), 'whenSaltHandshakeSettled').mockReturnValue(handshake)
    Object.assign(core, {
      ensure_sync_keys: () => ({ status: 'already_present', fingerprint: 'ab' }),
      start_sync_polling: () => 'Sync polling started',
      backfill_client_downsync: () => ({ skipped: true, targets: 0 }),
      backfill_client_uplink: () => ({ skipped: true }),
      republish_pending_sensitive: () => 2,
      get_sync_status: () => ({ lastCloudContactAt: new Date().toISOString() }),
    })
    expect(s.syncStatusText).toBe('未同步')
    const ready = s.ensureSyncReady()
    await vi.waitFor(() => expect(names()).toEqual(['ensure_sync_keys', 'get_dashboard_stats', 'start_sync_polling']))
    settle()
    await ready
    expect(names()).toEqual([
      'ensure_sync_keys', 'get_dashboard_stats', 'start_sync_polling', 'backfill_client_downsync', 'backfill_client_uplink',
      'republish_pending_sensitive', 'get_sync_status',
    ])
    // The status read last is the one the lamp, its popover and the settings page show.
    expect(s.syncStatusText).toBe('上次同步: 刚刚')
    expect(calls[3].args).toEqual({ force: false })
    expect(s.isPolling).toBe(true)
    expect(console.info).toHaveBeenCalledWith('[Sync] 登录补发：2 位欠账客户已重推')
  })

  it("the administrator's device restores the rows of accepted invitations before polling starts", async () => {
    invitations = [
      { status: 'used', local_matchmaker_id: 9, matchmaker_name: '李红娘' },
      { status: 'used', local_matchmaker_id: 10, matchmaker_name: '周红娘' },
      { status: 'used', local_matchmaker_id: 11 },
      { status: 'pending', local_matchmaker_id: 12, matchmaker_name: '未接受' },
    ]
    Object.assign(core, {
      ensure_sync_keys: () => ({ status: 'already_present', fingerprint: 'ab' }),
      // 10 is here with its link, 11 without it, 9 not at all.
      get_dashboard_stats: () => ({ matchmakerStats: [{ id: 10, parentMatchmakerId: 7 }, { id: 11, parentMatchmakerId: null }] }),
      ensure_matchmaker_rows: () => ({ restored: 2, skippedUnknown: [] }),
      start_sync_polling: () => 'Sync polling started',
    })
    await fresh().ensureSyncReady()
    expect(names().slice(0, 4)).toEqual(['ensure_sync_keys', 'get_dashboard_stats', 'ensure_matchmaker_rows', 'start_sync_polling'])
    expect(calls[2].args.rows).toEqual([{ id: 9, name: '李红娘' }, { id: 11, name: '新红娘' }])

    // A staff device has no team to learn; a failing look-up does not keep polling from starting.
    resetFakeShell()
    Object.assign(core, { ensure_sync_keys: () => ({}), start_sync_polling: () => 'Sync polling started' })
    await fresh('staff').ensureSyncReady()
    expect(names().slice(0, 2)).toEqual(['ensure_sync_keys', 'start_sync_polling'])
    resetFakeShell()
    Object.assign(core, { ensure_sync_keys: () => ({}), start_sync_polling: () => 'Sync polling started' })
    await fresh().ensureSyncReady()
    expect(names().slice(0, 3)).toEqual(['ensure_sync_keys', 'get_dashboard_stats', 'start_sync_polling'])
  })

  it('stops at a key failure, with the reason kept twice', async () => {
    const s = fresh()
    core.ensure_sync_keys = () => Promise.reject('')
    await s.ensureSyncReady()
    expect(names()).toEqual(['ensure_sync_keys'])
    expect([s.keyInitError, s.syncError]).toEqual(['同步密钥初始化失败', '同步密钥初始化失败'])
  })

  it('a failed republish is logged and the bring-up still ends', async () => {
    const s = fresh()
    Object.assign(core, {
      ensure_sync_keys: () => ({}),
      start_sync_polling: () => '',
      backfill_client_downsync: () => ({ targets: 0 }),
      backfill_client_uplink: () => ({}),
      republish_pending_sensitive: () => Promise.reject('db locked'),
    })
    await s.ensureSyncReady()
    expect(console.warn).toHaveBeenCalledWith('[Sync] 登录补发欠账客户失败（标记保留，下次登录再试）', 'db locked')
  })
})

describe('shared delivery and backfill texts', () => {
  it('labels states, with anything unlisted as unknown', () => {
    expect(['pending', 'delivered', 'failed', 'weird'].map((s) => [deliveryStateLabel(s), deliveryStateTagType(s)])).toEqual([
      ['待投递', 'warning'], ['已上传云端待接收', 'success'], ['投递失败', 'danger'], ['未知', 'info'],
    ])
  })

  it('offers actions for pending receipts and failed ones with a reason only', () => {
    expect([
      { state: 'pending' }, { state: 'failed', diagnostic: '无公钥' }, { state: 'failed' }, { state: 'delivered', diagnostic: 'x' },
    ].map(isReceiptActionable)).toEqual([true, true, false, false])
  })

  it('summarizes receipts in the order delivered, pending, failed, unknown', () => {
    const receipts = [{ state: 'failed' }, { state: 'delivered' }, { state: 'pending' }, { state: 'delivered' }, { state: '?' }]
    expect(summarizeReceipts(receipts)).toBe('2 条已上传云端待接收、1 条待投递、1 条投递失败、1 条未知')
    expect(summarizeReceipts([])).toBe('')
  })

  it('summarizes deferred reasons by the largest count', () => {
    expect(summarizeDeferredReasons([])).toBe('')
    expect(summarizeDeferredReasons([{ count: 4, diagnostic: '等待公钥' }])).toBe('等待公钥')
  })

  it.each([
    [{ targets: 0, published: 0 }, 'info', '没有需要推送的红娘账号'],
    [{ targets: 2, published: 5, rekeyed: 0, failed: 0 }, 'success', '已推送 5 位客户'],
    [{ targets: 2, published: 5, rekeyed: 2, failed: 1 }, 'warning', '已推送 5 位客户，2 条已重新加密，失败 1 条'],
  ])('backfill report %o', (report, type, text) => {
    expect(formatBackfillReport(report)).toEqual({ type, text })
  })
})
