// The user record of the cloud in the page's form.

// `variant` "wechat" for QR and invitation logins (id from user_id, name from username), "code"
// for code logins.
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
