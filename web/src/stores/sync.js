// The page's view of the core's end-to-end encrypted sync: bringing it up after login (keys,
// polling, the two backfills, the republish of clients whose sensitive fields still wait), the
// status the top-bar lamp and the settings page show, manual sync, delivery retries and the
// conflict history. Also the shared texts of delivery receipts and backfill reports.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { getErrorMessage } from '../shell/invoke.js'
import { teamRowsToRestore } from '../utils/team.js'
import { API_BASE } from '../api/base.js'
import { listInvitations } from '../api/staff.js'
import { useAuthStore } from './auth.js'
import * as commands from '../core/commands.js'

// The delivery texts live with the transfer report's; the store hands them on to its users.
export { deliveryStateLabel, deliveryStateTagType, isReceiptActionable, summarizeReceipts } from '../utils/delivery.js'

// The biggest reason's diagnostic, and how many events wait for other reasons.
export function summarizeDeferredReasons(reasons = []) {
  if (!reasons?.length) return ''
  const sorted = [...reasons].sort((a, b) => (Number(b.count) || 0) - (Number(a.count) || 0))
  const rest = sorted.slice(1).reduce((sum, r) => sum + (Number(r.count) || 0), 0)
  const first = sorted[0].diagnostic ?? ''
  return rest > 0 ? `${first}；另有 ${rest} 条其他原因` : first
}

export const BACKFILL_FAILED_TEXT = '推送失败'

// Why a received record of a client waits: it is the administrator's word from before the client
// left this account, taken once the client's row here changes holder (the client comes back).
export const REFUSED_CLIENT_TEXT = '上级在客户转走之前的修改，待本机这位客户换了持有人（例如转回本机）后自动应用'

// The reason of queued events whose receiver has never signed in: they wait for her first login
// and are no failure, so they are told apart from what waits to be sent.
export const AWAITING_SIGN_IN_REASON = 'peer_unregistered'

// The colleague a queued row waits for or goes to: her name, else her account number.
export const receiverName = (entry) => entry?.receiverName || `红娘 #${entry?.receiverId}`

// "李红娘、赵红娘 尚未登录过桌面端，3 条改动待首次登录后自动送达" of the receivers that have never
// signed in (empty without any).
export function awaitingSignInText(groups = []) {
  if (!groups?.length) return ''
  const total = groups.reduce((sum, g) => sum + (Number(g.count) || 0), 0)
  return `${groups.map(receiverName).join('、')} 尚未登录过桌面端，${total} 条改动待首次登录后自动送达`
}

// What a stopped row is about: its client, else the kind of change.
const EVENT_KINDS = {
  member_created: '客户档案', member_updated: '客户档案', member_deleted: '客户删除', member_transferred: '客户转交',
  work_order_upsert: '工单', work_order_progress_appended: '工单进展', activity_log_created: '活动记录',
}
export const stoppedEventName = (e) => e?.clientName || e?.clientUid || EVENT_KINDS[e?.eventType] || '一条改动'

// What the page says while this device, restored from a backup, waits for its colleagues to send
// back what they hold of it (`awaiting`: the colleagues' {id, name}).
export function restoreAwaitingText(awaiting = []) {
  const names = awaiting.map((c) => c?.name).filter(Boolean)
  return `正在向同事取回恢复备份后的数据${names.length ? `（${names.join('、')}）` : ''}，到达后自动更新`
}

// {type: 'error' | 'success' | 'info', text} of a manual sync that applied `applied` events, or
// failed with `error`: the one message of "立即同步", wherever the user pressed it. While colleagues
// are still to answer a restore (`awaiting`), nothing is up to date yet.
export function manualSyncResult(applied, error, awaiting = []) {
  if (error) return { type: 'error', text: error }
  if (awaiting?.length) {
    const done = applied > 0 ? `已应用 ${applied} 条更新；` : ''
    return { type: 'info', text: `${done}${restoreAwaitingText(awaiting)}` }
  }
  if (applied > 0) return { type: 'success', text: `同步完成，已应用 ${applied} 条更新` }
  return { type: 'success', text: '已是最新' }
}

// {type: 'info' | 'success' | 'warning', text} of a downlink backfill report.
export function formatBackfillReport(report) {
  if (!(Number(report?.targets) > 0)) return { type: 'info', text: '没有需要推送的红娘账号' }
  const failed = Number(report.failed) || 0
  const rekeyed = Number(report.rekeyed) || 0
  const parts = [`已推送 ${Number(report.published) || 0} 位客户`]
  if (rekeyed > 0) parts.push(`${rekeyed} 条已重新加密`)
  if (failed > 0) parts.push(`失败 ${failed} 条`)
  return { type: failed > 0 ? 'warning' : 'success', text: parts.join('，') }
}

