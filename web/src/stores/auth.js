// The session: login token and user record, the login sequence that hands the token to the core
// and opens the account database, the restore of a window's session, token refresh, and the
// user's and the forced logout. Its parts live in session/: where the token is kept
// (tokenKeeping), the device registration and cloud salt (saltHandshake), the account database
// (accountDatabase) and the shown and edited user record (profile); this store joins them and
// keeps one public surface for the page.
import { defineStore, getActivePinia } from 'pinia'
import { computed, ref } from 'vue'
import { ElMessage, ElNotification } from 'element-plus'
import * as commands from '../core/commands.js'
import { getErrorMessage, parseAppError, FAILURE_REASONS } from '../shell/invoke.js'
import { getDeviceIdCached } from '../core/device.js'
import { loadStoredJson, removeStored } from '../utils/storage.js'
import { pb } from '../api/pb.js'
import { bindSession } from '../api/session.js'
import { bindAccountSession } from '../utils/session.js'
import * as auth from '../api/auth.js'
import { getVersion } from '../shell/app.js'
import { logClientError } from '../core/clientLog.js'
import {
  forgetToken, readStoredToken, rememberWindowAccount, storeToken, takeLegacyToken, takeNewInstanceStart, windowAccount,
} from './session/tokenKeeping.js'
import { useSaltHandshake } from './session/saltHandshake.js'
import { useAccountDatabase } from './session/accountDatabase.js'
import { useProfile, USER_KEY } from './session/profile.js'

// The user record of the cloud in the page's form. `variant` "wechat" for QR and invitation
// logins (id from user_id, name from username), "code" for code logins.
export function normalizeUser(raw = {}, variant = 'code') {
  const user = {
    id: variant === 'wechat' ? String(raw.user_id ?? raw.id ?? '') : String(raw.id ?? ''),
    matcherDbId: Number(raw.matcherDbId) || 0,
    nickname: variant === 'wechat' ? raw.username || raw.nickname || '微信用户' : raw.nickname || '用户',
    avatar: raw.avatar || '',
    role: raw.role || 'staff',
    created: raw.created || '',
    parentMatcherDbId: raw.parentMatcherDbId ?? null,
  }
  for (const key of ['phone', 'verified_email', 'wechat_openid']) if (raw[key]) user[key] = raw[key]
  return user
}

