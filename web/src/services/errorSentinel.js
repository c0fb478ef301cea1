// The error sentinel: every error the page does not handle itself is recorded in the account
// database through the core and, with the user's consent, reported to the cloud; without consent
// the user is asked once. Reports that cannot leave at once wait in a small queue in local storage.
//
// Nothing that leaves the desktop carries a token, a contact value or a local path of the user's
// files: every text of a report is scrubbed first (`scrubReportText`).
import { reactive } from 'vue'
import { ElNotification } from 'element-plus'
import { apiClient } from '../api/client.js'
import { currentToken } from '../api/pb.js'
import { parseAppError, getAppErrorUserMessage, getErrorMessage } from '../shell/invoke.js'
import { loadStoredJson, saveStoredJson } from '../utils/storage.js'
import { logClientError } from '../core/clientLog.js'
import { getVersion } from '../shell/app.js'
import { useSettingsStore } from '../stores/settings.js'

export { getErrorMessage, getAppErrorUserMessage, logClientError }

export const QUEUE_KEY = 'errorSentinel_offlineQueue'
export const QUEUE_LIMIT = 50
const FINGERPRINT_WINDOW_MS = 60000
const BURST_THRESHOLD = 3
const UNCONSENTED_WRITE_MS = 5000
const APP_ERROR_KIND = 'AppError'
const SECURITY_WORDS = ['unauthorized', 'forbidden', 'authentication', 'permission', 'access denied', 'token',
  'credential', '未授权', '权限', '认证', '登录']

const tag = '[ErrorSentinel]'

// ---- scrubbing -----------------------------------------------------------------------------------

