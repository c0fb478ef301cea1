// The core's bounds of a client record's texts (src/commands/crm/member_bounds), as far as an
// imported record meets them: so that the import's preview can name the rows the core will refuse
// before they are sent. memberBounds.test.js holds these figures to the core's; which texts are
// short, and the words, are the one table's (utils/memberFields), as the core's are.
import { FIELD_ALIASES, MEMBER_FIELDS, recordFieldLabel } from './memberFields.js'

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

const charCount = (text) => {
  let n = 0
  for (const _ of text) n++
  return n
}

// The core's refusal of a record, for the first of its texts past its bound in the order of
// BOUNDED_FIELD_LABELS ("姓名过长（最多 100 个字符）"), or '' when every text is within bounds.
export function recordBoundRefusal(record) {
  for (const [field, label] of Object.entries(BOUNDED_FIELD_LABELS)) {
    const value = record?.[field]
    if (typeof value !== 'string') continue
    const max = SHORT_TEXT_FIELDS.includes(field) ? MEMBER_SHORT_TEXT_CHARS : MEMBER_FREE_TEXT_CHARS
    if (charCount(value) > max) return `${label}过长（最多 ${max} 个字符）`
  }
  return ''
}
