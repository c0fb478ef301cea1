// The client hall's rules apart from its components: the list filter of a search, the folder tree,
// the folder deletion question and the row menu. Pure.
import { collectionFilter } from '../constants/client.js'
import { parseLocalDate } from './display.js'

const present = (v) => v !== undefined && v !== null && v !== ''

// The list filter of the filter bar's values plus the selected collection's fields.
export function searchFilter(values = {}, collection, now = new Date()) {
  const f = {}
  if (present(values.keyword)) f.keyword = values.keyword
  if (present(values.gender)) f.gender = values.gender
  const range = (key, minKey, maxKey) => {
    const r = values[key]
    if (r && present(r.min)) f[minKey] = Number(r.min)
    if (r && present(r.max)) f[maxKey] = Number(r.max)
  }
  range('age', 'ageMin', 'ageMax')
  range('height', 'heightMin', 'heightMax')
  range('income', 'incomeMin', 'incomeMax')
  for (const key of ['education', 'currentResidence', 'status']) if (present(values[key])) f[key] = values[key]
  if (present(values.matchmakerId)) f.matchmakerId = Number(values.matchmakerId)
  return { ...f, ...collectionFilter(collection, now) }
}

// The filter values a route query gives (matchmakerId as a number; absent keys left out).
export function queryFilterValues(query = {}) {
  const out = {}
  if (present(query.matchmakerId) && Number.isFinite(Number(query.matchmakerId))) out.matchmakerId = Number(query.matchmakerId)
  if (present(query.education)) out.education = String(query.education)
  if (present(query.status)) out.status = String(query.status)
  return out
}

// The nested folder tree of the flat list, in list order: a folder goes under its parent unless the
// parent is missing or its parent chain runs into a cycle, which puts it at the top (a folder at
// the top ends the chain, so of two folders naming each other the first stands at the top).
export function buildFolderTree(folders = []) {
  const byId = new Map(folders.map((f) => [f.id, { ...f, count: f.count ?? 0, children: [] }]))
  const top = new Set()
  const chainLoops = (f) => {
    const seen = new Set([f.id])
    let cur = f.parentId
    while (cur && byId.has(cur)) {
      if (top.has(cur)) return false
      if (seen.has(cur)) return true
      seen.add(cur)
      cur = byId.get(cur).parentId
    }
    return false
  }
  const roots = []
  for (const f of folders) {
    const node = byId.get(f.id)
    const parent = f.parentId ? byId.get(f.parentId) : null
    if (!parent || chainLoops(f)) {
      roots.push(node)
      top.add(f.id)
    } else {
      parent.children.push(node)
    }
  }
  return roots
}

export function folderDeleteQuestion(folder, folders = []) {
  const children = folders.filter((f) => f.parentId === folder.id).length
  const members = folder.count || 0
  const parts = []
  if (children) parts.push(`${children} 个子收藏夹将移至顶级`)
  if (members) parts.push(`${members} 个客户将移出此收藏夹`)
  return parts.length ? parts.join('，') : '确定删除收藏夹？'
}

// The row menu; batch mode when more than one row is selected. Only an administrator transfers.
export function rowMenuItems(selectedCount, isAdmin = false) {
  const items =
    selectedCount > 1
      ? [
          { key: 'folders', label: `收藏夹分配（${selectedCount} 人）` },
          { key: 'transfer', label: `转交红娘（${selectedCount} 人）` },
          { divider: true, key: 'd1' },
          { key: 'status', label: `批量更改状态（${selectedCount} 人）` },
        ]
      : [
          { key: 'detail', label: '查看详情' },
          { key: 'edit', label: '编辑档案' },
          { key: 'match', label: '发起匹配' },
          { key: 'folders', label: '收藏夹分配' },
          { divider: true, key: 'd1' },
          { key: 'transfer', label: '转交红娘' },
          { key: 'status', label: '更改状态' },
        ]
  return isAdmin ? items : items.filter((i) => i.key !== 'transfer')
}

// ---- the transfer dialog ----

export const RECALL_SUFFIX = '（收回给自己）'
// The target options from the core's receivers for the selection (the current holder is already
// left out there): the own account is a recall; a colleague who cannot receive yet (not activated,
// never signed in on the desktop, no parent edge) stands disabled with the core's reason, so that
// the user sees why before confirming instead of a failed transfer after.
export function transferOptions(receivers = []) {
  return receivers.map((r) => {
    const own = !!r.own
    const disabled = !own && r.canReceive === false
    return {
      value: r.id,
      label: own ? `${r.name}${RECALL_SUFFIX}` : r.name,
      own,
      disabled,
      hint: own ? '收回给自己' : disabled ? r.reason || '暂时不能接收客户' : '',
    }
  })
}

export function transferExpectation(isRecall) {
  return isRecall
    ? ['收回后，客户立即回到您名下；对方下次同步时会看到这些客户已不在她名下。']
    : ['转交后，对方下次同步即可看到这些客户。', '如果此刻网络不通，客户会先进入「待投递」；您再次登录后系统会自动重试。']
}

// The report line's name: the remembered client name, else the uid, else the id.
export function receiptName(receipt, namesById = {}) {
  return namesById[receipt.clientId] || receipt.clientUid || `客户 #${receipt.clientId}`
}

// The first receipt of a retry's answer replaces the receipt of the same client.
export function applyRetryAnswer(receipts, answer) {
  const fresh = Array.isArray(answer) ? answer[0] : null
  if (!fresh) return receipts
  return receipts.map((r) => (r.clientUid && r.clientUid === fresh.clientUid ? fresh : r))
}

// Whether a search keyword is a phone number cut short: digits only once blanks, hyphens, dots,
// brackets and a leading +86 or 0086 are taken off, and fewer than a mobile number's 11. Contacts
// are found by their whole number only (they are stored sealed), so such a search finds nobody.
export function isPartialPhone(keyword) {
  const digits = String(keyword ?? '')
    .replace(/[\s\-.()（）]/g, '')
    .replace(/^(\+86|0086)/, '')
  return /^\d{1,10}$/.test(digits)
}

export const PARTIAL_PHONE_HINT = '暂无数据：手机号需输入完整号码才能搜到（如 13800138000），不支持按部分号码搜索'

// The table's empty text: the hint of a search by part of a phone number, or after a first sync of
// a staff account what it brought.
export function emptyTableText(coldBoot, keyword = '') {
  if (isPartialPhone(keyword)) return PARTIAL_PHONE_HINT
  if (coldBoot?.notAppliedCustomerSnapshots > 0) return `有 ${coldBoot.notAppliedCustomerSnapshots} 条客户数据未通过投递校验，请联系管理员`
  if (coldBoot?.completedBootstrap && !coldBoot.appliedCustomerSnapshots && !coldBoot.notAppliedCustomerSnapshots) {
    return '首次同步已完成，本次未拉取到客户数据'
  }
  return '暂无数据'
}

// The value the 年龄 column sorts by: a later birth date is a younger client, so ascending lists
// the youngest first (the birth-date text itself would sort the oldest first). A client without a
// readable birth date has none and stands last either way.
export function ageSortValue(row) {
  const born = parseLocalDate(row?.birthDate)
  return born ? -born.getTime() : null
}
