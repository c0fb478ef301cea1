// The sync's words the page shows, free of any state: the lamp and its colours, the status line's
// parts, the results of a manual sync and a backfill, and the names of queued and stopped rows.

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

export const OFFLINE_TEXT = '离线：无法连接云端'
// What the user reads after a manual sync that could not reach the cloud: the system's sentence,
// never the network library's words that may come with the failure (those belong in the log).
export const CLOUD_UNREACHABLE_TEXT = '无法连接云端，本次没有同步'
