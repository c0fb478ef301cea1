// The profile page's input rules.
export const AVATAR_TYPES = ['image/jpeg', 'image/png', 'image/webp']
export const AVATAR_MAX_BYTES = 2 * 1024 * 1024

export function avatarProblem(file) {
  if (!AVATAR_TYPES.includes(file?.type)) return '仅支持 JPEG、PNG、WebP 格式的图片'
  if (file.size > AVATAR_MAX_BYTES) return '图片大小不能超过 2MB'
  return null
}

// The number without blanks and dashes, or null when it is too short to be one.
export function normalisePhone(text) {
  const v = String(text || '').replace(/[\s-]/g, '')
  return v.length >= 11 ? v : null
}

export function normaliseEmail(text) {
  const v = String(text || '').trim().toLowerCase()
  return v.includes('@') ? v : null
}

export function nicknameProblem(name) {
  return name.length < 1 || name.length > 16 ? '昵称长度必须在 1-16 个字符之间' : null
}

// A channel may be unbound only while another remains.
export const canUnbind = (boundCount) => boundCount >= 2
