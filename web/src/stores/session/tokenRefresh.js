// The token's refresh, asked for by the cloud client after a 401 and by the notification stream
// before it reconnects: one request however many callers wait, and the new token confirmed by the
// core like the first one.
import { pb } from '../../api/pb.js'
import * as auth from '../../api/auth.js'
import { storeToken } from './tokenKeeping.js'
import { normalizeUser } from './user.js'

// `session` is the store's shared state and steps ({token, userInfo, profile, setAuthToken,
// forceLogout}).
export function useTokenRefresh(session) {
  const { token, userInfo, profile } = session
  let refreshRun = null

  async function refresh() {
    try {
      const reply = await auth.refreshTokenRequest()
      if (!reply?.token || !reply?.user) return false
      const record = { ...userInfo.value, ...normalizeUser(reply.user, 'code') }
      token.value = reply.token
      userInfo.value = record
      pb.authStore.save(reply.token, null)
      await storeToken(reply.token)
      profile.persistUser()
      try {
        await session.setAuthToken(reply.token, record)
      } catch (e) {
        console.error('[Auth] 刷新后角色校验失败，退回登录页:', e)
        await session.forceLogout('rbac_verification_failed', e)
        return false
      }
      return true
    } catch (e) {
      console.warn('[Auth] Token refresh failed:', e)
      return false
    } finally {
      refreshRun = null
    }
  }

  async function refreshToken() {
    if (refreshRun) return refreshRun
    if (!token.value) return false
    refreshRun = refresh()
    return refreshRun
  }

  return { refreshToken }
}
