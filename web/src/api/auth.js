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
