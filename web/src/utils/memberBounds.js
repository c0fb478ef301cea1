// The core's bounds of a client record's texts (src/commands/crm/member_bounds), as far as an
// imported record meets them: so that the import's preview can name the rows the core will refuse
// before they are sent. memberBounds.test.js holds these figures, fields and words to the core's.

// Characters (code points) of a name, a contact or a value from a fixed set.
export const MEMBER_SHORT_TEXT_CHARS = 100
// Characters of every other stored text.
export const MEMBER_FREE_TEXT_CHARS = 5000

// The fields bounded by MEMBER_SHORT_TEXT_CHARS; every other one by MEMBER_FREE_TEXT_CHARS.
export const SHORT_TEXT_FIELDS = [
  'name', 'gender', 'birthDate', 'highestEducation', 'education', 'maritalStatus', 'registrationTime',
  'membershipExpireTime', 'status', 'phone', 'wechat', 'qq',
]

// The core's word for each text field an import writes, as its refusal names it.
export const BOUNDED_FIELD_LABELS = {
  name: '姓名', gender: '性别', birthDate: '出生日期', highestEducation: '学历', education: '学历',
  maritalStatus: '婚姻状况', nativePlace: '籍贯', currentResidence: '现住地', occupation: '职业', employer: '工作单位',
  selfIntro: '自我介绍', hobbies: '兴趣爱好', matchmakerNote: '红娘备注', phone: '手机号', wechat: '微信号',
  mateEducation: '择偶学历', mateCity: '择偶城市', coreRequirements: '核心择偶要求', mateOtherRequirements: '其他择偶要求',
}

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
