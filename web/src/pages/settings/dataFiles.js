// The backup and escrow files of the database sections: names, filters, the suggested place.
export const BACKUP_FILTER = { name: 'QVX 加密备份', extensions: ['qvx_bak'] }
export const ESCROW_FILTER = { name: '密钥托管凭证', extensions: ['escrow_key'] }
export const MIN_PASSWORD = 8

// "qvx_backup_YYYY-MM-DD.qvx_bak" with today's date in UTC.
export function suggestedBackupName(now = new Date()) {
  return `qvx_backup_${now.toISOString().slice(0, 10)}.qvx_bak`
}

// The application data folder of a database path (".../pb_data/matchmaker_1.db" → "..."), where a
// suggested file is placed; empty when the path has no such shape.
export function dataFolderOf(dbPath) {
  const parts = String(dbPath || '').split('/')
  if (parts.length < 3) return ''
  return parts.slice(0, -2).join('/')
}

export function suggestedPath(dbPath, name) {
  const folder = dataFolderOf(dbPath)
  return folder ? `${folder}/${name}` : name
}

// The export form's check: a message to show, or null when the passwords may be used.
export function exportPasswordProblem(password, confirm) {
  if (!password || password.length < MIN_PASSWORD) return '加密密码至少需要 8 位'
  if (password !== confirm) return '两次输入的密码不一致，请重新确认'
  return null
}

// The salt status line: [text, tag type].
export function saltStatusTag(status) {
  if (status?.revoked) return ['已吊销', 'danger']
  if (status?.expired) return ['已过期', 'warning']
  if (status?.available) return ['已获取', 'success']
  return ['未获取', 'info']
}
