// The backup and escrow files of the database sections: names, filters, the suggested place.
export const BACKUP_FILTER = { name: 'QVX 加密备份', extensions: ['qvx_bak'] }
export const ESCROW_FILTER = { name: '密钥托管凭证', extensions: ['escrow_key'] }
export const MIN_PASSWORD = 8
// What a backup leaves out, said wherever one is exported.
export const BACKUP_LEAVES_OUT = '备份只包含数据库中的资料：附件文件（照片、文档等）不在备份中，恢复后不会随备份回来，请另行保存。'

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

// The codes of the export form's problems: the page decides on these, never on the words.
export const EXPORT_PASSWORD_PROBLEMS = { TOO_SHORT: 'too_short', MISMATCH: 'mismatch' }

// The export form's check: {code, message} of the problem, or null when the passwords may be used.
export function exportPasswordProblem(password, confirm) {
  if (!password || password.length < MIN_PASSWORD) return { code: EXPORT_PASSWORD_PROBLEMS.TOO_SHORT, message: '加密密码至少需要 8 位' }
  if (password !== confirm) return { code: EXPORT_PASSWORD_PROBLEMS.MISMATCH, message: '两次输入的密码不一致，请重新确认' }
  return null
}

// The salt status line: [text, tag type].
export function saltStatusTag(status) {
  if (status?.revoked) return ['已吊销', 'danger']
  if (status?.expired) return ['已过期', 'warning']
  if (status?.available) return ['已获取', 'success']
  return ['未获取', 'info']
}

// What reseal_restored_contacts did, as [message, type] for the page. The outcome is the command's
// kind: the counts matter only when it re-sealed.
export function resealResultMessage(report) {
  const resealed = Number(report?.resealed) || 0
  const still = Number(report?.stillUnreadable) || 0
  switch (report?.outcome) {
    case 'no_escrow':
      return ['云端没有本账号的主密钥托管记录，无法恢复读取从另一台电脑恢复的联系方式（托管在每次登录后自动上传；原电脑登录过一次即会上传）。', 'warning']
    case 'rate_limited': {
      const minutes = Math.ceil((Number(report.retryAfterSeconds) || 3600) / 60)
      return [`云端每小时最多允许 3 次密钥恢复，本小时已用完；约 ${minutes} 分钟后本机会自动再试。`, 'warning']
    }
    case 'escrow_is_this_installation':
      return [`云端只托管了本机自己的主密钥，打不开从另一台电脑恢复的 ${still} 项联系方式：那台电脑从未上传过它的主密钥（它联网登录一次即会上传）。`, 'warning']
    default:
      if (resealed === 0 && still === 0) {
        const reindexed = Number(report?.reindexed) || 0
        if (reindexed > 0) return [`联系方式都能读取；已为 ${reindexed} 位客户重建查重索引`, 'success']
        return ['没有需要恢复读取的联系方式', 'info']
      }
      if (still === 0) return [`已恢复读取 ${resealed} 项联系方式，并用本机密钥重新加密`, 'success']
      return [`已恢复读取 ${resealed} 项联系方式；仍有 ${still} 项用托管的主密钥也打不开`, 'warning']
  }
}
