// The session: login token and user record, the login sequence that hands the token to the core
// and opens the account database, the restore of a window's session, token refresh, and the
// user's and the forced logout.
//
// The token is kept in the operating system's credential store through the core, and in memory;
// never in clear in local storage. Tokens that older versions left under "auth_token" or
// "jwt_token" are taken over once and the keys removed.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { ElMessage, ElNotification } from 'element-plus'
import { isInShell, getErrorMessage, parseAppError, failureWithReason, FAILURE_REASONS } from '../utils/invoke.js'
import { getDeviceIdCached } from '../utils/device.js'
import { loadStoredJson, saveStoredJson, removeStored } from '../utils/storage.js'
import { API_BASE } from '../api/base.js'
import { pb } from '../api/pb.js'
import { bindSession } from '../api/session.js'
import * as auth from '../api/auth.js'
import { requestWechatBind } from '../api/wechat.js'
import { getVersion } from '../shell/app.js'
import { logClientError } from '../utils/clientLog.js'
import * as commands from '../core/commands.js'

const USER_KEY = 'auth_user'
const WINDOW_ACCOUNT_KEY = '__corvalen_window_account__'
const NEW_INSTANCE_KEY = '__corvalen_new_instance_consumed__'
// The token of a window that keeps it without the credential store: in the window's session
// storage, which lives as long as the window (a reload keeps it, closing the window drops it) and
// never reaches the shared local storage.
const WINDOW_TOKEN_KEY = '__corvalen_window_token__'
const LEGACY_TOKEN_KEYS = ['auth_token', 'jwt_token']
const PROFILE_COOLDOWN_MS = 60000

// Takes a token that an older version stored in clear and removes the keys.
function takeLegacyToken() {
  let token = null
  for (const key of LEGACY_TOKEN_KEYS) {
    try {
      token = token || localStorage.getItem(key) || null
    } catch {
      // storage unavailable: nothing to take over
    }
    removeStored(key)
  }
  return token
}

function sessionGet(key) {
  try {
    return sessionStorage.getItem(key)
  } catch {
    return null
  }
}

function sessionSet(key, value) {
  try {
    sessionStorage.setItem(key, value)
  } catch {
    // a window without session storage only loses the one-account guard
  }
}