const SCRUBS = [
  [/\bBearer\s+[A-Za-z0-9._~+/=-]+/gi, 'Bearer «token»'],
  [/\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]*/g, '«token»'],
  [/([?&#](?:token|access_token|auth|key|secret)=)[^&\s"']+/gi, '$1«token»'],
  [/\b[0-9a-fA-F]{32,}\b/g, '«token»'],
  [/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, '«email»'],
  [/(?<![\w.:/])\+?\d[\d -]{8,}\d(?![\w.])/g, '«phone»'],
  [/\basset:\/\/localhost\/[^\s"')]+/g, '«path»'],
  [/\bfile:\/\/[^\s"')]+/g, '«path»'],
  [/\b[A-Za-z]:\\[^\s"')]*/g, '«path»'],
  [/(^|[\s"'(=,:[])(\/(?:home|root|tmp|Users|media|mnt|var|opt|srv|data|run|private)\/[^\s"')\]]*)/g, '$1«path»'],
]

// The text with tokens, e-mail addresses, telephone numbers and local file paths replaced.
export function scrubReportText(text) {
  if (text === undefined || text === null) return text
  let s = String(text)
  for (const [pattern, replacement] of SCRUBS) s = s.replace(pattern, replacement)
  return s
}

// A value whose every text is scrubbed (objects and lists walked).
export function scrubReportValue(value) {
  if (typeof value === 'string') return scrubReportText(value)
  if (Array.isArray(value)) return value.map(scrubReportValue)
  if (value && typeof value === 'object') {
    const out = {}
    for (const [k, v] of Object.entries(value)) out[k] = scrubReportValue(v)
    return out
  }
  return value
}

// ---- state -------------------------------------------------------------------------------------

let authStore = null
let currentRoute = '/'
let burst = 0
let cachedVersion = null
const uploadPrints = new Map()
const consentPrints = new Map()
let unconsented = []
let unconsentedTimer = null
let consuming = null

export const errorConsentDialog = reactive({
  visible: false,
  errorMessage: '',
  rawError: null,
  errorVersion: 'unknown',
  fingerprint: '',
})

export function registerAuthStore(store) {
  authStore = store
}

export function updateCurrentRoute(fullPath) {
  currentRoute = fullPath || '/'
}

export function getUserContext() {
  const u = authStore?.user
  return { userId: u?.id ? String(u.id) : '', userRole: u?.role || '' }
}

export async function getCachedVersion() {
  if (cachedVersion) return cachedVersion
  try {
    const v = await getVersion()
    if (v) cachedVersion = v
    return v
  } catch {
    return null
  }
}

function telemetryAllowed() {
  try {
    return !!useSettingsStore().allowTelemetry
  } catch {
    return false
  }
}

const online = () => typeof navigator === 'undefined' || navigator.onLine !== false

function seenRecently(map, print, now = Date.now()) {
  if (map.size > 200) for (const [k, t] of map) if (now - t >= FINGERPRINT_WINDOW_MS) map.delete(k)
  const last = map.get(print)
  if (last !== undefined && now - last < FINGERPRINT_WINDOW_MS) return true
  map.set(print, now)
  return false
}

function messageOf(failure) {
  if (failure instanceof Error) return failure.message
  return parseAppError(failure).message
}

export function fingerprintOf(failure) {
  if (failure instanceof Error) return `${failure.name}:${failure.message}`.slice(0, 100)
  const { code, message } = parseAppError(failure)
  return `${code || 'UnknownError'}:${message}`.slice(0, 100)
}

function cleanMessage(text, fallback) {
  const t = String(text ?? '').trim()
  return !t || t === 'undefined' || t === 'null' || t === '[object Object]' ? fallback : t
}

export function serializeErrorForQueue(failure, fallback = '') {
  if (failure instanceof Error) {
    return { kind: 'Error', name: failure.name || 'Error', message: cleanMessage(failure.message, fallback), stack: failure.stack }
  }
  const { code, message } = parseAppError(failure)
  if (code) return { kind: APP_ERROR_KIND, name: code, message: cleanMessage(message, fallback), code }
  return { kind: 'Unknown', name: 'UnknownError', message: cleanMessage(message, fallback) }
}

// ---- the report ----------------------------------------------------------------------------------

export function buildErrorReport(failure, version) {
  const serial = serializeErrorForQueue(failure, String(failure ?? ''))
  const name = serial.name || serial.code || 'UnknownError'
  const stack = String(serial.stack || serial.message || '').slice(0, 2000)
  const report = { error_name: scrubReportText(name), version: version || 'unknown' }
  if (stack) report.stack_trace = scrubReportText(stack)
  report.os_info = typeof navigator !== 'undefined' ? navigator.userAgent : ''
  return report
}

export async function doUploadErrorPayload(failure, version, token) {
  const reply = await apiClient.post('/api/v1/telemetry/errors', buildErrorReport(failure, version), token || undefined)
  if (reply && reply.accepted === false) throw new Error(reply.error || 'Server rejected error report')
  return reply
}


// ---- offline queue ---------------------------------------------------------------------------------

function loadQueue() {
  const q = loadStoredJson(QUEUE_KEY, [])
  return Array.isArray(q) ? q : []
}

function saveQueue(items) {
  saveStoredJson(QUEUE_KEY, items.slice(-QUEUE_LIMIT))
}

function flushUnconsented() {
  unconsentedTimer = null
  if (!unconsented.length) return
  const items = unconsented
  unconsented = []
  saveQueue([...loadQueue(), ...items])
}

export function enqueueOfflineError(failure, version, { consented = false, ownerId = null, fallbackMessage = '' } = {}) {
  const item = { error: serializeErrorForQueue(failure, fallbackMessage), version: version || 'unknown', timestamp: Date.now() }
  if (consented) {
    if (!ownerId) return false
    item.consented = true
    item.ownerId = String(ownerId)
    try {
      saveQueue([...loadQueue(), item])
      return loadQueue().some((q) => q.timestamp === item.timestamp && q.ownerId === item.ownerId)
    } catch {
      return false
    }
  }
  unconsented.push(item)
  if (unconsentedTimer) clearTimeout(unconsentedTimer)
  unconsentedTimer = setTimeout(flushUnconsented, UNCONSENTED_WRITE_MS)
  return true
}

const sameItem = (a, b) =>
  a.timestamp === b.timestamp && a.version === b.version && a.error?.kind === b.error?.kind &&
  a.error?.name === b.error?.name && a.error?.message === b.error?.message && (a.ownerId ?? null) === (b.ownerId ?? null)

function rebuildError(item) {
  const e = new Error(item.error?.message || '[无内容]')
  e.name = item.error?.name || 'UnknownError'
  e.stack = item.error?.stack || e.message
  return e
}

export function consumeOfflineQueue() {
  if (consuming) return consuming
  consuming = (async () => {
    if (unconsentedTimer) {
      clearTimeout(unconsentedTimer)
      flushUnconsented()
    }
    const items = loadQueue()
    if (!items.length) return 0
    console.info(`${tag} 开始消费离线队列（${items.length} 条）`)
    const me = getUserContext().userId
    const done = []
    for (let i = 0; i < items.length; i += 5) {
      await Promise.all(
        items.slice(i, i + 5).map(async (item) => {
          const failure = rebuildError(item)
          if (item.consented) {
            if (!me || item.ownerId !== me) return
          } else if (!telemetryAllowed() || seenRecently(uploadPrints, fingerprintOf(failure))) {
            return
          }
          try {
            await doUploadErrorPayload(failure, item.version, currentToken())
            done.push(item)
          } catch {
            // kept for the next round
          }
        }),
      )
    }
    const left = loadQueue()
    for (const d of done) {
      const at = left.findIndex((q) => sameItem(q, d))
      if (at >= 0) left.splice(at, 1)
    }
    saveQueue(left)
    if (left.length) console.info(`${tag} ${left.length} 条错误仍留在离线队列`)
    else console.info(`${tag} 离线队列已全部上报`)
    return done.length
  })().finally(() => {
    consuming = null
  })
  return consuming
}

// ---- uploading -----------------------------------------------------------------------------------

export async function uploadErrorToCloud(failure, version) {
  if (!telemetryAllowed()) return
  if (seenRecently(uploadPrints, fingerprintOf(failure))) return
  if (!online()) {
    enqueueOfflineError(failure, version)
    return
  }
  try {
    await doUploadErrorPayload(failure, version)
  } catch {
    enqueueOfflineError(failure, version)
  }
}

const notify = (type, title, message) =>
  ElNotification({ type, title, message, duration: 4000, position: 'top-right' })

export async function uploadSingleErrorToCloud(failure, version) {
  if (!online()) {
    notify('warning', '网络不可用', '当前无网络连接，无法上传错误报告')
    return false
  }
  try {
    await doUploadErrorPayload(failure, version)
    notify('success', '感谢反馈', '错误报告已成功上传，我们将尽快修复')
    return true
  } catch {
    const serial = serializeErrorForQueue(failure)
    logClientError({
      errorType: serial.name || serial.code || 'UnknownError',
      message: serial.message,
      stackTrace: serial.stack,
      routePath: currentRoute,
      appVersion: version,
    }).catch((e) => console.warn('[ErrorSentinel] 错误报告未能保存到本地日志:', e))
    notify('warning', '上传失败', '错误报告上传失败，已保存到本地日志')
    return false
  }
}

export async function reportConsentedError(failure, version, { authToken, ownerId, fallbackMessage } = {}) {
  if (authToken) {
    try {
      await doUploadErrorPayload(failure, version, authToken)
      return 'uploaded'
    } catch (e) {
      console.warn(`${tag} 立即上报失败，转为排队:`, e)
    }
  }
  return enqueueOfflineError(failure, version, { consented: true, ownerId, fallbackMessage }) ? 'queued' : 'failed'
}

// ---- capturing -------------------------------------------------------------------------------------

function isSecurityFailure(failure) {
  if (parseAppError(failure).code === 'CRYPTO_ERROR') return true
  const m = String(messageOf(failure) ?? '').toLowerCase()
  return SECURITY_WORDS.some((w) => m.includes(w))
}

async function report(failure, payload) {
  const version = await getCachedVersion()
  try {
    await logClientError({ ...payload, appVersion: version || 'unknown' })
  } catch (e) {
    console.warn(`${tag} 上报失败:`, e)
    return
  }
  uploadErrorToCloud(failure, version || 'unknown')
  const print = fingerprintOf(failure)
  if (seenRecently(consentPrints, print)) return
  if (telemetryAllowed()) {
    notify('error', '错误', getAppErrorUserMessage(failure, '操作'))
  } else if (!errorConsentDialog.visible) {
    Object.assign(errorConsentDialog, {
      visible: true,
      errorMessage: getAppErrorUserMessage(failure, '操作'),
      rawError: failure,
      errorVersion: version || 'unknown',
      fingerprint: print,
    })
  }
}

export function captureError(failure, source, info) {
  const code = parseAppError(failure).code
  const errorType = isSecurityFailure(failure) ? `${source}-Security` : code ? `${code}-${source}` : source
  const message = messageOf(failure)
  const user = getUserContext()
  const done = report(failure, {
    errorType,
    message: info ? `${info}: ${message}` : message,
    stackTrace: failure instanceof Error ? failure.stack : undefined,
    routePath: currentRoute,
    userId: user.userId,
    userRole: user.userRole,
  })
  burst += 1
  if (burst >= BURST_THRESHOLD) {
    ElNotification({
      type: 'error',
      title: '⚠️ 检测到多次错误',
      message: '页面可能出现问题，按 Ctrl+R 或 F5 刷新恢复',
      duration: 0,
      position: 'top-right',
      showClose: true,
    })
  }
  return done
}

export function resetBurstCounter() {
  burst = 0
}

export function setupErrorSentinel(app) {
  app.config.errorHandler = (err, _instance, info) => {
    console.error('[Vue Error]', err)
    captureError(err, 'Vue', info)
  }
  window.addEventListener('error', (event) => {
    if (String(event.message || '').startsWith('ResizeObserver loop')) {
      event.preventDefault()
      return
    }
    console.error('[Window Error]', event.error || event.message)
    let failure = event.error
    if (!failure) {
      const where = `${event.filename}:${event.lineno}:${event.colno}`
      failure = event.message && event.message !== 'Script error.' ? `${event.message} at ${where}` : `Resource error: ${where}`
    }
    captureError(failure, 'Window')
  })
  window.addEventListener('unhandledrejection', (event) => {
    console.error('[Promise]', event.reason)
    captureError(event.reason, 'Promise')
  })
  window.addEventListener('keydown', (event) => {
    if ((event.ctrlKey && (event.key === 'r' || event.key === 'R')) || event.key === 'F5') resetBurstCounter()
  })
  window.addEventListener('online', () => {
    console.info(`${tag} 网络已恢复，开始消费离线队列`)
    consumeOfflineQueue().catch((e) => console.warn(`${tag} 离线队列消费失败:`, e))
  })
  console.info(`${tag} 已激活，四大防线就绪`)
}
