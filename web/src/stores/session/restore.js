// Restoring a window's session when it starts: one account per window, the token found where it
// was kept, the role confirmed by the core, the database opened, the salt and sync brought up.
// Also the one initialisation run of a window (a restore, or the chain after a login) that every
// caller of `hydrateAuth` shares, and what the route guard waits for.
import { parseAppError, FAILURE_REASONS } from '../../shell/invoke.js'
import { pb } from '../../api/pb.js'
import { readStoredToken, rememberWindowAccount, storeToken, takeLegacyToken, takeNewInstanceStart, windowAccount } from './tokenKeeping.js'

// `session` is the store's shared state and steps ({token, userInfo, loginAbort, db, salt, profile,
// setAuthToken, bringUpSync, forceLogout}).
export function useRestore(session) {
  const { token, userInfo, loginAbort, db, salt, profile } = session
  const { dbReady, dbInitializing } = db
  // Taken over by the first restore only: once handed on it must not come back after a logout.
  let legacyToken = takeLegacyToken()
  let initPromise = null
  // Resolves once the route guard can decide (the session's token is known and its database open
  // or opening), which comes before the rest of a restore: the frame and the page are then built
  // while the database opens, instead of after it.
  let navigable = null

  // A restore that stops here: the login page shows why.
  function refuse(title, detail) {
    loginAbort.value = { title, detail }
  }

  async function restore(decided) {
    if (takeNewInstanceStart()) {
      console.info('[Auth] 新实例窗口，跳过 token 恢复，停在登录页')
      refuse(
        '这是新开的窗口，需要单独登录',
        '为避免与已登录的窗口互相顶掉账号，新窗口不会自动恢复会话。请在此登录你要使用的账号。',
      )
      return
    }
    const ownAccount = windowAccount()
    const stored = userInfo.value
    if (ownAccount && stored && stored.id !== ownAccount) {
      refuse(
        '本窗口需要重新登录',
        `同一台电脑上开了两个窗口，另一个窗口登录了别的账号。为避免两个窗口互相串号，本窗口不会自动切成那个账号 —— 请在这里重新登录你要使用的账号。（技术信息：本窗口 ${ownAccount}，共享存储 ${stored.id}）`,
      )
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
      await session.setAuthToken(found, stored)
    } catch (e) {
      console.error('[Auth] 会话恢复时角色校验失败，退回登录页:', e)
      await session.forceLogout('rbac_verification_failed', e)
      return
    }
    decided()
    await Promise.all([openDatabase(stored), db.ensurePepper()])
    if (!token.value) return
    await salt.afterRestore(found)
    profile.refreshProfileSilently()
    profile.refreshDisplayIdentity()
    if (dbReady.value && stored.matcherDbId > 0) session.bringUpSync()
  }

  // A restore goes on without its database, unless the stored account cannot have one.
  function openDatabase(stored) {
    return db.open(stored).then(
      () => {
        dbReady.value = true
        dbInitializing.value = false
      },
      async (e) => {
        dbReady.value = false
        dbInitializing.value = false
        if (parseAppError(e).reason === FAILURE_REASONS.INVALID_USER_ID) await session.forceLogout('session_expired', e)
        else console.error('[Auth] hydrate initUserDb 失败（hydration 仍继续）:', e)
      },
    )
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

  // A login's chain becomes the window's run; the guard may go on at once.
  function beginLogin(run) {
    initPromise = run
    navigable = Promise.resolve()
    return run
  }

  function forget() {
    initPromise = null
    navigable = null
  }

  return { hydrateAuth, whenNavigable, beginLogin, forget }
}
