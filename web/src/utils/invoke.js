// The one way every page calls an application command, and the helpers that turn a failed call
// into the user's message.
import * as shell from '../shell/index.js'

let inShell = null

// Whether the page runs inside the shell (the desktop window or the loopback bridge). Decided on
// first use and kept for the life of the page.
export function isInShell() {
  if (inShell === null) inShell = shell.isInShell()
  return inShell
}

let cachedInvoke = null

// Calls the command `name` with one argument object (camelCase keys as the command reads them).
// Resolves with its result; rejects with the command's failure unchanged: a message text or an
// {error, message} object. No retry, no time-out, no argument conversion.
export async function safeInvoke(name, args) {
  if (isInShell()) {
    if (!cachedInvoke && typeof shell.invoke === 'function') cachedInvoke = shell.invoke
    if (cachedInvoke) return cachedInvoke(name, args ?? {})
    console.warn('[safeInvoke] 已检测到外壳，但取不到 invoke 函数')
  }
  throw new Error(`[safeInvoke] 无法调用命令 ${name}：页面既不在 Corvalen 外壳中运行，也不在开发模式下`)
}

export const APP_ERROR_MESSAGES = {
  DATABASE_ERROR: { category: 'database', message: '数据操作失败，请重试' },
  IO_ERROR: { category: 'io', message: '文件操作失败，请检查文件是否存在' },
  CONFIG_ERROR: { category: 'config', message: '配置错误，请联系客服' },
  HTTP_ERROR: { category: 'network', message: '网络请求失败，请检查网络后重试' },
  CRYPTO_ERROR: { category: 'security', message: '安全操作失败，请重新登录' },
  SYNC_ERROR: { category: 'sync', message: '同步失败，请稍后重试' },
  CONFLICT: { category: 'conflict', message: '这条记录在你编辑期间已被改动，请刷新后重试' },
  UNKNOWN_ERROR: { category: 'unknown', message: '操作失败，请重试' },
}

function isKnownCode(code) {
  return typeof code === 'string' && Object.prototype.hasOwnProperty.call(APP_ERROR_MESSAGES, code)
}

function parseJsonObject(text) {
  try {
    const v = JSON.parse(text)
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null
  } catch {
    return null
  }
}

function asText(value) {
  if (typeof value === 'string') return value
  try {
    const s = JSON.stringify(value)
    return s === undefined ? String(value) : s
  } catch {
    return String(value)
  }
}

// The stable reason codes a failure may carry beside its code; callers decide on these, never on
// the words of the message.
export const FAILURE_REASONS = {
  INVALID_USER_ID: 'invalid_user_id',
}

function reasonOf(value) {
  return value && typeof value.reason === 'string' && value.reason ? value.reason : null
}

// A failure raised by the page itself, shaped as the core's failures are read: an Error whose
// `reason` is the stable code.
export function failureWithReason(message, reason) {
  const e = new Error(message)
  e.reason = reason
  return e
}

// {code, message, reason} of any failure: code is one of APP_ERROR_MESSAGES or null; reason is the
// failure's stable reason code (the "reason" member of an AppError) or null.
export function parseAppError(failure) {
  if (failure instanceof Error) {
    const json = parseJsonObject(failure.message)
    if (json && isKnownCode(json.error)) {
      return {
        code: json.error,
        message: typeof json.message === 'string' ? json.message : failure.message,
        reason: reasonOf(json) ?? reasonOf(failure),
      }
    }
    return { code: null, message: failure.message, reason: reasonOf(failure) }
  }
  if (failure && typeof failure === 'object' && !Array.isArray(failure)) {
    return {
      code: isKnownCode(failure.error) ? failure.error : null,
      message: typeof failure.message === 'string' ? failure.message : asText(failure),
      reason: reasonOf(failure),
    }
  }
  if (typeof failure === 'string') {
    const json = parseJsonObject(failure)
    if (json && isKnownCode(json.error)) {
      return { code: json.error, message: typeof json.message === 'string' ? json.message : failure, reason: reasonOf(json) }
    }
    return { code: null, message: failure, reason: null }
  }
  return { code: null, message: asText(failure), reason: null }
}

export function getErrorMessage(failure) {
  return parseAppError(failure).message
}

// The message shown to the user for a failure of `action` (e.g. "保存").
export function getAppErrorUserMessage(failure, action = '操作') {
  const { code, message } = parseAppError(failure)
  if (code) {
    if (code === 'UNKNOWN_ERROR' && message) {
      const rest = message.replace(/^错误:\s*/, '')
      if (rest && !rest.startsWith('{')) return rest
    }
    return APP_ERROR_MESSAGES[code].message
  }
  const lower = String(message ?? '').toLowerCase()
  if (lower.includes('network')) return '网络连接失败，请检查网络后重试'
  if (lower.includes('timeout')) return '操作超时，请稍后重试'
  if (lower.includes('unauthorized')) return '权限不足，请重新登录'
  return `${action}失败，请重试`
}
