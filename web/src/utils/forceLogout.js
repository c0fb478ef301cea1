// Titles and bodies of the forced-logout dialog, and the diagnostic text of its error.
const TEXTS = {
  new_login: ['账号已在其他设备登录', '当前会话已退出，请重新登录'],
  admin_kick: ['账号已被停用', '你的云端账号已被停用，数据同步与在线功能已停止。如需帮助，请联系你的管理员或平台客服。'],
  session_expired: ['登录已过期', '请重新登录以继续使用'],
  cold_boot_sync_failed: ['数据同步未完成', '首次登录需要从云端下载您的客户数据，本次下载未完成。请检查网络后重新登录，数据仍在云端。'],
  db_reset: ['本地数据已重置', '请重新登录以继续使用'],
  rbac_verification_failed: [
    '身份校验未通过',
    '本次登录未能确认您的账号权限，请在联网状态下重新登录。若网络正常仍反复出现，请联系管理员确认账号状态。',
  ],
}
TEXTS.account_disabled = TEXTS.admin_kick

export function forceLogoutTexts(reason) {
  const [title, body] = TEXTS[reason] || ['已退出登录', '请重新登录以继续使用']
  return { title, body }
}

const two = (n) => String(n).padStart(2, '0')

// {message, stack, diagnostic} of a forced logout's error.
export function forceLogoutDetails(info, fallbackText, version) {
  const e = info.error
  const message =
    (typeof e === 'string' ? e : e?.message) || (e && typeof e === 'object' ? JSON.stringify(e) : '') || fallbackText
  const d = new Date(info.ts || Date.now())
  const when = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`
  return {
    message,
    stack: typeof e === 'object' && e?.stack ? e.stack : '',
    diagnostic: `ForceLogout-${info.reason} · ${when} · v${version || 'unknown'}`,
  }
}
