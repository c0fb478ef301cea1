// What the team pages derive from their data: the three performance charts' options, where a chart
// click leads, the quota and date texts, the invitation countdown, the edit form's status line and
// its summary of cloud issues, the registration form's checks, and which accepted invitations
// still lack their local row or its link to the administrator.

export const CHART_COLORS = ['#78a3d4', '#a8c5a0', '#d4b896', '#c9a0b4', '#9eb8c9', '#b5c4b1', '#d9c5a0', '#c4a5b5']

const list = (v) => (Array.isArray(v) ? v : [])

// The series the panel draws; a missing one counts as empty.
export function chartSeries(data) {
  return {
    energyTrend: list(data?.energyTrend),
    educationPie: list(data?.educationPie),
    funnel: list(data?.funnel),
  }
}

export function energyTrendOption(points) {
  const rows = list(points)
  return {
    color: CHART_COLORS,
    grid: { left: 40, right: 16, top: 20, bottom: 28 },
    tooltip: {
      trigger: 'axis',
      formatter: (params) => {
        const p = Array.isArray(params) ? params[0] : params
        return `${p.name}<br/>⚡ <b>${p.value}</b> 算力`
      },
    },
    xAxis: { type: 'category', boundaryGap: false, data: rows.map((p) => p.date) },
    yAxis: { type: 'value', minInterval: 1 },
    series: [
      {
        type: 'line',
        smooth: true,
        data: rows.map((p) => p.energy),
        areaStyle: {
          color: {
            type: 'linear',
            x: 0,
            y: 0,
            x2: 0,
            y2: 1,
            colorStops: [
              { offset: 0, color: CHART_COLORS[0] },
              { offset: 1, color: 'rgba(120, 163, 212, 0)' },
            ],
          },
        },
      },
    ],
  }
}

export function educationPieOption(items) {
  return {
    color: CHART_COLORS,
    tooltip: { trigger: 'item', formatter: '{b}: {c} 人 ({d}%)' },
    legend: { bottom: 0 },
    series: [
      {
        type: 'pie',
        roseType: 'area',
        radius: ['30%', '68%'],
        label: { show: false },
        data: list(items).map((i) => ({ name: i.name, value: i.value })),
      },
    ],
  }
}

export function funnelOption(items) {
  return {
    color: CHART_COLORS,
    tooltip: { trigger: 'item', formatter: '{b}: {c} 人' },
    series: [
      {
        type: 'funnel',
        sort: 'descending',
        gap: 3,
        // Every stage stays wide enough to see, and its label stands beside it: inside a stage a
        // few pixels wide (a small agency's later stages) the labels would lie on each other.
        left: '4%',
        width: '58%',
        minSize: '22%',
        label: { show: true, position: 'right', formatter: '{b}：{c}人' },
        labelLine: { show: true, length: 10 },
        // A stage keeps the core's id beside its words: a click is led by the id.
        data: list(items).map((i) => ({ name: i.name, value: i.value, stage: i.id })),
      },
    ],
  }
}

// The client hall's collection that each funnel stage opens, by the stage's id from the core
// (src/commands/dashboard/charts.cpp); the first stage opens the hall unfiltered.
const FUNNEL_COLLECTIONS = {
  clients: '',
  with_work_orders: '__smart__has_work_order',
  in_progress: '__smart__matching',
  matched: '__smart__matched',
}

// A usable matchmaker id for the client list and work-order links.
export const isUsableId = (id) => typeof id === 'number' && Number.isFinite(id) && id >= 0

// Where a chart click leads: the agency's client hall, or with `id` the hall of that matchmaker.
// `target` is an education slice's name, or a funnel stage's id. Null for a click that leads nowhere.
export function chartClickPath(kind, target, id) {
  const prefix = isUsableId(id) ? `matchmakerId=${id}&` : ''
  let rest
  if (kind === 'education') rest = `education=${encodeURIComponent(target)}`
  else if (kind === 'funnel' && Object.hasOwn(FUNNEL_COLLECTIONS, target)) {
    const collection = FUNNEL_COLLECTIONS[target]
    rest = collection ? `collection=${collection}` : ''
  } else return null
  const query = prefix + rest
  return query ? `/crm?${query}` : '/crm'
}

