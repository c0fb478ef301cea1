// The delivery texts of client receipts, shared by every place that shows them (the hall's
// transfer report, the sync section, the sync indicator). Pure.

const STATES = {
  pending: { label: '待投递', tag: 'warning' },
  delivered: { label: '已上传云端待接收', tag: 'success' },
  failed: { label: '投递失败', tag: 'danger' },
  unknown: { label: '未知', tag: 'info' },
}
const SUMMARY_ORDER = ['delivered', 'pending', 'failed', 'unknown']

const known = (state) => (Object.hasOwn(STATES, state) ? state : 'unknown')

export const deliveryStateLabel = (state) => STATES[known(state)].label
export const deliveryStateTagType = (state) => STATES[known(state)].tag

// A pending receipt can be retried; a failed one with an explanation can have it copied.
export const isReceiptActionable = (receipt) => receipt?.state === 'pending' || (receipt?.state === 'failed' && !!receipt?.diagnostic)

// "{n} 条{label}" per state present, delivered first, joined by "、"; empty for no receipts.
export function summarizeReceipts(receipts = []) {
  const counts = {}
  for (const r of receipts) counts[known(r?.state)] = (counts[known(r?.state)] || 0) + 1
  return SUMMARY_ORDER.filter((s) => counts[s]).map((s) => `${counts[s]} 条${STATES[s].label}`).join('、')
}