export const useAuthStore = defineStore('auth', () => {
  // Taken over by the first restore only: once handed on it must not come back after a logout.
  let legacyToken = takeLegacyToken()

  const token = ref(null)
  const userInfo = ref(loadStoredJson(USER_KEY, null))
  const loginAbort = ref(null)
  const forceLogoutInfo = ref(null)

  const isAuthenticated = computed(() => !!token.value && !!userInfo.value)
  const user = computed(() => userInfo.value)
  const isAdmin = computed(() => ['admin', 'test'].includes(userInfo.value?.role))
  const isStaff = computed(() => userInfo.value?.role === 'staff')
  const matcherDbId = computed(() => Number(userInfo.value?.matcherDbId) || 0)
  const hasWechat = computed(() => !!userInfo.value?.wechat_openid)
  const hasPhone = computed(() => !!userInfo.value?.phone)
  const hasEmail = computed(() => !!userInfo.value?.verified_email)

  const salt = useSaltHandshake({ isAdmin: () => isAdmin.value })
  const db = useAccountDatabase()
  const { dbReady, dbInitializing } = db
  const profile = useProfile({ userInfo, token })

  let initPromise = null
  // Resolves once the route guard can decide (the session's token is known and its database open
  // or opening), which comes before the rest of a restore: the frame and the page are then built
  // while the database opens, instead of after it.
  let navigable = null
  let loggingOut = false
  let forceLogoutRun = null
  let refreshRun = null
  let identityUnsubscribe = null
  let syncBringUp = null

  function setAuthToken(value, record) {
    return commands.setAuthToken({
      token: value,
      claimedRole: record?.role,
      matcherDbId: Number(record?.matcherDbId) || 0,
    })
  }

  // Keys, polling, backfills and the republish, run by the sync store's `ensureSyncReady` that
  // the frame hands over through `setSyncBringUp` (the sync store imports this one). Its failures
  // never touch the session.
  function bringUpSync() {
    if (!syncBringUp) return Promise.resolve()
    return Promise.resolve()
      .then(() => syncBringUp())
      .catch((e) => console.warn('[Auth] 同步通道自举失败（登录不受影响）:', e))
  }
  function setSyncBringUp(run) {
    syncBringUp = run
  }

  // The chain after a login: core identity, database, staff's first pull, salt.
  async function initialiseAfterLogin(value, record) {
    try {
      const [, roleCheck] = await Promise.allSettled([storeToken(value), setAuthToken(value, record), db.ensurePepper()])
      if (roleCheck.status === 'rejected') {
        console.error('[Auth] set_auth_token 校验未通过:', roleCheck.reason)
        dbInitializing.value = false
        loginAbort.value = {
          title: '身份校验未通过',
          detail: `未能确认本账号的权限，请检查网络后重试。若网络正常仍反复出现，请联系管理员确认账号状态。原因：${getErrorMessage(roleCheck.reason)}`,
        }
        await forceLogout('rbac_verification_failed', roleCheck.reason)
        return
      }
      try {
        await db.open(record)
        dbReady.value = true
      } catch (e) {
        dbReady.value = false
        console.error('[Auth] initUserDb 失败（登录仍继续，但 DB 不可用）:', e)
        loginAbort.value = {
          title: '本地数据未就绪',
          detail: `账号已通过验证，但本地数据库没有初始化成功，主界面无法使用。请检查磁盘空间后重试；反复出现请把这条信息发给管理员：${getErrorMessage(e)}`,
        }
      }
      if (dbReady.value && record.role === 'staff') {
        try {
          await db.pullIfEmpty(record)
        } catch (e) {
          console.error('[Auth] 冷启动同步失败，强制退回登录页:', e)
          dbInitializing.value = false
          await forceLogout('cold_boot_sync_failed', e)
          return
        }
      }
      dbInitializing.value = false
      if (dbReady.value) {
        profile.refreshDisplayIdentity()
        profile.refreshProfileSilently()
      }
      await salt.afterLogin(value)
      if (record.matcherDbId > 0) bringUpSync()
    } catch (e) {
      console.error('[Auth] 登录初始化中断:', e)
      if (dbReady.value) {
        ElMessage.error(`部分初始化未完成：${getErrorMessage(e)}`)
        return
      }
      dbInitializing.value = false
      loginAbort.value = loginAbort.value || {
        title: '登录未能完成',
        detail: `账号已通过验证，但初始化过程中断了，主界面无法使用。请重试；反复出现请把这条信息发给管理员：${getErrorMessage(e)}`,
      }
      await forceLogout('rbac_verification_failed', e)
    }
  }

  function completeLogin(value, record) {
    loginAbort.value = null
    if (!(record.matcherDbId > 0)) console.warn('[Auth] matcherDbId 缺失或无效，数据库功能不可用')
    token.value = value
    userInfo.value = record
    rememberWindowAccount(record.id)
    profile.setDisplay(record)
    pb.authStore.save(value, null)
    profile.persistUser()
    dbInitializing.value = true
    initPromise = initialiseAfterLogin(value, record)
    navigable = Promise.resolve()
    getVersion()
      .then((version) => auth.updateMeta({ app_version: version, last_active_at: new Date().toISOString() }))
      .catch((e) => console.info('[Auth] 上报版本与活跃时间失败（下次登录再报）:', e))
    sendQueuedErrorReports()
    return initPromise
  }

  // The error sentinel's queue consumer (`consumeOfflineQueue`), handed over by main.js: the
  // sentinel reads the settings store, which imports this one.
  let queuedReportSender = null
  function setQueuedReportSender(send) {
    queuedReportSender = send
  }

  // Reports the user asked to send while logged out or offline leave with the new session.
  function sendQueuedErrorReports() {
    if (!queuedReportSender) return
    Promise.resolve()
      .then(() => queuedReportSender())
      .then((sent) => {
        if (sent > 0) {
          ElNotification({
            type: 'success',
            title: '反馈已上传',
            message: `您之前报告的 ${sent} 个问题已上传，感谢反馈`,
            duration: 4000,
            position: 'top-right',
          })
        }
      })
      .catch((e) => console.warn('[Auth] 离线错误报告上传失败:', e))
  }

  async function loginWithToken(value, rawUser) {
    try {
      completeLogin(value, normalizeUser(rawUser, 'wechat'))
    } catch (e) {
      console.error('[Auth] Token 登录失败:', e)
      throw new Error(e?.message || 'Token 登录失败')
    }
  }

  async function loginWithVerificationCode(channel, target, code, confirmCreate) {
    let deviceId
    try {
      deviceId = await getDeviceIdCached()
    } catch (e) {
      console.error('[Auth] 无法获取本机设备标识，登录中止', e)
      throw new Error('无法识别本机设备，请重启应用后重试')
    }
    const reply = await auth.verifyCode(channel, target, code, confirmCreate, deviceId)
    if (!reply?.verified) return { status: 'INVALID_CODE' }
    if (reply.status === 'NEW_USER') return { status: 'NEW_USER' }
    if (reply.token && reply.user) {
      const record = normalizeUser(reply.user, 'code')
      completeLogin(reply.token, record)
      return { status: reply.status || 'LOGIN_SUCCESS', user: record }
    }
    return { status: reply.status || 'VERIFIED', user_id: reply.user_id }
  }

  const sendCode = (channel, target, purpose = 'login') => auth.sendVerificationCode(channel, target, purpose)

  async function restore(decided) {
    if (takeNewInstanceStart()) {
      console.info('[Auth] 新实例窗口，跳过 token 恢复，停在登录页')
      loginAbort.value = {
        title: '这是新开的窗口，需要单独登录',
        detail: '为避免与已登录的窗口互相顶掉账号，新窗口不会自动恢复会话。请在此登录你要使用的账号。',
      }
      return
    }
    const ownAccount = windowAccount()
    const stored = userInfo.value
    if (ownAccount && stored && stored.id !== ownAccount) {
      loginAbort.value = {
        title: '本窗口需要重新登录',
        detail: `同一台电脑上开了两个窗口，另一个窗口登录了别的账号。为避免两个窗口互相串号，本窗口不会自动切成那个账号 —— 请在这里重新登录你要使用的账号。（技术信息：本窗口 ${ownAccount}，共享存储 ${stored.id}）`,
      }
      return
    }
    let found = token.value || (await readStoredToken())
    if (!found && legacyToken && stored) {
      found = legacyToken
      await storeToken(found)
    }
    legacyToken = null
    if (!found || !stored) return
    // Opening from here on: the frame waits with its loading layer instead of sending the window
    // back to the login page while the role check runs.
    dbInitializing.value = true
    token.value = found
    pb.authStore.save(found, null)
    rememberWindowAccount(stored.id)
    try {
      await setAuthToken(found, stored)
    } catch (e) {
      console.error('[Auth] 会话恢复时角色校验失败，退回登录页:', e)
      await forceLogout('rbac_verification_failed', e)
      return
    }
    decided()
    const opening = db.open(stored).then(
      () => {
        dbReady.value = true
        dbInitializing.value = false
      },
      async (e) => {
        dbReady.value = false
        dbInitializing.value = false
        if (parseAppError(e).reason === FAILURE_REASONS.INVALID_USER_ID) await forceLogout('session_expired', e)
        else console.error('[Auth] hydrate initUserDb 失败（hydration 仍继续）:', e)
      },
    )
    await Promise.all([opening, db.ensurePepper()])
    if (!token.value) return
    await salt.afterRestore(found)
    profile.refreshProfileSilently()
    profile.refreshDisplayIdentity()
    if (dbReady.value && stored.matcherDbId > 0) bringUpSync()
  }

  // The whole restore (or the login's chain, after a login).
  function hydrateAuth() {
    if (!initPromise) {
      let decided
      navigable = new Promise((resolve) => (decided = resolve))
      initPromise = restore(decided).finally(decided)
    }
    return initPromise
  }

  // What the route guard waits for: the restore's decision, not its end.
  function whenNavigable() {
    const run = hydrateAuth()
    return navigable || run
  }

  async function refreshToken() {
    if (refreshRun) return refreshRun
    if (!token.value) return false
    refreshRun = (async () => {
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
          await setAuthToken(reply.token, record)
        } catch (e) {
          console.error('[Auth] 刷新后角色校验失败，退回登录页:', e)
          await forceLogout('rbac_verification_failed', e)
          return false
        }
        return true
      } catch (e) {
        console.warn('[Auth] Token refresh failed:', e)
        return false
      } finally {
        refreshRun = null
      }
    })()
    return refreshRun
  }

  async function logout() {
    if (loggingOut) return
    loggingOut = true
    try {
      profile.resetCooldown()
      if (matcherDbId.value > 0) await db.close()
      await Promise.allSettled([commands.clearCloudSalt(), commands.invalidateRoleCache()])
      token.value = null
      userInfo.value = null
      profile.setDisplay(null)
      db.reset()
      salt.reset()
      pb.authStore.clear()
      initPromise = null
      navigable = null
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

  // `subscribe` registers a listener for the notification stream's identity events and returns
  // its removal (the notification store's onIdentityEvent): the stream's store imports this one,
  // so this one is handed the subscription instead of importing it.
  async function startIdentityListening(subscribe) {
    if (identityUnsubscribe) identityUnsubscribe()
    identityUnsubscribe = subscribe(() => profile.refreshProfileSilently(true))
  }

  const reinitUserDb = () => db.reopen(userInfo.value)

  bindSession({ refreshToken, forceLogout, windowUserId: () => userInfo.value?.id ?? null })
  // The command module reads the account id through this binding (it imports no store).
  const pinia = getActivePinia()
  bindAccountSession(() => useAuthStore(pinia))

  const { saltStatus, registerDeviceAndFetchSalt, loadSaltFromDisk, whenSaltHandshakeSettled } = salt
  const { coldBootResult } = db
  const {
    displayName, displayAvatar, refreshDisplayIdentity, refreshProfileSilently, updateUserInfo,
    bindPhone, bindEmail, unbindPhone, unbindEmail, bindWechat,
  } = profile

  return {
    token, userInfo, displayName, displayAvatar, saltStatus, dbReady, dbInitializing, coldBootResult,
    loginAbort, forceLogoutInfo,
    isAuthenticated, user, isAdmin, isStaff, matcherDbId, hasWechat, hasPhone, hasEmail,
    hydrateAuth, whenNavigable, loginWithToken, loginWithVerificationCode, sendCode, logout, forceLogout,
    consumeForceLogoutInfo, setQueuedReportSender, refreshToken, reinitUserDb, registerDeviceAndFetchSalt, loadSaltFromDisk,
    whenSaltHandshakeSettled, setSyncBringUp, refreshDisplayIdentity, refreshProfileSilently, startIdentityListening,
    updateUserInfo, bindPhone, bindEmail, unbindPhone, unbindEmail, bindWechat,
  }
})
