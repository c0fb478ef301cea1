// What the match and work-order pages share: thin wrappers of the matching and match-progress
// commands, the member summary that travels with a match result, the window's session-storage
// entries of the match pages, the navigation helpers that open a match result or a client, a
// fresh-navigation stamp, a bounded LRU cache and the display of a monthly AI quota.
import { useAuthStore } from '../stores/auth.js'
import * as commands from '../core/commands.js'

export const getMatchWorkOrderDetail = (workOrderId) => commands.getMatchWorkOrderDetail({ workOrderId })
export const findWorkOrderForPair = (initiatorId, targetId) => commands.findWorkOrderForPair({ initiatorId, targetId })
export const getWorkOrderIdByUid = (workOrderUid) => commands.getWorkOrderIdByUid({ workOrderUid })
export const findWorkOrdersForPairs = (initiatorId, targetIds) =>
  commands.findWorkOrdersForPairs({ initiatorId, targetIds })
export const getDeepAnalysisResult = (id) => commands.getDeepAnalysisResult({ id })
export const getDeepAnalysisForPair = (initiatorId, targetId) =>
  commands.getDeepAnalysisForPair({ initiatorId, targetId })
export const analyzeMatchProgress = (request) =>
  commands.analyzeMatchProgress({
    jwtToken: request.jwtToken ?? '',
    workOrderId: request.workOrderId,
    inputText: request.inputText ?? null,
    imagePaths: request.imagePaths ?? [],
  })
export const addWorkOrderFollowup = (orderId, content, imagePaths = []) =>
  commands.addWorkOrderFollowup({ orderId, content, imagePaths })
export const createWorkOrderFromAnalysis = (initiatorId, targetId, score, analysis, pitchScript) =>
  commands.createWorkOrderFromAnalysis({ initiatorId, targetId, score, analysis, pitchScript })
export const updateWorkOrder = (params) => commands.updateWorkOrder({ params })

// The login token for AI commands, the empty text when there is none.
export const sessionToken = (auth = useAuthStore()) => auth.token || ''

export function toMemberSummary(client) {
  if (!client) return null
  const { id, name, gender, birthDate, height, highestEducation, annualIncome, currentResidence, maritalStatus, avatarUrl } =
    client
  return { id, name, gender, birthDate, height, highestEducation, annualIncome, currentResidence, maritalStatus, avatarUrl }
}

function storageGet(key) {
  try {
    return window.sessionStorage.getItem(key)
  } catch {
    return null
  }
}
function storageSet(key, value) {
  try {
    window.sessionStorage.setItem(key, value)
  } catch {
    // a full or locked storage only loses the convenience
  }
}
function storageRemove(key) {
  try {
    window.sessionStorage.removeItem(key)
  } catch {
    // as above
  }
}

// "12" yes; "0", "-3", "1.5", "abc", "" and absence no.
export function isPositiveInteger(value) {
  if (value === null || value === undefined || value === '') return false
  const n = Number(value)
  return Number.isInteger(n) && n > 0
}

export const matchResultKey = (resultId) => `matchResult_${resultId}`
export const lastViewedHistoryKey = (accountId) => `lastViewedHistoryId_${accountId || 0}`

export function rememberLastViewedHistory(accountId, historyId) {
  storageSet(lastViewedHistoryKey(accountId), String(historyId))
}
export function readLastViewedHistory(accountId) {
  const value = storageGet(lastViewedHistoryKey(accountId))
  return isPositiveInteger(value) ? Number(value) : null
}
export function forgetLastViewedHistory(accountId) {
  storageRemove(lastViewedHistoryKey(accountId))
}
export function resolveHistoryId(queryValue, accountId) {
  return isPositiveInteger(queryValue) ? Number(queryValue) : readLastViewedHistory(accountId)
}

// The stored match result state of `resultId`, or null when missing or unreadable.
export function readStoredMatchResult(resultId) {
  const text = storageGet(matchResultKey(resultId))
  if (!text) return null
  try {
    const value = JSON.parse(text)
    return value && typeof value === 'object' ? value : null
  } catch {
    return null
  }
}

export const matchResultId = (state) => (state?.targetId ?? null) !== null ? String(state.targetId) : 'analysis'

export function openMatchResult(router, state) {
  const text = JSON.stringify(state ?? {})
  const copy = JSON.parse(text)
  const id = matchResultId(copy)
  storageSet(matchResultKey(id), text)
  const target = { name: 'MatchResult', params: { id }, state: copy }
  return router.currentRoute.value?.name === 'MatchResult' ? router.replace(target) : router.push(target)
}

export const openClientDetail = (router, clientId) => router.push({ name: 'ClientDetail', params: { id: clientId } })

export const withFreshStamp = (query = {}) => ({ ...query, _t: String(Date.now()) })

export function quotaDisplay(quota) {
  if (!quota) return { text: '—', unit: '' }
  if (quota.limit === -1) return { text: '不限额', unit: '' }
  if (quota.limit === 0) return { text: '已停用', unit: '' }
  return { text: String(Math.max(0, (quota.limit ?? 0) - (quota.used ?? 0))), unit: '点' }
}

export class LruCache {
  constructor(maxSize) {
    this.maxSize = maxSize
    this.map = new Map()
  }
  get(key) {
    if (!this.map.has(key)) return undefined
    const value = this.map.get(key)
    this.map.delete(key)
    this.map.set(key, value)
    return value
  }
  set(key, value) {
    if (this.map.has(key)) this.map.delete(key)
    else if (this.map.size >= this.maxSize) this.map.delete(this.map.keys().next().value)
    this.map.set(key, value)
    return this
  }
  has(key) {
    return this.map.has(key)
  }
  get size() {
    return this.map.size
  }
}