// The monthly quota of a matchmaker: -1 (or none) no own limit, 0 AI disabled, n points a month.
export function quotaText(quota) {
  if (quota === null || quota === undefined || Number(quota) === -1) return '共享池'
  if (Number(quota) === 0) return '已禁用'
  return `${quota} 点 / 月`
}

// The team table's chip for a quota: {text, kind} with kind "shared", "disabled" or "limit".
export function quotaChip(quota) {
  if (Number(quota) === -1) return { text: '共享', kind: 'shared' }
  if (Number(quota) === 0) return { text: '已禁用', kind: 'disabled' }
  return { text: String(quota), kind: 'limit' }
}

export function joinDateText(joinedAt) {
  if (!joinedAt || joinedAt === '未知') return '未知'
  return String(joinedAt).slice(0, 10)
}

export function activityDotType(actionType) {
  if (actionType === 'AI匹配' || actionType === 'AI 深度筛选') return 'primary'
  if (actionType === '上传资料') return 'success'
  if (actionType === '状态变更') return 'warning'
  return 'info'
}

const two = (n) => String(n).padStart(2, '0')

// "hh:mm:ss" left until `expiresAt` (ms); hours are not wrapped at 24.
export function countdownText(expiresAt, now) {
  if (expiresAt === null || expiresAt === undefined || !Number.isFinite(expiresAt)) return '--:--:--'
  const left = Math.floor((expiresAt - now) / 1000)
  if (left <= 0) return '00:00:00'
  return `${two(Math.floor(left / 3600))}:${two(Math.floor((left % 3600) / 60))}:${two(left % 60)}`
}

// ---- the matchmaker edit form ----

export const NAME_LENGTH_LIMIT = 16

export function quotaHint(quota) {
  const e = Number(quota)
  if (e === -1) return '不设单月上限，共用机构共享池；填 0 可禁用该红娘的 AI'
  if (e === 0) return '已禁用：该红娘无法使用 AI 功能，改为 -1 可恢复'
  return `每月最多消耗 ${e} 点，按自然月自动重置；-1 不设上限，0 禁用`
}

export function accountHint(cloudAccountStatus, formStatus) {
  if (cloudAccountStatus === 'banned') return '云端账号处于平台封禁状态，请联系平台处理'
  if (cloudAccountStatus === 'disabled' && formStatus !== '已离职')
    return '云端账号已被停用；如需恢复，请到「系统设置 → 同步 → 云端账号对账」显式恢复'
  if (cloudAccountStatus === 'active' && formStatus === '已离职')
    return '云端账号仍处于启用状态；请到「系统设置 → 同步 → 云端账号对账」补上停用'
  return ''
}

const cloudQuotaText = (l) => (Number(l) === -1 ? '不限额' : String(l))

// The quota status line of the form, from its state {quota, quotaConfirmed, cloudQuota,
// cloudReadFailed, pendingRegistration, syncing, unconfirmedSync, throttled, needsConfirm}.
export function quotaStatusLine(s) {
  const e = Number(s.quota)
  const parts = []
  if (!s.quotaConfirmed) parts.push(e === -1 ? '本机：未确认' : `本机 ${e}（未确认）`)
  const l = s.cloudQuota ? Number(s.cloudQuota.quota) : null
  if (s.cloudReadFailed) parts.push('云端：读取失败，本机值未确认')
  else if (s.pendingRegistration) parts.push('待生效（待红娘注册）')
  else if (s.cloudQuota) {
    if (s.syncing) parts.push('同步中…')
    else if (s.unconfirmedSync) parts.push('同步结果未确认')
    else if (s.throttled) parts.push('限速中，稍后自动重试…')
    else if (s.quotaConfirmed && l === e) parts.push(e === -1 ? '云端：当前不限额' : `云端：已生效 ${e}`)
    else if (s.quotaConfirmed) parts.push(`云端 ${cloudQuotaText(l)} ≠ 本机 ${e}（待同步）`)
    else if (s.cloudQuota.configured) parts.push(`云端：${cloudQuotaText(l)}`)
    else parts.push('云端：未配置')
  }
  if (s.needsConfirm) parts.push('保存时可一并应用')
  return parts.join(' · ')
}

