// The client profile form's record: its defaults, how initial data is laid over them, the
// membership quick durations and the form's own choice lists. Pure.
import { localDateText } from './display.js'
import { FIELD_LABELS } from './memberFields.js'
import { readGender } from './gender.js'

export const TEXT_FIELDS = [
  'name', 'phone', 'wechat', 'qq', 'otherSocialMedia', 'nativePlace', 'currentResidence', 'avatarUrl', 'appearance',
  'healthCondition', 'ethnicity', 'bloodType', 'zodiac', 'chineseZodiac', 'religion', 'sexualOrientation', 'bazi',
  'highestEducation', 'educationHistory', 'occupation', 'employer', 'houseDetails', 'carDetails', 'otherAssets', 'debts',
  'maritalStatus', 'relationshipHistory', 'childrenDetails', 'parentsInfo', 'siblingsInfo', 'otherFamilyInfo', 'selfIntro',
  'values', 'hobbies', 'smoking', 'drinking', 'badHabits', 'expectedMarriageTime', 'acceptableCities', 'mateEducation',
  'mateHousing', 'mateCar', 'mateAppearance', 'mateHealth', 'mateReligion', 'mateZodiac', 'mateCity', 'coreRequirements',
  'mateOtherRequirements', 'matchmakerNote',
]
export const NUMBER_FIELDS = [
  'height', 'weight', 'annualIncome', 'mateAgeMin', 'mateAgeMax', 'mateHeightMin', 'mateHeightMax', 'mateWeightMin',
  'mateWeightMax', 'mateIncomeMin',
]
export const TRI_STATE_FIELDS = ['isStateEmployee', 'hasHouse', 'hasCar', 'hasChildren', 'acceptLongDistance', 'mateIsStateEmployee']
export const CERT_FIELDS = ['certRealName', 'certPhone', 'certFace', 'certEducation', 'certMarriage', 'certHouse', 'certCar', 'certAssets']
export const CERT_LABELS = Object.fromEntries(CERT_FIELDS.map((k) => [k, FIELD_LABELS[k]]))
export const CONTACT_FIELDS = ['phone', 'wechat', 'qq', 'otherSocialMedia']

export const FORM_MARITAL_OPTIONS = ['未婚', '离异', '丧偶', '无情感经历']
export const QUICK_DURATIONS = [
  { label: '1个月', days: 30 },
  { label: '3个月', days: 90 },
  { label: '6个月', days: 180 },
  { label: '1年', days: 365 },
  { label: '自定义', days: 0 },
]

// A new record: every field at its default; the registration date is today on the local calendar.
export function defaultMemberRecord(now = new Date()) {
  const record = {}
  for (const k of TEXT_FIELDS) record[k] = ''
  for (const k of NUMBER_FIELDS) record[k] = undefined
  for (const k of TRI_STATE_FIELDS) record[k] = null
  for (const k of CERT_FIELDS) record[k] = false
  record.gender = null
  record.birthDate = undefined
  record.membershipExpireTime = undefined
  record.registrationTime = localDateText(now)
  record.mateMaritalStatus = []
  record.folderIds = []
  return record
}

const isEmptyObject = (o) => !o || typeof o !== 'object' || Object.keys(o).length === 0

// The record at creation: the defaults with every key of the initial data laid over them.
export function initialMemberRecord(initial, now = new Date()) {
  const record = defaultMemberRecord(now)
  if (isEmptyObject(initial)) return record
  const copy = { ...initial }
  if (copy.birthYear && !copy.birthDate) copy.birthDate = `${copy.birthYear}-01-01`
  if (copy.education && !copy.highestEducation) copy.highestEducation = copy.education
  return Object.assign(record, copy)
}

// The keys a later initial object lays over the current record, after its texts are normalised.
export function laterInitialPatch(next, now = new Date()) {
  if (isEmptyObject(next)) return {}
  const copy = { ...next }
  if (typeof copy.gender === 'string') copy.gender = readGender(copy.gender) ?? copy.gender
  if (copy.age !== undefined && copy.age !== null && !copy.birthDate) copy.birthDate = `${now.getFullYear() - Number(copy.age)}-01-01`
  if (typeof copy.hasChildren === 'string') copy.hasChildren = copy.hasChildren === '是' || copy.hasChildren === 'true'
  return copy
}

// The expiry date N days from now, as the local calendar date of that moment.
export function expiryAfterDays(days, now = new Date()) {
  return localDateText(new Date(now.getTime() + days * 86400000))
}

// The quick duration matching a picked date: the preset whose day count equals the whole days
// from now, else 0 ("自定义"); null when the date is cleared.
export function quickDurationForDate(date, now = new Date()) {
  if (!date) return null
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date)
  const target = m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : new Date(date)
  const days = Math.round((target.getTime() - now.getTime()) / 86400000)
  const preset = QUICK_DURATIONS.find((d) => d.days > 0 && d.days === days)
  return preset ? preset.days : 0
}

// A birth date later than today minus 18 years cannot be picked.
export function isBirthDateDisabled(date, now = new Date()) {
  const limit = new Date(now.getFullYear() - 18, now.getMonth(), now.getDate())
  return date.getTime() > limit.getTime()
}

// The record the form hands back: a shallow copy.
export const formRecordCopy = (record) => ({ ...record })

// The first reason the record cannot be saved, as {field, message, duration?}, or null. A reported
// duplicate contact blocks everything until a contact field is edited.
export function saveProblem(record, hasDuplicateError = false) {
  if (hasDuplicateError) return { field: null, message: '存在重复联系方式，请修正后再保存', duration: 4000, type: 'error' }
  if (!String(record.name ?? '').trim()) return { field: 'name', message: '请填写姓名', type: 'warning' }
  if (!record.birthDate) return { field: 'birthDate', message: '请选择出生日期', type: 'warning' }
  return null
}

// A place text with the names picked from the province/city list added to its trimmed end.
export function appendPlaceNames(text, names) {
  return `${String(text ?? '').trim()}${(names ?? []).join('')}`
}
