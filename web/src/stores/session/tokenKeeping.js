// Where the login token is kept between reloads, and which account a window belongs to.
//
// The token is kept in the operating system's credential store through the core, and in memory;
// never in clear in local storage. A window with its own profile, or one whose credential store
// fails, keeps it in the window's session storage, which lives as long as the window (a reload
// keeps it, closing the window drops it) and never reaches the shared local storage. Tokens that
// older versions left under "auth_token" or "jwt_token" are taken over once and the keys removed.
import * as commands from '../../core/commands.js'
import { isInShell } from '../../shell/invoke.js'
import { removeStored } from '../../utils/storage.js'

const CREDENTIAL_KEY = 'auth_token'
const WINDOW_ACCOUNT_KEY = '__corvalen_window_account__'
const NEW_INSTANCE_KEY = '__corvalen_new_instance_consumed__'
const WINDOW_TOKEN_KEY = '__corvalen_window_token__'
const LEGACY_TOKEN_KEYS = ['auth_token', 'jwt_token']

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

// Whether this window keeps its token itself instead of in the credential store.
const ownStorage = () => typeof window !== 'undefined' && window.__CORVALEN_OWN_STORAGE__ === true

// Takes a token that an older version stored in clear and removes the keys.
export function takeLegacyToken() {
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

export async function storeToken(value) {
  if (!ownStorage()) {
    try {
      await commands.saveSecureCredential({ key: CREDENTIAL_KEY, secret: value })
      return
    } catch (e) {
      console.warn('[Auth] 无法写入系统密钥链，令牌只保留在本窗口', e)
    }
  }
  sessionSet(WINDOW_TOKEN_KEY, value)
}

// The kept token: the credential store's first, then the window's; null when neither has one.
export async function readStoredToken() {
  if (!ownStorage() && isInShell()) {
    try {
      const secret = await commands.getSecureCredential({ key: CREDENTIAL_KEY })
      if (typeof secret === 'string' && secret) return secret
    } catch {
      // an unreadable credential store counts as no token
    }
  }
  return sessionGet(WINDOW_TOKEN_KEY) || null
}

// A token left in the credential store by a failed delete is not used again: a restore needs the
// saved user record too, which the logout removes. The failure is only logged.
export async function forgetToken() {
  if (!ownStorage()) {
    await commands
      .saveSecureCredential({ key: CREDENTIAL_KEY, secret: '' })
      .catch((e) => console.warn('[Auth] 退出时未能清除系统密钥链中的令牌（无用户记录，不会被恢复）:', e))
  }
  sessionRemove(WINDOW_TOKEN_KEY)
}

// The account (cloud user id) this window is logged in with, so that a second window with another
// account does not take this one over.
export const windowAccount = () => sessionGet(WINDOW_ACCOUNT_KEY)
export const rememberWindowAccount = (userId) => sessionSet(WINDOW_ACCOUNT_KEY, userId)

// True once for a window opened as a new instance: it stays on the login page instead of
// restoring the session of another window.
export function takeNewInstanceStart() {
  if (typeof window === 'undefined' || !window.__CORVALEN_NEW_INSTANCE__ || sessionGet(NEW_INSTANCE_KEY)) return false
  sessionSet(NEW_INSTANCE_KEY, '1')
  return true
}
