// The page's one HTTP client for the cloud service: token and timestamp on every request, one
// refresh-and-replay on a 401, and a forced logout on a final 401 or a disabled account.
import axios from 'axios'
import { API_BASE } from './base.js'
import { currentToken, pb } from './pb.js'
import { session } from './session.js'
import { logClientError } from '../core/clientLog.js'
import { failureKind } from '../utils/failures.js'

export const SILENT_401_PATHS = ['/auth/refresh', '/system/ping', '/telemetry/']

// `kind` is the transport's kind of failure (utils/failures.js FAILURE_KINDS) when the request got
// no answer or none in time: the cloud's `code` takes the place where the HTTP client kept it.
export class CloudRequestError extends Error {
  constructor(message, { status, code, retryAfterMs, kind } = {}) {
    super(message)
    this.name = 'CloudRequestError'
    if (status !== undefined) this.status = status
    if (code !== undefined) this.code = code
    if (retryAfterMs !== undefined) this.retryAfterMs = retryAfterMs
    if (kind) this.kind = kind
  }
}

export class MatchmakerNotRegisteredError extends Error {
  constructor() {
    super('红娘尚未注册')
    this.name = 'MatchmakerNotRegisteredError'
  }
}

export class MatchmakerBannedError extends Error {
  constructor() {
    super('该账号处于平台封禁状态，无法在此处变更；请联系平台。')
    this.name = 'MatchmakerBannedError'
  }
}

// The "id" claim of a JWT's payload, without checking the signature.
export function tokenUserId(token) {
  try {
    const part = String(token).split('.')[1]
    if (!part) return null
    const json = JSON.parse(atob(part.replace(/-/g, '+').replace(/_/g, '/')))
    return typeof json.id === 'string' && json.id ? json.id : null
  } catch {
    return null
  }
}

let lastMismatch = ''

function checkIdentity(token) {
  const tokenId = tokenUserId(token)
  if (!tokenId) return
  const windowId = session.windowUserId()
  if (!windowId || windowId === tokenId) return
  const key = `${windowId}→${tokenId}`
  if (key === lastMismatch) return
  lastMismatch = key
  console.warn(`[API] 凭据与界面身份不一致：界面是 ${windowId}，请求带的是 ${tokenId} 的 token`)
  logClientError({
    errorType: 'identity_mismatch',
    message: `凭据与界面身份不一致：界面 ${windowId}，token ${tokenId}`,
  }).catch((e) => console.warn('[API] 记录身份不一致失败:', e))
}

export function resetIdentityMismatch() {
  lastMismatch = ''
}

const http = axios.create({
  baseURL: API_BASE,
  timeout: 30000,
  headers: { 'Content-Type': 'application/json' },
})

http.interceptors.request.use((config) => {
  const token = currentToken()
  if (token && !config._explicitToken) {
    config.headers.Authorization = `Bearer ${token}`
    queueMicrotask(() => checkIdentity(token))
  }
  config.headers['X-Timestamp'] = String(Date.now())
  return config
})

function unauthorized(url) {
  console.warn('[API] 401 Unauthorized:', url)
  pb.authStore.clear()
  window.dispatchEvent(new CustomEvent('auth:unauthorized', { detail: { url } }))
}

http.interceptors.response.use(
  (response) => response,
  async (error) => {
    const status = error.response?.status
    const config = error.config
    const url = config?.url ?? ''
    if (status === 401) {
      if (SILENT_401_PATHS.some((p) => url.includes(p))) {
        console.warn('[API] 401 on silent path:', url)
        throw error
      }
      if (url && !config._retriedAfterRefresh && currentToken()) {
        config._retriedAfterRefresh = true
        try {
          if (await session.refreshToken()) {
            console.warn('[API] 401 → 凭据已刷新，重放原请求:', url)
            config._explicitToken = false
            delete config.headers.Authorization
            return http.request(config)
          }
        } catch (e) {
          console.warn('[API] 401 刷新凭据失败，转入登出:', e)
        }
      }
      unauthorized(url)
      throw error
    }
    const body = error.response?.data
    if (status === 403 && (body?.code === 'ACCOUNT_DISABLED' || body?.error === 'ACCOUNT_DISABLED')) {
      console.warn('[API] 403 ACCOUNT_DISABLED:', url)
      try {
        await session.forceLogout('account_disabled', error)
      } catch (e) {
        console.warn('[API] 强制登出失败，回退到清凭据 + 通知:', e)
        pb.authStore.clear()
        window.dispatchEvent(new CustomEvent('auth:unauthorized', { detail: { url } }))
      }
    }
    throw error
  },
)

export const apiClient = {
  async get(path, params) {
    return (await http.get(path, { params })).data
  },
  async post(path, body, token) {
    const config = token ? { headers: { Authorization: `Bearer ${token}` }, _explicitToken: true } : {}
    return (await http.post(path, body, config)).data
  },
  async put(path, body) {
    return (await http.put(path, body)).data
  },
  async patch(path, body) {
    return (await http.patch(path, body)).data
  },
  async delete(path) {
    return (await http.delete(path)).data
  },
  getClient() {
    return http
  },
}

// The first non-empty of the reply's `error`, its `message`, the error's message, the fallback.
export function extractCloudError(error, fallback) {
  const body = error?.response?.data
  return (body && (body.error || body.message)) || error?.message || fallback
}

function retryAfterMs(error) {
  const h = error?.response?.headers?.['retry-after']
  if (h === undefined || h === null || h === '') return undefined
  const n = Number(h)
  return Number.isFinite(n) && n >= 0 ? n * 1000 : undefined
}

export function toCloudRequestError(error, verb, fallback) {
  const status = error?.response?.status
  const code = error?.response?.data?.code
  if (code === 'MATCHMAKER_AMBIGUOUS') {
    return new CloudRequestError(`这个红娘在云端对应多个账号，无法确定该${verb}哪一个，请先联系管理员核对`, {
      status,
      code: 'MATCHMAKER_AMBIGUOUS',
    })
  }
  return new CloudRequestError(extractCloudError(error, fallback), {
    status,
    code,
    retryAfterMs: retryAfterMs(error),
    kind: failureKind(error),
  })
}
