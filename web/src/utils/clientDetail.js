// What the client detail page derives from a client record: the rows of its sections and which of
// them can be shown yet, the membership and service-record rules of the record dialog, the repair
// message and the poster's texts. Pure functions.
import { UNREADABLE_TEXT, isUnreadable } from '../constants/client.js'
import {
  boolText,
  calcAge,
  genderLabel,
  hasText,
  isMembershipExpired,
  isMembershipExpiringSoon,
  localDateText,
  truncateText,
} from './display.js'

// The colour of each status in the status menu and the status-change table.
export const MEMBER_STATUS_COLORS = {
  服务中: '#67c23a',
  待审核: '#e6a23c',
  已脱单: '#909399',
  暂停: '#f56c6c',
  已过期: '#f56c6c',
}

export const SERVICE_PACKAGE_PRESETS = [
  { name: '月度会员', days: 30 },
  { name: '季度会员', days: 90 },
  { name: '年度会员', days: 365 },
]

export const SERVICE_RECORD_TYPES = ['购买服务', '续费', '退费', '赠送']

export const CERTIFICATIONS = [
  { key: 'certRealName', label: '实名' },
  { key: 'certEducation', label: '学历' },
  { key: 'certMarriage', label: '婚史' },
  { key: 'certHouse', label: '房产' },
  { key: 'certCar', label: '车辆' },
  { key: 'certAssets', label: '资产' },
  { key: 'certPhone', label: '手机' },
  { key: 'certFace', label: '人脸' },
]

const CONTACT_FIELDS = [
  { key: 'phone', label: '手机' },
  { key: 'wechat', label: '微信' },
  { key: 'qq', label: 'QQ' },
  { key: 'otherSocialMedia', label: '其他社交' },
]

const isSet = (v) => v !== undefined && v !== null && v !== ''

export function memberAgeText(member, now = new Date()) {
  if (isSet(member?.age)) return String(member.age)
  const age = calcAge(member?.birthDate, now)
  return age === null ? '—' : String(age)
}

// "20 — 30 岁", "不限 — 180 cm"; undefined when neither bound is set.
export function rangeText(min, max, unit) {
  if (!isSet(min) && !isSet(max)) return undefined
  return `${isSet(min) ? min : '不限'} — ${isSet(max) ? max : '不限'}${unit}`
}

const MATE_FIELDS = [
  'mateAgeMin',
  'mateAgeMax',
  'mateHeightMin',
  'mateHeightMax',
  'mateWeightMin',
  'mateWeightMax',
  'mateEducation',
  'mateIncomeMin',
  'mateHousing',
  'mateCar',
  'mateCity',
  'mateAppearance',
  'mateHealth',
  'mateReligion',
  'mateZodiac',
  'coreRequirements',
  'mateOtherRequirements',
]

export function hasMateCriteria(member) {
  if (!member) return false
  if (MATE_FIELDS.some((k) => isSet(member[k]))) return true
  if (member.mateIsStateEmployee !== undefined && member.mateIsStateEmployee !== null) return true
  const marital = member.mateMaritalStatus
  return Array.isArray(marital) ? marital.length > 0 : isSet(marital)
}

export function assignedMatchmakerText(matchmakerName, matchmakerId) {
  if (matchmakerName) return matchmakerName
  return matchmakerId ? `红娘 #${matchmakerId}` : '未指派'
}

export function unreadableFieldLabels(member) {
  return CONTACT_FIELDS.filter((f) => isUnreadable(member?.[f.key])).map((f) => f.label)
}

// 'danger' once the expiry has passed, 'warning' 1 to 7 days before it, else ''.
export function expiryTone(expiry, now = new Date()) {
  if (isMembershipExpired(expiry, now)) return 'danger'
  if (isMembershipExpiringSoon(expiry, now)) return 'warning'
  return ''
}

// The date text `days` after the "YYYY-MM-DD" text `date`, in the calendar (no time zone shift).
export function addDaysText(date, days) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(date ?? ''))
  if (!m) return null
  return localDateText(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + days))
}

// The expiry the record dialog proposes, or null when it proposes none (no preset, no date). A
// renewal extends a membership still running from its end; everything else counts from the date.
export function proposeExpiry({ recordType, packageName, recordDate, currentExpiry, today = localDateText() }) {
  const preset = SERVICE_PACKAGE_PRESETS.find((p) => p.name === packageName)
  if (!preset || !recordDate) return null
  const running = String(currentExpiry ?? '').slice(0, 10)
  const base = recordType === '续费' && /^\d{4}-\d{2}-\d{2}$/.test(running) && running > today ? running : recordDate
  return addDaysText(base, preset.days)
}

