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
import { detailLabel } from './memberFields.js'
import { CONTACT_FIELDS as CONTACT_KEYS } from './memberForm.js'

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

// The certifications in the detail page's order, each by its word there ("实名", "学历", ...).
export const CERTIFICATIONS = [
  'certRealName', 'certEducation', 'certMarriage', 'certHouse', 'certCar', 'certAssets', 'certPhone', 'certFace',
].map((key) => ({ key, label: detailLabel(key) }))

const CONTACT_FIELDS = CONTACT_KEYS.map((key) => ({ key, label: detailLabel(key) }))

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
// The row of one field, named by the detail page's word for it.
const fieldRow = (key, value, extra) => row(detailLabel(key), value, extra)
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
      fieldRow('name', m.name),
      fieldRow('gender', genderLabel(m.gender, false)),
      fieldRow('birthDate', m.birthDate),
      fieldRow('height', withUnit(m.height, ' cm')),
      fieldRow('weight', withUnit(m.weight, ' kg')),
      ...CONTACT_FIELDS.map((f) => contactRow(f.label, m[f.key], hasDetail)),
      fieldRow('nativePlace', m.nativePlace),
      fieldRow('currentResidence', m.currentResidence),
      fieldRow('ethnicity', m.ethnicity),
      fieldRow('bloodType', m.bloodType),
      fieldRow('zodiac', m.zodiac),
      fieldRow('chineseZodiac', m.chineseZodiac),
      fieldRow('bazi', m.bazi),
      fieldRow('sexualOrientation', m.sexualOrientation),
      fieldRow('healthCondition', m.healthCondition),
      fieldRow('religion', m.religion),
    ],
    career: [
      fieldRow('highestEducation', m.highestEducation || m.education),
      fieldRow('educationHistory', m.educationHistory, { full: true }),
      fieldRow('occupation', m.occupation),
      fieldRow('employer', m.employer),
      fieldRow('isStateEmployee', openAnswer(boolText(m.isStateEmployee), m.isStateEmployee)),
      fieldRow('annualIncome', m.annualIncome),
    ],
    assets: [
      fieldRow('hasHouse', openAnswer(hasText(m.hasHouse), m.hasHouse)),
      fieldRow('houseDetails', m.houseDetails, { full: true }),
      fieldRow('hasCar', openAnswer(hasText(m.hasCar), m.hasCar)),
      fieldRow('carDetails', m.carDetails),
      fieldRow('otherAssets', m.otherAssets, { full: true }),
      fieldRow('debts', m.debts),
      fieldRow('maritalStatus', m.maritalStatus),
      fieldRow('relationshipHistory', m.relationshipHistory, { full: true }),
      fieldRow('hasChildren', boolText(m.hasChildren, ['有', '无'])),
      fieldRow('childrenDetails', m.childrenDetails),
      fieldRow('parentsInfo', m.parentsInfo, { full: true }),
      fieldRow('siblingsInfo', m.siblingsInfo),
      fieldRow('otherFamilyInfo', m.otherFamilyInfo, { full: true }),
    ],
    lifestyle: hasDetail
      ? [
          fieldRow('selfIntro', m.selfIntro, { full: true }),
          fieldRow('appearance', m.appearance, { full: true }),
          fieldRow('values', m.values, { full: true }),
          fieldRow('hobbies', m.hobbies, { full: true }),
          fieldRow('smoking', m.smoking),
          fieldRow('drinking', m.drinking),
          fieldRow('badHabits', m.badHabits),
          fieldRow('expectedMarriageTime', m.expectedMarriageTime),
          fieldRow('acceptableCities', m.acceptableCities),
          fieldRow('acceptLongDistance', boolText(m.acceptLongDistance)),
        ]
      : [],
    mate:
      mateState === 'fields'
        ? [
            fieldRow('mateAgeMin', rangeText(m.mateAgeMin, m.mateAgeMax, ' 岁')),
            fieldRow('mateHeightMin', rangeText(m.mateHeightMin, m.mateHeightMax, ' cm')),
            fieldRow('mateWeightMin', rangeText(m.mateWeightMin, m.mateWeightMax, ' kg')),
            fieldRow('mateEducation', m.mateEducation),
            fieldRow('mateIncomeMin', m.mateIncomeMin),
            fieldRow('mateHousing', m.mateHousing),
            fieldRow('mateCar', m.mateCar),
            fieldRow('mateIsStateEmployee', boolText(m.mateIsStateEmployee, ['是', '不要求'])),
            fieldRow('mateMaritalStatus', Array.isArray(m.mateMaritalStatus) ? m.mateMaritalStatus.join('、') : m.mateMaritalStatus),
            fieldRow('mateCity', m.mateCity),
            fieldRow('mateAppearance', m.mateAppearance),
            fieldRow('mateHealth', m.mateHealth),
            fieldRow('mateReligion', m.mateReligion),
            fieldRow('mateZodiac', m.mateZodiac),
            fieldRow('coreRequirements', m.coreRequirements, { full: true }),
            fieldRow('mateOtherRequirements', m.mateOtherRequirements, { full: true }),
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
