// The core's bounds of a client record's texts and the ranges of its numbers
// (src/commands/crm/member_bounds), as far as an imported record meets them: so that the import's
// preview can name the rows the core will refuse before they are sent. memberBounds.test.js and
// memberNumberBounds.test.js hold these figures to the core's; which texts are short, and the
// words, are the one table's (utils/memberFields), as the core's are.
import { FIELD_ALIASES, MEMBER_FIELDS, recordFieldLabel } from './memberFields.js'
import { MEMBER_NUMBER_BOUNDS } from './memberNumberBounds.js'

// Characters (code points) of a name, a contact or a value from a fixed set.
export const MEMBER_SHORT_TEXT_CHARS = 100
// Characters of every other stored text.
export const MEMBER_FREE_TEXT_CHARS = 5000

// The fields bounded by MEMBER_SHORT_TEXT_CHARS (the import's "education" as the highest
// education); every other one by MEMBER_FREE_TEXT_CHARS.
const shortKeys = MEMBER_FIELDS.filter((f) => f.bound === 'short').map((f) => f.key)
export const SHORT_TEXT_FIELDS = [
  ...shortKeys,
  ...Object.keys(FIELD_ALIASES).filter((alias) => shortKeys.includes(FIELD_ALIASES[alias])),
]

// The text fields an import writes, in the order the core looks at them (the columns' texts in the
// table's order, then the extended profile with the contact values last, then the mate
// preferences), each with the form's word for it, as the core's refusal names it.
const BOUNDED_FIELDS = [
  'name', 'gender', 'birthDate', 'nativePlace', 'currentResidence', 'highestEducation', 'education', 'maritalStatus',
  'occupation', 'employer', 'hobbies', 'selfIntro', 'matchmakerNote', 'phone', 'wechat', 'coreRequirements',
  'mateEducation', 'mateCity', 'mateOtherRequirements',
]
export const BOUNDED_FIELD_LABELS = Object.fromEntries(BOUNDED_FIELDS.map((field) => [field, recordFieldLabel(field)]))

// [field, label, max] of each bounded text, and [field, label, min, max] of each number, worked out
// once: the preview asks for every record of a sheet.
const TEXT_BOUNDS = BOUNDED_FIELDS.map((field) => [
  field, BOUNDED_FIELD_LABELS[field], SHORT_TEXT_FIELDS.includes(field) ? MEMBER_SHORT_TEXT_CHARS : MEMBER_FREE_TEXT_CHARS,
])
const NUMBER_BOUNDS = MEMBER_NUMBER_BOUNDS.map(([field, min, max]) => [field, recordFieldLabel(field), min, max])

// Whether `text` holds more than `max` characters (code points): a text of at most `max` UTF-16
// units cannot, so only a longer one is counted.
function longerThan(text, max) {
  if (text.length <= max) return false
  let n = 0
  for (const _ of text) if (++n > max) return true
  return false
}

const NUMBER_RANGES = new Map(MEMBER_NUMBER_BOUNDS.map(([field, min, max]) => [field, [min, max]]))

// Whether a record may be past a bound: it holds a text longer than the shortest bound, or a number
// given that is no whole number within its range. Most records hold neither, and are passed after
// a look at their own few values rather than at every bounded field.
function mayBeRefused(record) {
  for (const key in record) {
    const value = record[key]
    if (typeof value === 'string') {
      if (value.length > MEMBER_SHORT_TEXT_CHARS) return true
    } else if (value !== undefined && value !== null && NUMBER_RANGES.has(key)) {
      const [min, max] = NUMBER_RANGES.get(key)
      if (!Number.isInteger(value) || value < min || value > max) return true
    }
  }
  return false
}

// The core's refusal of a record: for the first of its texts past its bound in the order of
// BOUNDED_FIELD_LABELS ("姓名过长（最多 100 个字符）"), else for the first number given (not null)
// that is no whole number within its range ("身高 (cm)应为 140 到 220 之间的整数"); '' when the
// record is within bounds.
export function recordBoundRefusal(record) {
  if (!record || !mayBeRefused(record)) return ''
  for (const [field, label, max] of TEXT_BOUNDS) {
    const value = record[field]
    if (typeof value === 'string' && longerThan(value, max)) return `${label}过长（最多 ${max} 个字符）`
  }
  for (const [field, label, min, max] of NUMBER_BOUNDS) {
    const value = record[field]
    if (value === undefined || value === null) continue
    if (!Number.isInteger(value) || value < min || value > max) return `${label}应为 ${min} 到 ${max} 之间的整数`
  }
  return ''
}