function sessionRemove(key) {
  try {
    sessionStorage.removeItem(key)
  } catch {
    // nothing kept
  }
}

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
  const ownStorage = () => typeof window !== 'undefined' && window.__CORVALEN_OWN_STORAGE__ === true

  const token = ref(null)
  const userInfo = ref(loadStoredJson(USER_KEY, null))
  const displayName = ref(userInfo.value?.nickname || '')
  const displayAvatar = ref(userInfo.value?.avatar || '')
  const saltStatus = ref(null)
  const dbReady = ref(false)
  const dbInitializing = ref(false)
  const coldBootResult = ref(null)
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

  let initPromise = null
  let loggingOut = false
  let forceLogoutRun = null
  let refreshRun = null
  let profileCooldownUntil = 0
  let pendingSaltHandshake = null
  let identityUnsubscribe = null
  let syncBringUp = null

  const persistUser = () => saveStoredJson(USER_KEY, userInfo.value)
  const setDisplay = (record) => {
    displayName.value = record?.nickname || ''
    displayAvatar.value = record?.avatar || ''
  }

  async function storeToken(value) {
    if (!ownStorage()) {
      try {
        await commands.saveSecureCredential({ key: 'auth_token', secret: value })
        return
      } catch (e) {
        console.warn('[Auth] 无法写入系统密钥链，令牌只保留在本窗口', e)
      }
    }
    // A window with its own profile, or a failed credential store: the token stays with this
    // window (memory and its session storage), so that a reload does not log the window out.
    sessionSet(WINDOW_TOKEN_KEY, value)
  }

  function setAuthToken(value, record) {
    return commands.setAuthToken({
      token: value,
      claimedRole: record?.role,
      matcherDbId: Number(record?.matcherDbId) || 0,
    })
  }

  async function openUserDb(id, parentId) {
    if (!id || id <= 0) throw failureWithReason(`无效的用户 ID (${id ?? 'undefined'})，无法初始化数据库`, FAILURE_REASONS.INVALID_USER_ID)
    return commands.initUserDb({ userId: id, parentMatcherDbId: parentId ?? null })
  }

  async function ensurePepper() {
    try {
      if (!(await commands.isPepperInitialized())) await commands.initEncryptionPepper()
    } catch (e) {
      console.error('[Auth] 初始化加密 Pepper 失败:', e)
    }
  }

  async function loadSaltFromDisk() {
    try {
      const status = await commands.loadSaltFromDisk()
      if (status) saltStatus.value = status
    } catch (e) {
      console.warn('[Auth] 从磁盘加载 cloud_salt 失败:', e)
    }
  }

  async function fetchSalt(value) {
    try {
      const reply = await commands.fetchCloudSalt({ apiBaseUrl: API_BASE, authToken: value })
      const current = saltStatus.value
      if (reply?.deviceError === 'device_limit' && !reply.devices?.length && current?.devices?.length) {
        reply.devices = current.devices
        reply.deviceLimitReached = true
      }
      saltStatus.value = reply
      if (!reply?.available) {
        const why = reply?.deviceError || (reply?.expired ? 'expired' : reply?.revoked ? 'revoked' : 'unknown')
        console.warn('[Auth] cloud_salt 不可用:', why)
      }
    } catch (e) {
      console.warn('[Auth] 获取 cloud_salt 失败:', e)
      const devices = saltStatus.value?.devices
      saltStatus.value = { available: false, expired: false, revoked: false, expiresAt: null }
      if (devices?.length) Object.assign(saltStatus.value, { devices, deviceLimitReached: true })
    }
  }

  async function registerDeviceAndFetchSalt(value) {
    // The core takes the cloud address from administrators only; a staff login sends nothing it
    // would refuse.
    if (isAdmin.value) {
      commands.saveSettings({ settings: { proxyBaseUrl: API_BASE } }).catch(() => {})
    }
    try {
      const reply = await commands.registerDevice({ apiBaseUrl: API_BASE, authToken: value, platform: 'desktop' })
      if (reply?.deviceLimitReached) {
        saltStatus.value = {
          available: false,
          expired: false,
          revoked: false,
          expiresAt: null,
          deviceError: 'device_limit',
          deviceLimitReached: true,
          devices: reply.devices,
        }
      }
    } catch (e) {
      console.warn('[Auth] 设备注册失败（可能已注册）:', e)
    }
    await fetchSalt(value)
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

  function whenSaltHandshakeSettled() {
    return (pendingSaltHandshake || Promise.resolve()).catch(() => {})
  }

  async function refreshDisplayIdentity() {
    const record = userInfo.value
    setDisplay(record)
    if (record?.role !== 'staff' || !(record.matcherDbId > 0)) return
    try {
      const row = await commands.getMatchmakerById({ id: record.matcherDbId })
      if (!row || userInfo.value?.id !== record.id) return
      if (row.name && row.name !== `红娘_${record.matcherDbId}`) displayName.value = row.name
      if (row.avatarUrl) displayAvatar.value = row.avatarUrl
    } catch (e) {
      console.warn('[Auth] 读取本地红娘档案失败，沿用云端显示身份:', e)
    }
  }

  async function refreshProfileSilently(force = false) {
    if (!token.value || !userInfo.value) return
    if (!force && Date.now() < profileCooldownUntil) return
    profileCooldownUntil = Date.now() + PROFILE_COOLDOWN_MS
    const asked = userInfo.value.id
    try {
      const profile = await auth.getProfile()
      const record = userInfo.value
      if (!record || record.id !== asked) return
      if (record.matcherDbId > 0) {
        try {
          await commands.applyCloudIdentity({
            matcherDbId: record.matcherDbId,
            name: profile?.nickname || null,
            energyQuota: record.role === 'staff' ? (profile?.energy_quota ?? null) : null,
          })
        } catch (e) {
          console.warn('[Auth] 回写云端红娘身份到本地档案失败:', e)
        }
      }
      const changes = {}
      if (profile?.nickname && profile.nickname !== record.nickname) changes.nickname = profile.nickname
      if (profile?.avatar !== undefined && profile.avatar !== record.avatar) changes.avatar = profile.avatar || ''
      if (Object.keys(changes).length) updateUserInfo(changes)
      if (record.role === 'staff') await refreshDisplayIdentity()
    } catch {
      // a silent refresh stays silent
    }
  }

  function updateUserInfo(changes) {
    if (!userInfo.value) return
    const differs = Object.entries(changes).some(([k, v]) => userInfo.value[k] !== v)
    if (!differs) return
    userInfo.value = { ...userInfo.value, ...changes }
    persistUser()
    if (userInfo.value.role !== 'staff') {
      if ('nickname' in changes) displayName.value = changes.nickname
      if ('avatar' in changes) displayAvatar.value = changes.avatar
    }
  }

  // The chain after a login: core identity, database, staff's first pull, salt.
  async function initialiseAfterLogin(value, record) {
    try {
      const [, roleCheck] = await Promise.allSettled([storeToken(value), setAuthToken(value, record), ensurePepper()])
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
        await openUserDb(record.matcherDbId, record.parentMatcherDbId)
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
        let count = null
        try {
          count = await commands.getMemberCount()
        } catch (e) {
          console.warn('[Auth] 无法统计本地客户数，跳过冷启动同步判定:', e)
        }
        if (count === 0) {
          try {
            coldBootResult.value = await commands.pullAllStaffData({ role: record.role })
          } catch (e) {
            console.error('[Auth] 冷启动同步失败，强制退回登录页:', e)
            dbInitializing.value = false
            await forceLogout('cold_boot_sync_failed', e)
            return
          }
        }
      }
      dbInitializing.value = false
      if (dbReady.value) {
        refreshDisplayIdentity()
        refreshProfileSilently()
      }
      await loadSaltFromDisk()
      if (saltStatus.value?.available) {
        pendingSaltHandshake = registerDeviceAndFetchSalt(value)
      } else {
        await registerDeviceAndFetchSalt(value)
        pendingSaltHandshake = null
      }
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
    sessionSet(WINDOW_ACCOUNT_KEY, record.id)
    setDisplay(record)
    pb.authStore.save(value, null)
    persistUser()
    dbInitializing.value = true
    initPromise = initialiseAfterLogin(value, record)
    getVersion()
      .then((version) => auth.updateMeta({ app_version: version, last_active_at: new Date().toISOString() }))
      .catch(() => {})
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

  async function restore() {
    if (typeof window !== 'undefined' && window.__CORVALEN_NEW_INSTANCE__ && !sessionGet(NEW_INSTANCE_KEY)) {
      sessionSet(NEW_INSTANCE_KEY, '1')
      console.info('[Auth] 新实例窗口，跳过 token 恢复，停在登录页')
      loginAbort.value = {
        title: '这是新开的窗口，需要单独登录',
        detail: '为避免与已登录的窗口互相顶掉账号，新窗口不会自动恢复会话。请在此登录你要使用的账号。',
      }
      return
    }
    const windowAccount = sessionGet(WINDOW_ACCOUNT_KEY)
    const stored = userInfo.value
    if (windowAccount && stored && stored.id !== windowAccount) {
      loginAbort.value = {
        title: '本窗口需要重新登录',
        detail: `同一台电脑上开了两个窗口，另一个窗口登录了别的账号。为避免两个窗口互相串号，本窗口不会自动切成那个账号 —— 请在这里重新登录你要使用的账号。（技术信息：本窗口 ${windowAccount}，共享存储 ${stored.id}）`,
      }
      return
    }
    let found = token.value
    if (!found && !ownStorage() && isInShell()) {
      try {
        const secret = await commands.getSecureCredential({ key: 'auth_token' })
        if (typeof secret === 'string' && secret) found = secret
      } catch {
        // an unreadable credential store counts as no token
      }
    }
    if (!found) found = sessionGet(WINDOW_TOKEN_KEY)
    if (!found && legacyToken && stored) {
      found = legacyToken
      await storeToken(found)
    }
    legacyToken = null
    if (!found || !stored) return
    token.value = found
    pb.authStore.save(found, null)
    sessionSet(WINDOW_ACCOUNT_KEY, stored.id)
    try {
      await setAuthToken(found, stored)
    } catch (e) {
      console.error('[Auth] 会话恢复时角色校验失败，退回登录页:', e)
      await forceLogout('rbac_verification_failed', e)
      return
    }
    dbInitializing.value = true
    const opening = openUserDb(stored.matcherDbId, stored.parentMatcherDbId).then(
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
    await Promise.all([opening, ensurePepper()])
    if (!token.value) return
    await loadSaltFromDisk()
    if (!saltStatus.value?.available) await registerDeviceAndFetchSalt(found)
    refreshProfileSilently()
    refreshDisplayIdentity()
    if (dbReady.value && stored.matcherDbId > 0) bringUpSync()
  }

  function hydrateAuth() {
    if (!initPromise) initPromise = restore()
    return initPromise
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
        persistUser()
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
      profileCooldownUntil = 0
      if (matcherDbId.value > 0) {
        try {
          await commands.closeUserDb()
        } catch (e) {
          console.error('[Auth] 关闭用户数据库失败:', e)
        }
      }
      await Promise.allSettled([commands.clearCloudSalt(), commands.invalidateRoleCache()])
      token.value = null
      userInfo.value = null
      setDisplay(null)
      dbReady.value = false
      dbInitializing.value = false
      coldBootResult.value = null
      saltStatus.value = null
      pb.authStore.clear()
      initPromise = null
      if (!ownStorage()) await commands.saveSecureCredential({ key: 'auth_token', secret: '' }).catch(() => {})
      sessionRemove(WINDOW_TOKEN_KEY)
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
      }).catch(() => {})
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

  async function reinitUserDb() {
    const record = userInfo.value
    const id = record?.matcherDbId
    if (!id || id <= 0) throw failureWithReason(`无效的用户 ID (${id ?? 'undefined'})，无法重新初始化数据库`, FAILURE_REASONS.INVALID_USER_ID)
    dbInitializing.value = true
    try {
      await openUserDb(id, record.parentMatcherDbId)
      dbReady.value = true
      dbInitializing.value = false
      console.info('[Auth] master key 恢复后重新初始化数据库成功')
    } catch (e) {
      dbReady.value = false
      dbInitializing.value = false
      console.error('[Auth] master key 恢复后重新初始化数据库失败:', e)
      throw e
    }
  }

  // `subscribe` registers a listener for the notification stream's identity events and returns
  // its removal (the notification store's onIdentityEvent): the stream's store imports this one,
  // so this one is handed the subscription instead of importing it.
  async function startIdentityListening(subscribe) {
    if (identityUnsubscribe) identityUnsubscribe()
    identityUnsubscribe = subscribe(() => refreshProfileSilently(true))
  }

  async function bindPhone(phone, code) {
    const reply = await auth.bindPhoneRequest(phone, code)
    if (!reply?.success || !reply.user) return null
    updateUserInfo({ phone: reply.user.phone ?? phone })
    return userInfo.value
  }
  async function bindEmail(email, code) {
    const reply = await auth.bindEmailRequest(email, code)
    if (!reply?.success || !reply.user) return null
    updateUserInfo({ verified_email: reply.user.verified_email ?? email })
    return userInfo.value
  }
  async function unbind(kind, field, code, viaWechat) {
    const reply = await auth.confirmUnbind(kind, code, viaWechat)
    if (!reply?.success || !reply.user) return null
    const next = { ...userInfo.value }
    delete next[field]
    userInfo.value = next
    persistUser()
    return next
  }
  const unbindPhone = (code, viaWechat = false) => unbind('phone', 'phone', code, viaWechat)
  const unbindEmail = (code, viaWechat = false) => unbind('email', 'verified_email', code, viaWechat)
  const bindWechat = () => requestWechatBind()

  bindSession({ refreshToken, forceLogout, windowUserId: () => userInfo.value?.id ?? null })

  return {
    token, userInfo, displayName, displayAvatar, saltStatus, dbReady, dbInitializing, coldBootResult,
    loginAbort, forceLogoutInfo,
    isAuthenticated, user, isAdmin, isStaff, matcherDbId, hasWechat, hasPhone, hasEmail,
    hydrateAuth, loginWithToken, loginWithVerificationCode, sendCode, logout, forceLogout,
    consumeForceLogoutInfo, setQueuedReportSender, refreshToken, reinitUserDb, registerDeviceAndFetchSalt, loadSaltFromDisk,
    whenSaltHandshakeSettled, setSyncBringUp, refreshDisplayIdentity, refreshProfileSilently, startIdentityListening,
    updateUserInfo, bindPhone, bindEmail, unbindPhone, unbindEmail, bindWechat,
  }
})