export function defaultServiceRecordForm(today = localDateText()) {
  return { recordType: '购买服务', packageName: '', amount: null, recordDate: today, expiryDate: '', notes: '' }
}

// The arguments of add_service_record for the dialog's form.
export function serviceRecordArgs(clientId, form) {
  const amount = form.amount === '' || form.amount === null || form.amount === undefined ? null : Number(form.amount)
  const notes = String(form.notes ?? '').trim()
  return {
    clientId,
    recordType: form.recordType,
    packageName: String(form.packageName ?? '').trim(),
    amount,
    recordDate: form.recordDate,
    expiryDate: form.recordType === '退费' || !form.expiryDate ? null : form.expiryDate,
    notes: notes || null,
  }
}

const countOf = (v) => (Array.isArray(v) ? v.length : Number(v) || 0)

export function repairResultMessage(report) {
  const r = countOf(report?.readable)
  const u = countOf(report?.stillUnreadable)
  const skipped = Array.isArray(report?.skipped) ? report.skipped : []
  if (u === 0 && r > 0) return `已恢复 ${r} 项联系方式`
  if (r > 0 && u > 0) return `恢复了 ${r} 项，仍有 ${u} 项在本机读不出来（这些字段是在别的设备上写入的，本机修不了）`
  if (u === 0 && r === 0 && skipped.length === 0) return '没有需要修复的联系方式'
  if (skipped.some((s) => s?.retryable)) return '安全凭证未就绪，暂时无法修复；联网后重试即可（这不是数据损坏）'
  return '这些字段在本机读不出来，且不是标签对不上的问题 —— 请在录入它的设备上查看，或重新录入'
}

const row = (label, value, extra = {}) => ({ label, value, full: false, shimmer: false, ...extra })
// One of the three answers every record keeps (house, car, state employee): null is an answer
// still open, shown as the form shows it; a record that does not carry the key shows nothing.
const openAnswer = (text, v) => (v === null ? '待确认' : text)
const withUnit = (v, unit) => (isSet(v) ? `${v}${unit}` : undefined)

function contactRow(label, value, hasDetail) {
  if (!hasDetail) return row(label, undefined, { shimmer: true })
  return row(label, isUnreadable(value) ? UNREADABLE_TEXT : value)
}

