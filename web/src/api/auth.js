// Login, binding and profile calls of the cloud service.
import { apiClient } from './client.js'

export function sendVerificationCode(channel, target, purpose = 'login') {
  return apiClient.post('/api/v1/auth/verification-code', { channel, target, purpose })
}

export function verifyCode(channel, target, code, confirmCreate, deviceId) {
  const body = { channel, target, code }
  if (confirmCreate !== undefined && confirmCreate !== null) body.confirm_create = confirmCreate
  if (deviceId !== undefined && deviceId !== null) body.device_id = deviceId
  return apiClient.post('/api/v1/auth/verify', body)
}

// The code a failed login call carries: the reply's "code", else its "error" where that is a code.
// A cloud that names two of the login failures only in words (an "error" of English text and no
// code) has them read into codes here, the one place that reads those words; every decision after
// this one is on the code.
const WORDED_LOGIN_FAILURES = new Map([
  ['No account found with this email', 'NO_ACCOUNT_FOR_EMAIL'],
  ['Invalid or expired verification code', 'CODE_INVALID_OR_EXPIRED'],
])
const CODE_SHAPE = /^[A-Z][A-Z0-9]*(_[A-Z0-9]+)*$/

export function loginFailureCode(failure) {
  const body = failure?.response?.data
  if (!body || typeof body !== 'object') return null
  if (typeof body.code === 'string' && body.code) return body.code
  if (typeof body.error !== 'string') return null
  if (CODE_SHAPE.test(body.error)) return body.error
  return WORDED_LOGIN_FAILURES.get(body.error) ?? null
}

export const bindPhoneRequest = (phone, code) => apiClient.post('/api/v1/auth/bind-phone', { phone, code })
export const bindEmailRequest = (email, code) => apiClient.post('/api/v1/auth/bind-email', { email, code })
export const startUnbind = (kind) => apiClient.post(`/api/v1/auth/unbind-${kind}`, {})
export function confirmUnbind(kind, code, viaWechat = false) {
  return apiClient.post(`/api/v1/auth/unbind-${kind}`, viaWechat ? { wechat_confirmed: true } : { code, confirm: true })
}

export const refreshTokenRequest = () => apiClient.post('/api/v1/auth/refresh')
export const getProfile = () => apiClient.get('/api/user/profile')
export const updateProfile = (fields) => apiClient.patch('/api/user/profile', fields)
export const updateMeta = (fields) => apiClient.post('/api/user/update-meta', fields)
export const getUserCredits = () => apiClient.get('/api/user-credits')
