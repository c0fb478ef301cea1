// WeChat QR-code login and binding, sent with fetch against the cloud base address.
import { API_BASE } from './base.js'
import { currentToken } from './pb.js'
import { failureWithReason, FAILURE_REASONS } from '../utils/failures.js'

function headers() {
  const h = { 'Content-Type': 'application/json' }
  const token = currentToken()
  if (token) h.Authorization = `Bearer ${token}`
  return h
}

async function postJson(path, body, failure) {
  const res = await fetch(`${API_BASE}${path}`, {
    method: 'POST',
    headers: headers(),
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  if (!res.ok) throw new Error(`${failure}: ${res.status}`)
  return res.json()
}

export function createWechatQr(deviceId) {
  return postJson('/api/v1/auth/wechat-qr', deviceId ? { device_id: deviceId } : {}, 'QR generation failed')
}

// The scene's status. A refusal carries its reason beside the text: RATE_LIMITED for a poll that
// came too soon (429), QR_SCENE_NOT_FOUND for a scene the cloud does not know (404); the other
// failures have none.
export async function getWechatQrStatus(sceneStr, base = API_BASE) {
  const res = await fetch(`${base}/api/v1/auth/wechat-qr/status/${encodeURIComponent(sceneStr)}`)
  if (res.status === 429) throw failureWithReason('429 Too Many Requests - rate limited', FAILURE_REASONS.RATE_LIMITED)
  if (res.status === 404) throw failureWithReason(`Status check failed: ${res.status}`, FAILURE_REASONS.QR_SCENE_NOT_FOUND)
  if (!res.ok) throw new Error(`Status check failed: ${res.status}`)
  return res.json()
}

export function createInvitationWechatQr(invitationToken) {
  return postJson('/api/v1/auth/wechat-qr/invitation', { invitation_token: invitationToken }, 'QR generation failed')
}

export function requestWechatBind() {
  return postJson('/api/v1/auth/bind-wechat', undefined, 'Bind wechat failed')
}

export const pollWechatBindStatus = (sceneStr) => getWechatQrStatus(sceneStr)
