// The rules of the route guard, apart from the router so they can be read (and tested) alone.
// The first rule that applies decides.

export const DB_NOT_READY_ABORT = {
  title: '本地数据未就绪',
  detail:
    '账号已通过验证，但本地数据库没有初始化成功（常见原因：主密钥未恢复、磁盘空间不足）。请重试；反复出现请联系管理员并提供这条信息。',
}

// `session`: {token, dbReady, dbInitializing, loginAbort}. Returns {redirect} (a path, or null to
// proceed) and, when the login page must explain itself, {loginAbort}.
export function decideNavigation(to, session) {
  const isPublic = !!to.meta?.public
  const dbUsable = session.dbReady || session.dbInitializing
  if (session.token && !dbUsable && !isPublic) {
    return { redirect: '/login', loginAbort: session.loginAbort ? null : DB_NOT_READY_ABORT }
  }
  if (isPublic && session.token && dbUsable) return { redirect: '/crm' }
  if (!isPublic && !session.token) return { redirect: '/login' }
  return { redirect: null }
}
