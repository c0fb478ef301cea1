// The client record's fields by form key, each with the word the client form shows for it: the one
// table of the form, the save notices, the change log, the import's chips and the bound refusals.
// The core keeps the same words with each field's stored name (src/models/member_fields.cpp), and
// the conflict history names a field by them; memberFields.test.js holds the two tables together.

// The form's ranges: one row for two keys, each end named by the row's word.
export const RANGE_LABELS = { mateAge: '对方年龄范围', mateHeight: '对方身高 (cm)', mateWeight: '对方体重 (kg)' }
const lowest = (range) => `${RANGE_LABELS[range]}（最低）`
const highest = (range) => `${RANGE_LABELS[range]}（最高）`

export const FIELD_LABELS = {
  avatarUrl: '真人照片', name: '姓名', gender: '性别', birthDate: '出生日期', phone: '手机号', wechat: '微信号', qq: 'QQ',
  otherSocialMedia: '其他社交', nativePlace: '籍贯', currentResidence: '现住地',
  height: '身高 (cm)', weight: '体重 (kg)', bloodType: '血型', ethnicity: '民族', zodiac: '星座', chineseZodiac: '属相',
  religion: '宗教信仰', sexualOrientation: '性取向', bazi: '八字', healthCondition: '健康状况', appearance: '样貌描述',
  highestEducation: '最高学历', occupation: '职业', employer: '工作单位', annualIncome: '年收入 (万)', isStateEmployee: '是否在编',
  educationHistory: '学历详述',
  hasHouse: '有无房产', houseDetails: '房产详述', hasCar: '有无车辆', carDetails: '车辆详述', otherAssets: '其他资产', debts: '负债情况',
  maritalStatus: '婚姻状况', hasChildren: '有无子女', relationshipHistory: '感情经历', childrenDetails: '子女情况',
  parentsInfo: '父母情况', siblingsInfo: '兄弟姐妹', otherFamilyInfo: '其他家庭信息',
  smoking: '吸烟情况', drinking: '饮酒情况', expectedMarriageTime: '期望婚期', acceptableCities: '可接受定居城市',
  acceptLongDistance: '接受异地恋', badHabits: '不良嗜好', hobbies: '兴趣爱好', values: '三观描述', selfIntro: '自我介绍',
  coreRequirements: '核心择偶要求',
  mateAgeMin: lowest('mateAge'), mateAgeMax: highest('mateAge'), mateHeightMin: lowest('mateHeight'),
  mateHeightMax: highest('mateHeight'), mateWeightMin: lowest('mateWeight'), mateWeightMax: highest('mateWeight'),
  mateEducation: '对方最低学历', mateIncomeMin: '对方最低收入 (万)', mateMaritalStatus: '接受的婚史',
  mateHousing: '对方房产要求', mateCar: '对方车辆要求', mateIsStateEmployee: '要求对方在编', mateCity: '对方城市要求',
  mateReligion: '对方宗教要求', mateZodiac: '星座偏好', mateAppearance: '对方外貌要求', mateHealth: '对方健康要求',
  mateOtherRequirements: '其他择偶要求',
  registrationTime: '注册日期', membershipExpireTime: '会员到期日', matchmakerNote: '红娘备注',
  certRealName: '实名认证', certPhone: '手机认证', certFace: '人脸认证', certEducation: '学历认证', certMarriage: '婚史认证',
  certHouse: '房产认证', certCar: '车辆认证', certAssets: '资产认证',
  // Kept with the record, not laid out by the form (the client list's status column names it so).
  status: '状态',
}

// The form's word for a key; the key itself for one the table does not list.
export const fieldLabel = (key) => FIELD_LABELS[key] || key

// The same for a key of a record the page hands the core, where "education" (the import's name of
// the highest education) takes the education's word, as the core's refusals name it.
export const recordFieldLabel = (key) => fieldLabel(key === 'education' ? 'highestEducation' : key)
