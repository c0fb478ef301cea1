// The account id a page puts into command arguments. A session without one is no usable login:
// the page ends it and asks for a new login instead of acting for some other account.
//
// This module imports no store: the session store binds itself here when it is created
// (`bindAccountSession`), so that the command module below every store can read the account id
// without reaching up into the stores that import it.

export class MissingAccountError extends Error {
  constructor() {
    super('登录信息缺少账号编号，请重新登录')
    this.name = 'MissingAccountError'
  }
}

// {matcherDbId, token, forceLogout} of the current session, as the session store binds it; null
// before the store exists, which counts as logged out.
let boundSession = () => null

export function bindAccountSession(getSession) {
  boundSession = getSession
}

// The session's account id; without one a MissingAccountError is thrown, and a logged-in session
// (one with a token) is ended (forced logout, "登录已过期"). A call that arrives after the logout
// finds no session to end and only fails.
export function requireAccountId(auth = boundSession()) {
  const id = Number(auth?.matcherDbId)
  if (Number.isInteger(id) && id > 0) return id
  if (auth?.token) {
    console.warn('[session] 会话没有账号编号，按未登录处理')
    Promise.resolve(auth.forceLogout?.('session_expired', new MissingAccountError())).catch((e) =>
      console.warn('[session] 结束没有账号编号的会话失败:', e),
    )
  }
  throw new MissingAccountError()
}
