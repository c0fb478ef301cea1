// The vocabulary of match work orders on the page: the five states in display order, the moves
// the core accepts between them, the termination reasons, and the colours of the status menu.
// The states, the moves and the reasons are the core's (src/models/enums.cpp): workOrders.test.js
// reads them there, so the page only offers moves the core will take.

export const WORK_ORDER_STATUSES = ['待双方确认', '约见排期中', '撮合跟进中', '成功脱单', '已终止']

export const TERMINATED = '已终止'

export const WORK_ORDER_TRANSITIONS = {
  待双方确认: ['约见排期中', TERMINATED],
  约见排期中: ['撮合跟进中', TERMINATED],
  撮合跟进中: ['成功脱单', TERMINATED],
  成功脱单: [],
  已终止: [],
}

// The closed states: those without a move out.
export const FINAL_STATUSES = WORK_ORDER_STATUSES.filter((s) => WORK_ORDER_TRANSITIONS[s].length === 0)

export const TERMINATION_REASONS = ['对方拒绝', '客户取消', '退费关闭', '其他']

const MENU_COLOURS = {
  待双方确认: '#e6a23c',
  约见排期中: '#409eff',
  撮合跟进中: '#67c23a',
  成功脱单: '#f56c6c',
  已终止: '#909399',
}

export const isFinalStatus = (status) => FINAL_STATUSES.includes(status)

// The next states a work order in `status` may move to; none for a final or unknown state.
export function nextStatuses(status) {
  return Object.prototype.hasOwnProperty.call(WORK_ORDER_TRANSITIONS, status) ? WORK_ORDER_TRANSITIONS[status] : []
}

export const isAllowedTransition = (from, to) => nextStatuses(from).includes(to)

export const workOrderStatusColour = (status) => MENU_COLOURS[status] || '#909399'

// The kind of a progress record: "deep" for the deep analysis a work order was created from
// (AI-written, with neither input text nor advice), "ai" for a later AI analysis, else "manual".
export function progressRecordKind(record) {
  if (!record?.isAiGenerated) return 'manual'
  return !record.rawInputText && !record.aiAdvice ? 'deep' : 'ai'
}

// The score each record of a timeline (newest first) was written with: the work order's score now,
// less the changes of the records after it. A record shows the score of its own reading, so an
// older analysis keeps the figure its text speaks of after a later analysis re-scores the pair.
// None where the work order has no score.
export function scoresAtRecords(records, currentScore) {
  if (typeof currentScore !== 'number' || !Number.isFinite(currentScore)) return (records ?? []).map(() => null)
  let score = currentScore
  return (records ?? []).map((r) => {
    const at = Math.round(score * 10) / 10
    score -= Number(r?.scoreDelta) || 0
    return at
  })
}

const collator = new Intl.Collator('zh-CN')
const hasAny = (list) => Array.isArray(list) && list.length > 0

// The list page's filtering of the loaded work orders; empty criteria are passed over.
export function filterWorkOrders(records, criteria = {}) {
  const keyword = String(criteria.keyword ?? '').trim().toLowerCase()
  return records.filter((r) => {
    if (keyword) {
      const fields = [r.initiatorName, r.targetName, r.matchmakerName, r.status, r.terminationReason]
      if (!fields.some((f) => f && String(f).toLowerCase().includes(keyword))) return false
    }
    if (hasAny(criteria.status) && !criteria.status.includes(r.status)) return false
    if (hasAny(criteria.ownerMatchmakerIds)) {
      if (r.ownerMatchmakerId === null || r.ownerMatchmakerId === undefined) return false
      if (!criteria.ownerMatchmakerIds.includes(r.ownerMatchmakerId)) return false
    }
    if (hasAny(criteria.involvedMatchmakerIds)) {
      const involved = [r.ownerMatchmakerId, r.initiatorMatchmakerId, r.targetMatchmakerId]
      if (!involved.some((id) => id !== null && id !== undefined && criteria.involvedMatchmakerIds.includes(id))) return false
    }
    if (hasAny(criteria.clientIds) && !criteria.clientIds.includes(r.initiatorId) && !criteria.clientIds.includes(r.targetId)) return false
    if (criteria.createdDate && !String(r.createdAt ?? '').startsWith(criteria.createdDate)) return false
    return true
  })
}

// The clients of the loaded work orders as filter options (plus the one the route names), by
// name in Chinese collation order.
export function clientOptionsOf(records, extra = null) {
  const byId = new Map()
  for (const r of records) {
    for (const [id, name] of [
      [r.initiatorId, r.initiatorName],
      [r.targetId, r.targetName],
    ]) {
      if (id !== null && id !== undefined && !byId.has(id)) byId.set(id, name || '—')
    }
  }
  if (extra && extra.id !== null && extra.id !== undefined && !byId.has(extra.id)) byId.set(extra.id, extra.name || '—')
  return [...byId.entries()].map(([value, label]) => ({ value, label })).sort((a, b) => collator.compare(a.label, b.label))
}