// What the page can show of a record: the rows of each section, whether the sections that need
// the full record show placeholders, and the banners. A summary (a list row, or the record of
// another matchmaker's client that the core refused) keeps the contact rows, the lifestyle and
// the mate criteria behind placeholders; a masked client gets the privacy banner.
export function detailView(member, hasDetail) {
  const m = member || {}
  const mateState = !hasDetail ? 'placeholder' : hasMateCriteria(m) ? 'fields' : 'empty'
  return {
    maskedBanner: !!m.isMasked,
    unreadableLabels: hasDetail ? unreadableFieldLabels(m) : [],
    lifestyleState: hasDetail ? 'fields' : 'placeholder',
    mateState,
    basic: [
      row('姓名', m.name),
      row('性别', genderLabel(m.gender, false)),
      row('出生日期', m.birthDate),
      row('身高', withUnit(m.height, ' cm')),
      row('体重', withUnit(m.weight, ' kg')),
      ...CONTACT_FIELDS.map((f) => contactRow(f.label, m[f.key], hasDetail)),
      row('籍贯', m.nativePlace),
      row('现住地', m.currentResidence),
      row('民族', m.ethnicity),
      row('血型', m.bloodType),
      row('星座', m.zodiac),
      row('属相', m.chineseZodiac),
      row('八字', m.bazi),
      row('性取向', m.sexualOrientation),
      row('健康状况', m.healthCondition),
      row('宗教信仰', m.religion),
    ],
    career: [
      row('最高学历', m.highestEducation || m.education),
      row('学历详情', m.educationHistory, { full: true }),
      row('职业', m.occupation),
      row('工作单位', m.employer),
      row('是否在编', openAnswer(boolText(m.isStateEmployee), m.isStateEmployee)),
      row('年收入（万）', m.annualIncome),
    ],
    assets: [
      row('有房', openAnswer(hasText(m.hasHouse), m.hasHouse)),
      row('房产详情', m.houseDetails, { full: true }),
      row('有车', openAnswer(hasText(m.hasCar), m.hasCar)),
      row('车辆详情', m.carDetails),
      row('其他资产', m.otherAssets, { full: true }),
      row('负债情况', m.debts),
      row('婚姻状况', m.maritalStatus),
      row('感情经历', m.relationshipHistory, { full: true }),
      row('有子女', boolText(m.hasChildren, ['有', '无'])),
      row('子女情况', m.childrenDetails),
      row('父母情况', m.parentsInfo, { full: true }),
      row('兄弟姐妹', m.siblingsInfo),
      row('其他家庭', m.otherFamilyInfo, { full: true }),
    ],
    lifestyle: hasDetail
      ? [
          row('自我介绍', m.selfIntro, { full: true }),
          row('AI 样貌描述', m.appearance, { full: true }),
          row('三观', m.values, { full: true }),
          row('兴趣爱好', m.hobbies, { full: true }),
          row('吸烟', m.smoking),
          row('饮酒', m.drinking),
          row('不良习惯', m.badHabits),
          row('期望结婚时间', m.expectedMarriageTime),
          row('可接受城市', m.acceptableCities),
          row('接受异地', boolText(m.acceptLongDistance)),
        ]
      : [],
    mate:
      mateState === 'fields'
        ? [
            row('年龄范围', rangeText(m.mateAgeMin, m.mateAgeMax, ' 岁')),
            row('身高范围', rangeText(m.mateHeightMin, m.mateHeightMax, ' cm')),
            row('体重范围', rangeText(m.mateWeightMin, m.mateWeightMax, ' kg')),
            row('学历要求', m.mateEducation),
            row('收入要求（万）', m.mateIncomeMin),
            row('房产要求', m.mateHousing),
            row('车辆要求', m.mateCar),
            row('要求在编', boolText(m.mateIsStateEmployee, ['是', '不要求'])),
            row('婚史要求', Array.isArray(m.mateMaritalStatus) ? m.mateMaritalStatus.join('、') : m.mateMaritalStatus),
            row('城市要求', m.mateCity),
            row('外貌要求', m.mateAppearance),
            row('健康要求', m.mateHealth),
            row('宗教要求', m.mateReligion),
            row('星座要求', m.mateZodiac),
            row('核心要求', m.coreRequirements, { full: true }),
            row('其他要求', m.mateOtherRequirements, { full: true }),
          ]
        : [],
  }
}

// The header's round tags: gender with its symbol, age, height, city, state employee.
export function headerTags(member, cityLabel, now = new Date()) {
  const tags = []
  const gender = genderLabel(member?.gender, true)
  if (gender) tags.push({ text: gender })
  const age = memberAgeText(member, now)
  if (age !== '—') tags.push({ text: `${age} 岁` })
  if (isSet(member?.height)) tags.push({ text: `${member.height} cm` })
  if (cityLabel) tags.push({ text: `📍 ${cityLabel}` })
  if (member?.isStateEmployee) tags.push({ text: '🏛️ 在编', type: 'success' })
  return tags
}

export const posterNumber = (id) => `No.${String(id ?? '').padStart(4, '0')}`

export const posterFileName = (name, nowMs = Date.now()) => `相亲名片_${name || 'member'}_${nowMs}.png`

export function posterQuote(member) {
  const text = [member?.appearance, member?.values, member?.selfIntro].find((v) => isSet(v) && String(v).trim())
  return text ? truncateText(text, 80) : ''
}

// The poster's badges. A house or car answer still open (待确认) gets no badge: "暂无房" would
// tell the reader the client has none.
export function posterBadges(member) {
  const m = member || {}
  const badges = []
  if (typeof m.hasHouse === 'boolean') badges.push({ text: `🏠 ${m.hasHouse ? '有房' : '暂无房'}`, gold: m.hasHouse })
  if (typeof m.hasCar === 'boolean') badges.push({ text: `🚗 ${m.hasCar ? '有车' : '暂无车'}`, gold: m.hasCar })
  if (m.isStateEmployee === true) badges.push({ text: '🏛️ 在编', gold: true })
  if (m.membershipExpireTime) badges.push({ text: '⭐ VIP', gold: true })
  return badges
}

export function posterHasMate(member) {
  return ['mateAgeMin', 'mateAgeMax', 'mateHeightMin', 'mateEducation', 'mateCity', 'coreRequirements'].some((k) => isSet(member?.[k]))
}

export function posterAgeRange(member) {
  const min = isSet(member?.mateAgeMin) ? member.mateAgeMin : '不限'
  return isSet(member?.mateAgeMax) ? `${min} — ${member.mateAgeMax} 岁` : String(min)
}
