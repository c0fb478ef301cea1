// The authentication-service client: a PocketBase client on the cloud's "/pb" path whose auth store
// lives in memory only, so the login token never lands in local storage through it.
import PocketBase, { BaseAuthStore } from 'pocketbase'
import { API_BASE } from './base.js'

export const pb = new PocketBase(`${API_BASE}/pb`, new BaseAuthStore())
pb.autoCancellation(false)

export function currentToken() {
  return pb.authStore.token || null
}
