// How a failure is read: its code, its message and its stable reason. Free of the shell, so that
// the page's own network calls (api/) and their rules (composables/) read failures the same way
// without loading it.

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
  // the page's own: an account id that cannot open a database
  INVALID_USER_ID: 'invalid_user_id',
  // recover_master_key (src/commands/cloud_salt/escrow.hpp); RATE_LIMITED also for the page's own
  // QR status poll answered 429
  RATE_LIMITED: 'rate_limited',
  ESCROW_NOT_FOUND: 'escrow_not_found',
  DEVICE_FORBIDDEN: 'device_forbidden',
  // migrate_to_cloud_salt after the migration was done (src/commands/cloud_salt/migration.hpp)
  CLOUD_SALT_ALREADY_MIGRATED: 'cloud_salt_already_migrated',
  // the page's own: a QR scene the cloud does not know (404), gone or never made
  QR_SCENE_NOT_FOUND: 'qr_scene_not_found',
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

// The kinds of failure that reach the page without a code of the core, told by what the failure
// carries beside its message: a kind the page's cloud client put there, the HTTP client's own code
// for a request that got no answer or none in time, a deadline's TimeoutError, and the status of
// a refused request.
export const FAILURE_KINDS = { NETWORK: 'network', TIMEOUT: 'timeout', UNAUTHORIZED: 'unauthorized' }
const CLIENT_CODE_KINDS = {
  ERR_NETWORK: FAILURE_KINDS.NETWORK,
  ECONNABORTED: FAILURE_KINDS.TIMEOUT,
  ETIMEDOUT: FAILURE_KINDS.TIMEOUT,
}
const STATUS_KINDS = { 401: FAILURE_KINDS.UNAUTHORIZED, 408: FAILURE_KINDS.TIMEOUT }

// One of FAILURE_KINDS, or null for a failure that carries none (a message text, a core failure).
export function failureKind(failure) {
  if (!failure || typeof failure !== 'object') return null
  if (Object.values(FAILURE_KINDS).includes(failure.kind)) return failure.kind
  if (failure.name === 'TimeoutError') return FAILURE_KINDS.TIMEOUT
  const status = failure.status ?? failure.response?.status
  return STATUS_KINDS[status] ?? CLIENT_CODE_KINDS[failure.code] ?? null
}

const KIND_MESSAGES = {
  [FAILURE_KINDS.NETWORK]: '网络连接失败，请检查网络后重试',
  [FAILURE_KINDS.TIMEOUT]: '操作超时，请稍后重试',
  [FAILURE_KINDS.UNAUTHORIZED]: '权限不足，请重新登录',
}

// The message shown to the user for a failure of `action` (e.g. "保存"): by the core's code, else
// by the failure's kind, else the action's own sentence.
export function getAppErrorUserMessage(failure, action = '操作') {
  const { code, message } = parseAppError(failure)
  if (code) {
    if (code === 'UNKNOWN_ERROR' && message) {
      const rest = message.replace(/^错误:\s*/, '')
      if (rest && !rest.startsWith('{')) return rest
    }
    return APP_ERROR_MESSAGES[code].message
  }
  const kind = failureKind(failure)
  return kind ? KIND_MESSAGES[kind] : `${action}失败，请重试`
}
