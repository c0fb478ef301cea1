// The core's sync status as the lamp, its popover and the settings page read it: the counters of
// `get_sync_status` kept as refs, what they add up to (pending, stuck, trouble, the badge) and the
// one status line, which ages once a minute without a new status.
import { computed, ref } from 'vue'
import * as commands from '../../core/commands.js'
import { AWAITING_SIGN_IN_REASON, awaitingSignInText, OFFLINE_TEXT, relativeTimeText, restoreAwaitingText, summarizeDeferredReasons } from './texts.js'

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


// `auth` is the session store; then the store's own refs that the status line reads beside the
// counters ({isSyncing, syncError, cloudUnreachable, backfillError}).
export function useSyncStatus(auth, { isSyncing, syncError, cloudUnreachable, backfillError }) {
  const status = {}
  for (const [key, initial] of Object.entries(STATUS_FIELDS)) status[key] = ref(structuredClone(initial))
  // Ticks once a minute so that the "上次同步" text ages without a new status.
  const now = ref(Date.now())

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

  return {
    status, orphanStaff, sendingCount, hasPendingDelivery, hasStuckDelivery, stoppedActionable, hasTrouble, badgeCount,
    syncStatusText, fetchSyncStatus,
  }
}
