// How values look on every page: status colours, score bands, gender, ages and membership, masks,
// dates and sizes, and the fixed option lists of the client form. Pure functions.

export const EDUCATION_OPTIONS = ['高中', '大专', '本科', '硕士', '博士']
export const BLOOD_TYPE_OPTIONS = ['A', 'B', 'AB', 'O']
export const ZODIAC_OPTIONS = ['白羊座', '金牛座', '双子座', '巨蟹座', '狮子座', '处女座', '天秤座', '天蝎座', '射手座', '摩羯座', '水瓶座', '双鱼座']
export const CHINESE_ZODIAC_OPTIONS = ['鼠', '牛', '虎', '兔', '龙', '蛇', '马', '羊', '猴', '鸡', '狗', '猪']
export const SMOKING_OPTIONS = ['不吸烟', '偶尔', '吸烟']
export const DRINKING_OPTIONS = ['不喝酒', '偶尔', '喝酒']
export const HOUSE_REQUIREMENT_OPTIONS = ['要求有房', '无房可谈', '不要求']
export const CAR_REQUIREMENT_OPTIONS = ['要求有车', '无车可谈', '不要求']
export const GENDER_OPTIONS = [
  { label: '男', value: 'male' },
  { label: '女', value: 'female' },
]

const MEMBER_STATUS_TAGS = { 服务中: 'success', 待审核: 'warning', 已脱单: 'info', 暂停: 'danger', 已过期: 'danger' }
const WORK_ORDER_STATUS_TAGS = { 待双方确认: 'warning', 约见排期中: 'primary', 撮合跟进中: 'info', 成功脱单: 'success', 已终止: 'danger' }
const SERVICE_RECORD_TAGS = { 购买服务: 'success', 续费: 'success', 退费: 'danger', 赠送: 'info' }

export const memberStatusTagType = (s) => MEMBER_STATUS_TAGS[s] || 'info'
export const workOrderStatusTagType = (s) => WORK_ORDER_STATUS_TAGS[s] || 'info'
export const serviceRecordTagType = (s) => SERVICE_RECORD_TAGS[s] || 'info'

export const scoreClass = (n) => (n >= 80 ? 'score-high' : n >= 60 ? 'score-mid' : 'score-low')
export const scoreTagType = (n) => (n >= 80 ? 'success' : n >= 60 ? 'warning' : 'info')
export function scoreLabel(n) {
  if (n >= 90) return '极度推荐'
  if (n >= 80) return '强烈推荐'
  if (n >= 70) return '值得见面'
  if (n >= 60) return '可以考虑'
  return '谨慎评估'
}

export const isMale = (g) => ['male', '男', '男生', '男性'].includes(g)
export function genderLabel(g, withSymbol = true) {
  if (g === undefined || g === null || g === '') return undefined
  if (isMale(g)) return withSymbol ? '♂ 男' : '男'
  return withSymbol ? '♀ 女' : '女'
}
export function genderAvatarStyle(g) {
  const [from, to] = g === 'male' ? ['#3b82f6', '#1d4ed8'] : g === 'female' ? ['#ec4899', '#be185d'] : ['#6366f1', '#8b5cf6']
  return { color: '#fff', background: `linear-gradient(135deg, ${from}, ${to})` }
}

export function boolText(v, labels = ['是', '否']) {
  if (v === true) return labels[0]
  if (v === false) return labels[1]
  return undefined
}
export const hasText = (v) => boolText(v, ['✅ 有', '❌ 无'])

// A date text ("YYYY-MM-DD" or a full time) as a local date; null when it cannot be read.
export function parseLocalDate(text) {
  if (!text) return null
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(String(text).trim())
  const d = m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : new Date(text)
  return Number.isNaN(d.getTime()) ? null : d
}

// The age in full years on the local date of `now`, by the core's one rule (age_in_full_years,
// src/utils/age.hpp; tests/utils/age_cases.json holds the cases both sides pass): the text split
// at every "-", the year an optionally signed whole number, month and day plain digits when both
// are there, one year less while this year's birthday is still to come; null when the text gives
// no age, the year lies before 1900 or the birth date after today.
const U32_MAX = 4294967295
export function calcAge(birthDate, now = new Date()) {
  if (typeof birthDate !== 'string') return null
  const parts = birthDate.split('-')
  if (!/^[+-]?\d+$/.test(parts[0])) return null
  const year = Number(parts[0])
  if (year < 1900) return null
  let age = now.getFullYear() - year
  if (parts.length >= 3) {
    if (!/^\d+$/.test(parts[1]) || !/^\d+$/.test(parts[2])) return null
    const [month, day] = [Number(parts[1]), Number(parts[2])]
    if (month > U32_MAX || day > U32_MAX) return null
    const [m, d] = [now.getMonth() + 1, now.getDate()]
    if (m < month || (m === month && d < day)) age -= 1
  }
  return age < 0 ? null : age
}

