// The end of a session: the user's logout (the database closed, the core's identity and salt
// cleared, the token forgotten) and the forced logout, which the role check, the first pull, the
// cloud client and the notification stream call and the forced-logout dialog reads back.
import { ref } from 'vue'
import * as commands from '../../core/commands.js'
import { getErrorMessage } from '../../shell/invoke.js'
import { removeStored } from '../../utils/storage.js'
import { pb } from '../../api/pb.js'
import { logClientError } from '../../core/clientLog.js'
import { forgetToken } from './tokenKeeping.js'
import { USER_KEY } from './profile.js'

// `session` is the store's shared state ({token, userInfo, db, salt, profile});
// `forgetInitialisation` drops the login's or restore's run, so the next navigation restores again.
export function useSignOut(session, { forgetInitialisation }) {
  const { token, userInfo, db, salt, profile } = session
  const forceLogoutInfo = ref(null)
  let loggingOut = false
  let forceLogoutRun = null

  async function logout() {
    if (loggingOut) return
    loggingOut = true
    try {
      profile.resetCooldown()
      if (Number(userInfo.value?.matcherDbId) > 0) await db.close()
      await Promise.allSettled([commands.clearCloudSalt(), commands.invalidateRoleCache()])
      token.value = null
      userInfo.value = null
      profile.setDisplay(null)
      db.reset()
      salt.reset()
      pb.authStore.clear()
      forgetInitialisation()
      await forgetToken()
      removeStored(USER_KEY)
    } finally {
      loggingOut = false
    }
  }

  function forceLogout(reason, error) {
    const info = () => ({ reason, error, ownerId: userInfo.value?.id ?? null, token: token.value, ts: Date.now() })
    const record = () =>
      logClientError({
        errorType: `ForceLogout-${reason}`,
        message: (error != null && getErrorMessage(error)) || `强制登出：${reason}`,
        stackTrace: error instanceof Error ? error.stack : error?.stack,
        userId: userInfo.value?.id,
        userRole: userInfo.value?.role,
      }).catch((e) => console.warn('[Auth] 记录强制登出失败:', e))
    if (forceLogoutRun || loggingOut) {
      if (reason === 'rbac_verification_failed') {
        forceLogoutInfo.value = info()
        record()
      }
      if (forceLogoutRun) {
        console.warn(`[Auth] 强制登出（${reason}）—— 登出已在进行中，跳过重复副作用`)
        return forceLogoutRun
      }
      console.warn(`[Auth] 强制登出（${reason}）—— 用户主动登出进行中，忽略`)
      return Promise.resolve()
    }
    forceLogoutInfo.value = info()
    console.warn(`[Auth] 强制登出（${reason}）`)
    record()
    forceLogoutRun = logout().finally(() => {
      forceLogoutRun = null
      window.dispatchEvent(new CustomEvent('auth:force-logout', { detail: { reason } }))
    })
    return forceLogoutRun
  }

  function consumeForceLogoutInfo() {
    const info = forceLogoutInfo.value
    forceLogoutInfo.value = null
    return info
  }

  return { forceLogoutInfo, logout, forceLogout, consumeForceLogoutInfo }
}