// "刚刚", "5 分钟前", "3 小时前", "2 天前" of a past time.
export function relativeTimeText(time, now = Date.now()) {
  const minutes = Math.floor((now - new Date(time).getTime()) / 60000)
  if (!(minutes >= 1)) return '刚刚'
  if (minutes < 60) return `${minutes} 分钟前`
  const hours = Math.floor(minutes / 60)
  if (hours < 24) return `${hours} 小时前`
  return `${Math.floor(hours / 24)} 天前`
}

// The top-bar lamp: the first state that applies, with its icon colour. A manual sync that could
// not reach the cloud shows the device offline (amber), not broken.
export const LAMP_COLORS = { offline: '#e6a23c', error: '#f56c6c', pending: '#e6a23c', active: '#67c23a', idle: '#909399' }
export function syncLamp({ cloudUnreachable, hasTrouble, hasPendingDelivery, isPolling }) {
  const state = cloudUnreachable
    ? 'offline'
    : hasTrouble ? 'error' : hasPendingDelivery ? 'pending' : isPolling ? 'active' : 'idle'
  return { state, color: LAMP_COLORS[state] }
}

// The kind of a manual sync's failure when the cloud could not be reached.
const UNREACHABLE_KIND = 'HTTP_ERROR'
export const OFFLINE_TEXT = '离线：无法连接云端'
// What the user reads after a manual sync that could not reach the cloud: the system's sentence,
// never the network library's words that may come with the failure (those belong in the log).
export const CLOUD_UNREACHABLE_TEXT = '无法连接云端，本次没有同步'

// What `get_sync_status` fills, with the value a field takes when the answer lacks it.
const STATUS_FIELDS = {
  lastSyncAt: null,
  lamportClock: 0,
  failedEventsCount: 0,
  lastApplyFailedAt: null,
  lastApplyError: null,
  heldEventsCount: 0,
  refusedEventsCount: 0,
  heldReasons: [],
  deferredEventsCount: 0,
  deferredReasons: [],
  deferredQuarantinedCount: 0,
  parentLinked: null,
  deliveryReceipts: [],
  deliveryPendingTotal: 0,
  deliveryFailedTotal: 0,
  // Received records of clients whose copy here names another holder: {clientUid, clientName,
  // senderId, detail, heldAt}, waiting for the client to change holder.
  refusedClients: [],
  awaitingSignInCount: 0,
  awaitingSignIn: [],
  deliveryAwaitingSignInTotal: 0,
  stoppedEventsCount: 0,
  stoppedEvents: [],
  cloudReachable: null,
  restoreAwaiting: [],
}
// Fields read from another key of the answer: the last sync the user is shown is the last round
// that reached the cloud ("lastSyncAt" of the answer also moves with every local edit).
const STATUS_SOURCES = { lastSyncAt: 'lastCloudContactAt' }

