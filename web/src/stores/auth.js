// The session: login token and user record, the login sequence that hands the token to the core
// and opens the account database, the restore of a window's session, token refresh, and the
// user's and the forced logout. Its parts live in session/: where the token is kept
// (tokenKeeping), the device registration and cloud salt (saltHandshake), the account database
// (accountDatabase), the shown and edited user record (profile), the login (loginFlow), the
// restore and the window's one initialisation run (restore), the token's refresh (tokenRefresh)
// and the logouts (signOut); this store holds the shared state, joins them and keeps one public
// surface for the page.
import { defineStore, getActivePinia } from 'pinia'
import { computed, ref } from 'vue'
import * as commands from '../core/commands.js'
import { loadStoredJson } from '../utils/storage.js'
import { bindSession } from '../api/session.js'
import { bindAccountSession } from '../utils/session.js'
import { useSaltHandshake } from './session/saltHandshake.js'
import { useAccountDatabase } from './session/accountDatabase.js'
import { useProfile, USER_KEY } from './session/profile.js'
import { useLoginFlow } from './session/loginFlow.js'
import { useRestore } from './session/restore.js'
import { useTokenRefresh } from './session/tokenRefresh.js'
import { useSignOut } from './session/signOut.js'

export { normalizeUser } from './session/user.js'

export const useAuthStore = defineStore('auth', () => {
  const token = ref(null)
  const userInfo = ref(loadStoredJson(USER_KEY, null))
  const loginAbort = ref(null)

  const isAuthenticated = computed(() => !!token.value && !!userInfo.value)
  const user = computed(() => userInfo.value)
  const isAdmin = computed(() => ['admin', 'test'].includes(userInfo.value?.role))
  const isStaff = computed(() => userInfo.value?.role === 'staff')
  const matcherDbId = computed(() => Number(userInfo.value?.matcherDbId) || 0)
  const hasWechat = computed(() => !!userInfo.value?.wechat_openid)
  const hasPhone = computed(() => !!userInfo.value?.phone)
  const hasEmail = computed(() => !!userInfo.value?.verified_email)

  let identityUnsubscribe = null
  let syncBringUp = null

  // What the parts share: the state, the salt, database and profile parts, and the steps more than
  // one of them takes.
  const session = {
    token,
    userInfo,
    loginAbort,
    salt: useSaltHandshake({ isAdmin: () => isAdmin.value }),
    db: useAccountDatabase(),
    profile: useProfile({ userInfo, token }),
    setAuthToken(value, record) {
      return commands.setAuthToken({
        token: value,
        claimedRole: record?.role,
        matcherDbId: Number(record?.matcherDbId) || 0,
      })
    },
    // Keys, polling, backfills and the republish, run by the sync store's `ensureSyncReady` that
    // the frame hands over through `setSyncBringUp` (the sync store imports this one). Its
    // failures never touch the session.
    bringUpSync() {
      if (!syncBringUp) return Promise.resolve()
      return Promise.resolve()
        .then(() => syncBringUp())
        .catch((e) => console.warn('[Auth] 同步通道自举失败（登录不受影响）:', e))
    },
    forceLogout: (reason, error) => signOut.forceLogout(reason, error),
  }
  const { salt, db, profile } = session
  const run = useRestore(session)
  const signOut = useSignOut(session, { forgetInitialisation: run.forget })
  const login = useLoginFlow(session, { beginLogin: run.beginLogin })
  const { refreshToken } = useTokenRefresh(session)

  function setSyncBringUp(bringUp) {
    syncBringUp = bringUp
  }

  // `subscribe` registers a listener for the notification stream's identity events and returns
  // its removal (the notification store's onIdentityEvent): the stream's store imports this one,
  // so this one is handed the subscription instead of importing it.
  async function startIdentityListening(subscribe) {
    if (identityUnsubscribe) identityUnsubscribe()
    identityUnsubscribe = subscribe(() => profile.refreshProfileSilently(true))
  }

  const reinitUserDb = () => db.reopen(userInfo.value)

  const { forceLogoutInfo, logout, forceLogout, consumeForceLogoutInfo } = signOut
  bindSession({ refreshToken, forceLogout, windowUserId: () => userInfo.value?.id ?? null })
  // The command module reads the account id through this binding (it imports no store).
  const pinia = getActivePinia()
  bindAccountSession(() => useAuthStore(pinia))

  const { hydrateAuth, whenNavigable } = run
  const { loginWithToken, loginWithVerificationCode, sendCode, setQueuedReportSender } = login
  const { saltStatus, registerDeviceAndFetchSalt, loadSaltFromDisk, whenSaltHandshakeSettled } = salt
  const { dbReady, dbInitializing, coldBootResult } = db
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
