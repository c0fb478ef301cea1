// What the sync section of the settings page derives: the conflict table's labels and values, the quota
// reconciliation's summary and the walk that compares each matchmaker's local status with its
// cloud account.
import { MatchmakerNotRegisteredError } from '../../api/client.js'
import { MATCHMAKER_STATUS } from '../../services/matchmakerStatus.js'

const CONFLICT_TYPES = {
  concurrent_update: '并发更新',
  update_vs_delete: '更新 vs 删除',
  delete_vs_update: '删除 vs 更新',
  concurrent_delete: '并发删除',
}
export const conflictTypeLabel = (t) => CONFLICT_TYPES[t] ?? t

const RESOLUTIONS = {
  incoming_wins: { text: '本机版本被覆盖', warn: true },
  local_wins: { text: '本机版本保留', warn: false },
}
export const conflictResolution = (r) => RESOLUTIONS[r] ?? { text: r ?? '', warn: false }

// Whom a conflict row was about: the client by name (a work order by its two clients' names); rows
// that name no client fall back to the member id, or a work order's uid.
export function conflictRecordLabel(row) {
  if (row?.recordKind === 'work_order') {
    return row.clientName ? `工单 ${row.clientName}` : `工单 ${String(row.recordUid ?? '').slice(0, 8)}`
  }
  if (row?.clientName) return row.clientName
  return row?.memberId == null ? '' : `客户 #${row.memberId}`
}

// The field in the form's words; the stored name when the core gave no label.
export const conflictFieldLabel = (row) => row?.fieldLabel ?? row?.fieldName ?? ''

// One side of a conflict: its value ("（空）" when it had none) and who made it when.
export function conflictSide(row, side, formatTime) {
  const value = side === 'kept' ? row?.keptValue : row?.replacedValue
  const by = side === 'kept' ? row?.keptBy : row?.replacedBy
  const at = side === 'kept' ? row?.keptAt : row?.replacedAt
  return { value: value ?? '（空）', who: [by, at ? formatTime(at) : ''].filter(Boolean).join(' · ') }
}

const CLOUD_STATUS_TEXT = { disabled: '已停用', banned: '平台封禁', active: '正常' }
export const cloudStatusText = (s) => CLOUD_STATUS_TEXT[s] ?? s

// {type: 'warning' | 'info', text} of a `scan_matchmaker_quota_drift` result.
export function quotaDriftSummary(r) {
  if (r?.columnPresent === false) {
    return { type: 'warning', text: '本机没有额度意图位列（迁移未应用），这次对账没有可比的数据' }
  }
  return {
    type: 'info',
    text:
      `共 ${r.total} 位：歧义 ${r.ambiguous}（其中值不像默认值 ${r.ambiguousNonDefault}）、已确认分歧 ${r.divergent}` +
      `、一致 ${r.inSync}、未注册 ${r.notRegistered}、读取失败 ${r.readFailed}`,
  }
}

export const STATUS_READ_PAUSE_MS = 120

// Compares every activated matchmaker's local status with its cloud account, one after another.
// Accounts the cloud does not know are passed over. Returns the differences {id, name, local,
// cloud} and the failed reads {id, name, reason}.
export async function reconcileAccountStatuses(matchmakers, { readIdentity, pause }) {
  const differences = []
  const failures = []
  const targets = (matchmakers ?? []).filter((m) => m.status !== MATCHMAKER_STATUS.UNINVITED)
  for (const [i, m] of targets.entries()) {
    if (i > 0) await pause(STATUS_READ_PAUSE_MS)
    let identity
    try {
      identity = await readIdentity(m.id)
    } catch (e) {
      if (!(e instanceof MatchmakerNotRegisteredError)) failures.push({ id: m.id, name: m.name, reason: e?.message || '读取失败' })
      continue
    }
    const expected = m.status === MATCHMAKER_STATUS.INACTIVE ? 'disabled' : 'active'
    if (identity?.account_status !== expected) {
      differences.push({ id: m.id, name: m.name, local: m.status, cloud: identity?.account_status })
    }
  }
  return { checked: targets.length, differences, failures }
}

// {type, text} of the status reconciliation's result.
export function statusReconcileSummary({ checked, differences, failures }) {
  if (!differences.length && !failures.length) {
    return { type: 'success', text: `已核对 ${checked} 位红娘：本地与云端账号状态一致` }
  }
  const failed = failures.length ? `；${failures.length} 位读取失败（见下方清单，可重跑）` : ''
  return { type: 'warning', text: `发现 ${differences.length} 处状态分歧${failed}` }
}
