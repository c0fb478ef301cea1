// The core's bounds of a client record's texts (src/commands/crm/member_bounds), as far as an
// imported record meets them: so that the import's preview can name the rows the core will refuse
// before they are sent. memberBounds.test.js holds these figures and fields to the core's; the words
// are the form's (utils/memberFields), as the core's are.
import { recordFieldLabel } from './memberFields.js'

// Characters (code points) of a name, a contact or a value from a fixed set.
export const MEMBER_SHORT_TEXT_CHARS = 100
// Characters of every other stored text.
export const MEMBER_FREE_TEXT_CHARS = 5000

// The fields bounded by MEMBER_SHORT_TEXT_CHARS; every other one by MEMBER_FREE_TEXT_CHARS.
export const SHORT_TEXT_FIELDS = [
  'name', 'gender', 'birthDate', 'highestEducation', 'education', 'maritalStatus', 'registrationTime',
  'membershipExpireTime', 'status', 'phone', 'wechat', 'qq',
]

// The text fields an import writes, in the order the core looks at them, each with the form's word
// for it, as the core's refusal names it.
const BOUNDED_FIELDS = [
  'name', 'gender', 'birthDate', 'highestEducation', 'education', 'maritalStatus', 'nativePlace', 'currentResidence',
  'occupation', 'employer', 'selfIntro', 'hobbies', 'matchmakerNote', 'phone', 'wechat', 'mateEducation', 'mateCity',
  'coreRequirements', 'mateOtherRequirements',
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