export function showQuotaRetry(s) {
  if (!s.quotaEditable || s.needsConfirm || s.syncing) return false
  const drift = s.quotaConfirmed && s.cloudQuota && Number(s.cloudQuota.quota) !== Number(s.quota)
  return !!(s.throttled || s.cloudReadFailed || s.pendingRegistration || drift)
}

// The issue a failed identity push leaves: {kind, reason?}.
export function classifyPushError(error) {
  if (error?.name === 'CloudRequestError') {
    if (error.status === 429) return { kind: 'throttled' }
    if (error.status >= 400 && error.status <= 499) return { kind: 'deterministic', reason: error.message }
    return { kind: 'transient', reason: error.message }
  }
  return { kind: 'transient' }
}

export const LOCAL_WRITE_FAILED_TEXT =
  '云端账号状态已生效；本地状态未更新。请重开该红娘的编辑页，或在「系统设置 → 同步 → 云端账号对账」重跑一次收敛。'

const withReason = (issue) => (issue?.reason ? `：${issue.reason}` : '')

// One warning for the issues a save left.
export function summarizeIssues(issues) {
  if (issues.some((i) => i.kind === 'local_write_failed')) return LOCAL_WRITE_FAILED_TEXT
  const deterministic = issues.find((i) => i.kind === 'deterministic')
  if (deterministic) return `红娘信息已保存，但同步到红娘账号失败${withReason(deterministic)}。请修正后重新保存`
  if (issues.some((i) => i.kind === 'unconfirmed')) return '红娘信息已保存，同步结果未确认，重开本页会自动核对'
  if (issues.some((i) => i.kind === 'throttled')) return '红娘信息已保存，云端限速中，稍后会自动重试'
  const transient = issues.find((i) => i.kind === 'transient')
  return `红娘信息已保存，但同步到红娘账号失败${withReason(transient)}。重开本页会自动重试`
}

// ---- the invitation registration page ----

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

// Whether the code form's target can receive a code on the open tab (none on the WeChat tab).
export const isValidTarget = (tab, target) => tab === 'email' && EMAIL_PATTERN.test(String(target ?? '').trim())

export const REGISTRATION_RULES = {
  target: [
    { required: true, message: '请输入手机号或邮箱', trigger: 'blur' },
    { pattern: EMAIL_PATTERN, message: '请输入正确的邮箱地址', trigger: 'blur' },
  ],
  verification_code: [
    { required: true, message: '请输入验证码', trigger: 'blur' },
    { len: 6, message: '验证码为 6 位数字', trigger: 'blur' },
  ],
}

export function expiryDisplay(expiresAt) {
  if (!expiresAt) return ''
  const d = new Date(expiresAt)
  if (Number.isNaN(d.getTime())) return String(expiresAt)
  return d.toLocaleString('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' })
}

// The accepted invitations whose account has no local row, or a row without its superior, as the
// rows `ensure_matchmaker_rows` takes ({id, name}).
export function teamRowsToRestore(localRows, invitations) {
  const byId = new Map(list(localRows).map((r) => [r.id, r]))
  return list(invitations)
    .filter((i) => i.status === 'used')
    .filter((i) => !byId.has(i.local_matchmaker_id) || !byId.get(i.local_matchmaker_id).parentMatchmakerId)
    .map((i) => ({ id: i.local_matchmaker_id, name: i.matchmaker_name || '新红娘' }))
}