function daysLeft(expiry, now) {
  const d = parseLocalDate(expiry)
  return d ? Math.ceil((d.getTime() - now.getTime()) / 86400000) : null
}

export function isMembershipActive(expiry, now = new Date()) {
  const d = parseLocalDate(expiry)
  return !!d && d.getTime() > now.getTime()
}
export function isMembershipExpired(expiry, now = new Date()) {
  const d = parseLocalDate(expiry)
  return !!d && d.getTime() < now.getTime()
}
export function isMembershipExpiringSoon(expiry, now = new Date()) {
  const n = daysLeft(expiry, now)
  return n !== null && n >= 1 && n <= 7
}
export function membershipExpiryText(expiry, now = new Date()) {
  if (!expiry) return '非会员'
  const n = daysLeft(expiry, now)
  const date = datePart(expiry)
  if (n === null) return date
  if (n < 0) return `${date}（已过期）`
  if (n <= 7) return `${date}（${n}天后到期）`
  return date
}

export function clientSummaryText(client, now = new Date()) {
  const age = calcAge(client?.birthDate, now)
  const parts = []
  if (age) parts.push(`${age}岁`)
  if (client?.currentResidence) parts.push(client.currentResidence)
  return parts.length ? parts.join(' · ') : '信息待完善'
}

export function formatDateTime(value) {
  if (!value) return ''
  const d = new Date(value)
  return Number.isNaN(d.getTime()) ? String(value) : d.toLocaleString('zh-CN')
}
export function formatLongDate(value) {
  if (!value) return '无'
  const d = parseLocalDate(value)
  return d ? d.toLocaleDateString('zh-CN', { year: 'numeric', month: 'long', day: 'numeric' }) : String(value)
}
export function datePart(value) {
  if (!value || value === '未知') return '未知'
  return String(value).slice(0, 10)
}

// Today (or `now`) as the local "YYYY-MM-DD", never the UTC date.
export function localDateText(now = new Date()) {
  const p = (n) => String(n).padStart(2, '0')
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`
}
// The local "YYYY-MM" of `now`.
export function localMonthText(now = new Date()) {
  return localDateText(now).slice(0, 7)
}

export function truncateText(text, n) {
  const s = String(text ?? '')
  return s.length <= n ? s : `${s.slice(0, n)}...`
}
export function primaryCity(client) {
  if (client?.currentResidence) return client.currentResidence
  const first = String(client?.acceptableCities ?? '').split(/[,，]/)[0]?.trim()
  return first || ''
}
export function maskPhone(v) {
  const s = String(v ?? '')
  return s.length < 7 ? '***' : `${s.slice(0, 3)}****${s.slice(-4)}`
}
export function maskEmail(v) {
  const s = String(v ?? '')
  const at = s.indexOf('@')
  return at >= 0 ? `${s[0]}***@${s.slice(at + 1)}` : '***'
}
export function formatFileSize(bytes) {
  const n = Number(bytes) || 0
  if (n === 0) return '0 B'
  if (n < 1024) return `${n} B`
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`
  return `${(n / 1024 ** 3).toFixed(1)} GB`
}
export const safeHttpUrl = (url) => (typeof url === 'string' && url.startsWith('http') ? url : '')
export const isPdfName = (name) => /\.pdf$/i.test(String(name ?? ''))
export const isTxtName = (name) => /\.txt$/i.test(String(name ?? ''))
export const isImageName = (name) => /\.(jpe?g|png|gif|webp)$/i.test(String(name ?? ''))

// The text of the confidentiality watermark.
export function watermarkText(name, userId, now = new Date()) {
  const id = String(userId || '0000')
  return `内部机密 - ${name || '未知用户'} - ${id.slice(-4)} - ${localDateText(now)}`
}

const XML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' }

// The watermark's tile (300 × 200, the text turned 30° upwards) as an SVG data URL. The name is
// the user's own, so it is escaped as XML text and the whole image as a URL component.
export function watermarkTileUrl(name, userId, now = new Date()) {
  const text = watermarkText(name, userId, now).replace(/[&<>"']/g, (c) => XML_ESCAPES[c])
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="200">' +
    '<text x="150" y="100" transform="rotate(-30 150 100)" font-family="sans-serif" font-size="14" ' +
    `fill="rgba(0, 0, 0, 0.04)" text-anchor="middle" dominant-baseline="middle">${text}</text></svg>`
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`
}
