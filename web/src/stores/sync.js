// The page's view of the core's end-to-end encrypted sync: bringing it up after login (keys,
// polling, the two backfills, the republish of clients whose sensitive fields still wait), the
// status the top-bar lamp and the settings page show, manual sync, delivery retries and the
// conflict history. Also the shared texts of delivery receipts and backfill reports. Its parts
// live in syncing/: the texts (texts), the status and what it adds up to (status) and the
// bring-up with polling and the backfills (bringUp); this store holds the shared flags and joins
// them.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { getErrorMessage } from '../shell/invoke.js'
import { useAuthStore } from './auth.js'
import * as commands from '../core/commands.js'
import { CLOUD_UNREACHABLE_TEXT } from './syncing/texts.js'
import { useSyncStatus } from './syncing/status.js'
import { useSyncBringUp } from './syncing/bringUp.js'

// The delivery texts live with the transfer report's; the store hands them on to its users.
export { deliveryStateLabel, deliveryStateTagType, isReceiptActionable, summarizeReceipts } from '../utils/delivery.js'
export {
  AWAITING_SIGN_IN_REASON, awaitingSignInText, BACKFILL_FAILED_TEXT, CLOUD_UNREACHABLE_TEXT, formatBackfillReport,
  LAMP_COLORS, manualSyncResult, OFFLINE_TEXT, receiverName, REFUSED_CLIENT_TEXT, relativeTimeText, restoreAwaitingText,
  stoppedEventName, summarizeDeferredReasons, syncLamp,
} from './syncing/texts.js'

// The kind of a manual sync's failure when the cloud could not be reached.
const UNREACHABLE_KIND = 'HTTP_ERROR'

export const useSyncStore = defineStore('sync', () => {
  const isSyncing = ref(false)
  const isPolling = ref(false)
  const syncError = ref(null)
  const cloudUnreachable = ref(false)
  const conflictHistory = ref([])
  const keyInitError = ref(null)
  const backfillError = ref(null)

  const auth = useAuthStore()
  const messageOf = (e, fallback) => getErrorMessage(e) || fallback

  const {
    status, orphanStaff, sendingCount, hasPendingDelivery, hasStuckDelivery, stoppedActionable, hasTrouble, badgeCount,
    syncStatusText, fetchSyncStatus,
  } = useSyncStatus(auth, { isSyncing, syncError, cloudUnreachable, backfillError })
  const { startSyncPolling, stopSyncPolling, backfillDownlink, backfillUplink, ensureSyncReady } = useSyncBringUp(
    auth,
    { isPolling, syncError, keyInitError, backfillError },
    fetchSyncStatus,
  )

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