export const useSyncStore = defineStore('sync', () => {
  const isSyncing = ref(false)
  const isPolling = ref(false)
  const syncError = ref(null)
  const cloudUnreachable = ref(false)
  const conflictHistory = ref([])
  const keyInitError = ref(null)
  const backfillError = ref(null)
  const status = {}
  for (const [key, initial] of Object.entries(STATUS_FIELDS)) status[key] = ref(structuredClone(initial))
  // Ticks once a minute so that the "上次同步" text ages without a new status.
  const now = ref(Date.now())

  const auth = useAuthStore()
  const messageOf = (e, fallback) => getErrorMessage(e) || fallback

  const orphanStaff = computed(() => auth.user?.role === 'staff' && status.parentLinked.value === false)
  // Queued events apart from those that wait for a receiver's first login.
  const sendingCount = computed(() => Math.max(0, status.deferredEventsCount.value - status.awaitingSignInCount.value))
  // Undelivered clients (failed ones included) apart from those that wait for a first login.
  const undeliveredCount = computed(() =>
    Math.max(0, status.deliveryPendingTotal.value - status.deliveryAwaitingSignInTotal.value),
  )
  const hasPendingDelivery = computed(
    () => sendingCount.value > 0 || undeliveredCount.value > 0 || status.heldEventsCount.value > 0,
  )
  // A peer's identity key that changed since the user verified it holds that peer's events.
  const keyChanged = computed(() => status.heldReasons.value.some((r) => r.reason === 'key_changed'))
  // Quarantined rows that wait for the user (never those that wait for a first login).
  const hasStuckDelivery = computed(() => status.stoppedEventsCount.value > 0)
  // The stopped rows the page can act on: those about a client, which "重试" takes up again.
  const stoppedActionable = computed(() => status.stoppedEvents.value.filter((e) => e.clientUid))
  const hasTrouble = computed(
    () =>
      orphanStaff.value ||
      !!syncError.value ||
      !!backfillError.value ||
      !!status.lastApplyError.value ||
      status.failedEventsCount.value > 0 ||
      keyChanged.value ||
      hasStuckDelivery.value ||
      status.deliveryFailedTotal.value > 0,
  )
  const badgeCount = computed(() => {
    if (orphanStaff.value || isSyncing.value || syncError.value) return 0
    const counts = [
      status.failedEventsCount.value,
      status.stoppedEventsCount.value,
      status.deliveryFailedTotal.value,
      status.heldEventsCount.value,
      sendingCount.value,
      undeliveredCount.value,
    ]
    return counts.find((n) => n > 0) ?? 0
  })
  const syncStatusText = computed(() => {
    const s = Object.fromEntries(Object.entries(status).map(([k, v]) => [k, v.value]))
    if (orphanStaff.value) return '未关联主账号，同步未启动'
    if (isSyncing.value) return '同步中...'
    if (cloudUnreachable.value) return OFFLINE_TEXT
    if (syncError.value) return '同步失败'
    if (s.restoreAwaiting.length) return restoreAwaitingText(s.restoreAwaiting)
    if (s.failedEventsCount > 0) {
      return `有 ${s.failedEventsCount} 条数据未能同步${s.lastApplyError ? `：${s.lastApplyError}` : ''}`
    }
    if (s.heldEventsCount > 0) {
      const why = summarizeDeferredReasons(s.heldReasons)
      return `有 ${s.heldEventsCount} 条收到的数据暂存待应用${why ? `（${why}）` : ''}`
    }
    // "需要处理" only where the popover lists which client and offers its retry.
    if (s.stoppedEventsCount > 0) {
      if (stoppedActionable.value.length) return `有 ${s.stoppedEventsCount} 条改动已停止重试，需要处理`
      const why = s.stoppedEvents[0]?.diagnostic
      return `有 ${s.stoppedEventsCount} 条改动已停止重试${why ? `（${why}）` : ''}`
    }
    if (s.deliveryFailedTotal > 0) return `有 ${s.deliveryFailedTotal} 位客户投递失败，需要处理`
    if (sendingCount.value > 0) {
      const why = summarizeDeferredReasons(s.deferredReasons.filter((r) => r.reason !== AWAITING_SIGN_IN_REASON))
      return `有 ${sendingCount.value} 条改动待发送${why ? `（${why}）` : ''}`
    }
    if (undeliveredCount.value > 0) return `有 ${undeliveredCount.value} 位客户待送达`
    if (s.lastApplyError) return `同步未完成：${s.lastApplyError}`
    if (backfillError.value) return backfillError.value
    if (s.awaitingSignInCount > 0) return awaitingSignInText(s.awaitingSignIn)
    if (s.lastSyncAt) return `上次同步: ${relativeTimeText(s.lastSyncAt, now.value)}`
    return '未同步'
  })

  let clock = null
  function startClock() {
    if (clock || typeof setInterval !== 'function') return
    clock = setInterval(() => (now.value = Date.now()), 60000)
  }

  async function fetchSyncStatus() {
    // The counters live in the account database: before it opens there is nothing to read.
    if (!auth.dbReady) return
    try {
      const reply = (await commands.getSyncStatus()) || {}
      for (const [key, initial] of Object.entries(STATUS_FIELDS)) {
        status[key].value = reply[STATUS_SOURCES[key] ?? key] ?? structuredClone(initial)
      }
      // The connection follows the core's last round (the polling loop's or a manual one); before
      // any round the last manual sync's outcome stands.
      if (typeof reply.cloudReachable === 'boolean') cloudUnreachable.value = !reply.cloudReachable
      now.value = Date.now()
      startClock()
    } catch (e) {
      // The lamp keeps the last values; the next refresh tries again.
      console.warn('[Sync] 读取同步状态失败:', e)
    }
  }

  async function startSyncPolling() {
    if (!(auth.matcherDbId > 0)) {
      syncError.value = '无法获取用户信息'
      return
    }
    try {
      await commands.startSyncPolling()
      isPolling.value = true
      syncError.value = null
    } catch (e) {
      syncError.value = messageOf(e, '启动同步失败')
    }
  }

  async function stopSyncPolling() {
    try {
      await commands.stopSyncPolling()
      isPolling.value = false
    } catch (e) {
      syncError.value = messageOf(e, '停止同步失败')
    }
  }

  async function backfillDownlink(force = false) {
    try {
      const report = await commands.backfillClientDownsync({ force })
      const failed = Number(report?.failed) || 0
      backfillError.value = failed > 0 ? `历史客户补发失败 ${failed} 条，红娘那边看不到这些客户` : null
      return report
    } catch (e) {
      backfillError.value = messageOf(e, '历史客户补发失败')
      return null
    }
  }

  async function backfillUplink(force = false) {
    try {
      const report = await commands.backfillClientUplink({ force })
      const failed = Number(report?.failed) || 0
      if (failed > 0) backfillError.value = `本机客户补推失败 ${failed} 条，主账号那边看不到这些客户`
      return report
    } catch (e) {
      backfillError.value = messageOf(e, '本机客户补推失败')
      return null
    }
  }

  // The administrator's device learns its team rows from the accepted invitations before the
  // first round, so that her staff's events find their senders (a new device has none yet).
  async function learnTeamRows() {
    if (!auth.isAdmin) return
    try {
      const [invitations, stats] = await Promise.all([listInvitations(), commands.getDashboardStats()])
      const rows = teamRowsToRestore(stats?.matchmakerStats, invitations)
      if (rows.length) await commands.ensureMatchmakerRows({ rows, apiBaseUrl: API_BASE, authToken: auth.token || '' })
    } catch (e) {
      console.warn('[Sync] 登录时补建团队红娘档案失败（打开团队页时会再试）', e)
    }
  }

  async function ensureSyncReady() {
    try {
      await commands.ensureSyncKeys()
      keyInitError.value = null
    } catch (e) {
      const message = messageOf(e, '同步密钥初始化失败')
      keyInitError.value = message
      syncError.value = message
      return
    }
    await learnTeamRows()
    await startSyncPolling()
    await auth.whenSaltHandshakeSettled()
    await backfillDownlink(false)
    await backfillUplink(false)
    try {
      const n = Number(await commands.republishPendingSensitive()) || 0
      if (n > 0) console.info(`[Sync] 登录补发：${n} 位欠账客户已重推`)
    } catch (e) {
      console.warn('[Sync] 登录补发欠账客户失败（标记保留，下次登录再试）', e)
    }
    // The lamp may have read the status before the first pull and the bring-up; read it again so
    // that the lamp, its popover and the settings page show what they did.
    await fetchSyncStatus()
  }

  async function retryClientDelivery(clientUids, receiverId) {
    try {
      const outcomes = await commands.retryClientDelivery({ clientUids, receiverId })
      await fetchSyncStatus()
      return outcomes
    } catch (e) {
      syncError.value = messageOf(e, '重试投递失败')
      return null
    }
  }

  async function triggerManualSync() {
    if (isSyncing.value) return 0
    if (!(auth.matcherDbId > 0)) {
      syncError.value = '无法获取用户信息'
      return 0
    }
    isSyncing.value = true
    syncError.value = null
    cloudUnreachable.value = false
    try {
      const applied = Number(await commands.triggerManualSync()) || 0
      await fetchSyncStatus()
      return applied
    } catch (e) {
      cloudUnreachable.value = e?.error === UNREACHABLE_KIND
      syncError.value = cloudUnreachable.value ? CLOUD_UNREACHABLE_TEXT : messageOf(e, '同步失败')
      // What still waits to be sent is counted again for the lamp's popover.
      await fetchSyncStatus()
      return 0
    } finally {
      isSyncing.value = false
    }
  }

  async function fetchConflictHistory(memberId, limit = 50) {
    try {
      conflictHistory.value =
        (await commands.getConflictHistory({ memberId: memberId ?? null, limit })) || []
    } catch (e) {
      console.warn('[Sync] 读取冲突历史失败:', e)
    }
  }

  return {
    isSyncing, isPolling, syncError, cloudUnreachable, conflictHistory, keyInitError, backfillError, ...status,
    orphanStaff, sendingCount, hasPendingDelivery, hasStuckDelivery, stoppedActionable, hasTrouble, badgeCount, syncStatusText,
    fetchSyncStatus, startSyncPolling, stopSyncPolling, ensureSyncReady, backfillDownlink, backfillUplink,
    retryClientDelivery, triggerManualSync, fetchConflictHistory,
  }
})
