// The account id a page puts into command arguments. A session without one is no usable login:
// the page ends it and asks for a new login instead of acting for some other account.
import { useAuthStore } from '../stores/auth.js'

export class MissingAccountError extends Error {
  constructor() {
    super('登录信息缺少账号编号，请重新登录')
    this.name = 'MissingAccountError'
  }
}

// The session's account id; without one a MissingAccountError is thrown, and a logged-in session
// (one with a token) is ended (forced logout, "登录已过期"). A call that arrives after the logout
// finds no session to end and only fails.
export function requireAccountId(auth = useAuthStore()) {
  const id = Number(auth.matcherDbId)
  if (Number.isInteger(id) && id > 0) return id
  if (auth.token) {
    console.warn('[session] 会话没有账号编号，按未登录处理')
    Promise.resolve(auth.forceLogout?.('session_expired', new MissingAccountError())).catch(() => {})
  }
  throw new MissingAccountError()
}
