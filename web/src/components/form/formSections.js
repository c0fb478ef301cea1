// The client form's sections: each field's label (the table of utils/memberFields), key, control and
// hint, in display order.
import {
  BLOOD_TYPE_OPTIONS, CAR_REQUIREMENT_OPTIONS, CHINESE_ZODIAC_OPTIONS, DRINKING_OPTIONS, EDUCATION_OPTIONS,
  HOUSE_REQUIREMENT_OPTIONS, SMOKING_OPTIONS, ZODIAC_OPTIONS,
} from '../../utils/display.js'
import { FIELD_LABELS, RANGE_LABELS } from '../../utils/memberFields.js'
import { FORM_MARITAL_OPTIONS } from '../../utils/memberForm.js'

// A form field named by its key, shown with the form's word for it.
const field = (key, options = {}) => ({ label: FIELD_LABELS[key], key, ...options })
const HAVE = [{ label: '待确认', value: null }, { label: '有', value: true }, { label: '无', value: false }]
const ACCEPT = [{ label: '待确认', value: null }, { label: '接受', value: true }, { label: '不接受', value: false }]

export const APPEARANCE_SECTION = {
  title: '体貌特征 & 背景',
  fields: [
    field('height', { type: 'number', min: 140, max: 220 }),
    field('weight', { type: 'number', min: 30, max: 200 }),
    field('bloodType', { type: 'select', options: BLOOD_TYPE_OPTIONS }),
    field('ethnicity', { placeholder: '如：汉族' }),
    field('zodiac', { type: 'select', options: ZODIAC_OPTIONS }),
    field('chineseZodiac', { type: 'select', options: CHINESE_ZODIAC_OPTIONS }),
    field('religion', { placeholder: '如：无、基督教' }),
    field('sexualOrientation', { placeholder: '如：异性恋' }),
    field('bazi', { placeholder: '如：甲子年 丙午月...' }),
    field('healthCondition', { placeholder: '如：健康、有轻微近视' }),
    field('appearance', { type: 'textarea', rows: 2, placeholder: 'AI 样貌描述或红娘评价...', full: true }),
  ],
}

export const JOB_ASSET_SECTIONS = [
  {
    title: '教育 & 职业',
    fields: [
      field('highestEducation', { type: 'select', options: EDUCATION_OPTIONS }),
      field('occupation', { placeholder: '如：工程师、教师' }),
      field('employer', { placeholder: '公司/单位名称' }),
      field('annualIncome', { type: 'number', min: 0 }),
      field('isStateEmployee', { type: 'tri' }),
      field('educationHistory', { type: 'textarea', rows: 2, placeholder: '详细学历经历，如：本科-985院校-计算机专业，硕士-清华大学...', full: true }),
    ],
  },
  {
    title: '资产状况',
    fields: [
      field('hasHouse', { type: 'tri', options: HAVE }),
      field('houseDetails', { placeholder: '如：上海徐汇2室，市值约800万' }),
      field('hasCar', { type: 'tri', options: HAVE }),
      field('carDetails', { placeholder: '如：奥迪A4L 2023款' }),
      field('otherAssets', { placeholder: '股票、存款、商铺等' }),
      field('debts', { placeholder: '房贷、车贷等（无则留空）' }),
    ],
  },
  {
    title: '婚恋 & 家庭',
    fields: [
      field('maritalStatus', { type: 'select', options: FORM_MARITAL_OPTIONS }),
      field('hasChildren', { type: 'tri', options: HAVE }),
      field('relationshipHistory', { placeholder: '简要描述' }),
      field('childrenDetails', { placeholder: '如：有一女，8岁，随父/母' }),
      field('parentsInfo', { type: 'textarea', rows: 2, placeholder: '父母年龄、健康、退休/在职状况等', full: true }),
      field('siblingsInfo', { placeholder: '如：独生子/有一兄一妹' }),
      field('otherFamilyInfo', { type: 'textarea', rows: 2, placeholder: '家族背景、特殊情况等', full: true }),
    ],
  },
  {
    title: '生活方式 & 价值观',
    fields: [
      field('smoking', { type: 'select', options: SMOKING_OPTIONS }),
      field('drinking', { type: 'select', options: DRINKING_OPTIONS }),
      field('expectedMarriageTime', { placeholder: '如：1年内、3年内、不急' }),
      field('acceptableCities', { placeholder: '如：上海、杭州' }),
      field('acceptLongDistance', { type: 'tri', options: ACCEPT }),
      field('badHabits', { placeholder: '如：无、喜欢赌博等' }),
      field('hobbies', { type: 'textarea', rows: 2, placeholder: '如：健身、摄影、旅行', full: true }),
      field('values', { type: 'textarea', rows: 2, placeholder: '世界观、人生观、价值观简述', full: true }),
      field('selfIntro', { type: 'textarea', rows: 3, placeholder: '用于 AI 第二阶段软性匹配分析...', full: true }),
    ],
  },
]

export const MATE_SECTIONS = [
  {
    title: '核心诉求',
    fields: [field('coreRequirements', { type: 'textarea', rows: 3, placeholder: '一句话描述核心择偶诉求，用于 AI 匹配...', full: true })],
  },
  {
    title: '基础条件要求',
    fields: [
      { label: RANGE_LABELS.mateAge, key: 'mateAge', type: 'range', minKey: 'mateAgeMin', maxKey: 'mateAgeMax', min: 18, max: 80 },
      { label: RANGE_LABELS.mateHeight, key: 'mateHeight', type: 'range', minKey: 'mateHeightMin', maxKey: 'mateHeightMax', min: 140, max: 220 },
      { label: RANGE_LABELS.mateWeight, key: 'mateWeight', type: 'range', minKey: 'mateWeightMin', maxKey: 'mateWeightMax', min: 30, max: 200 },
      field('mateEducation', { type: 'select', options: EDUCATION_OPTIONS }),
      field('mateIncomeMin', { type: 'number', min: 0 }),
      field('mateMaritalStatus', { type: 'select', multiple: true, options: FORM_MARITAL_OPTIONS, placeholder: '可多选' }),
    ],
  },
  {
    title: '资产 & 特殊条件',
    fields: [
      field('mateHousing', { type: 'select', options: HOUSE_REQUIREMENT_OPTIONS }),
      field('mateCar', { type: 'select', options: CAR_REQUIREMENT_OPTIONS }),
      field('mateIsStateEmployee', { type: 'tri' }),
      field('mateCity', { placeholder: '如：上海、北京、不限' }),
      field('mateReligion', { placeholder: '如：无要求' }),
      field('mateZodiac', { placeholder: '如：无要求' }),
      field('mateAppearance', { placeholder: '如：身材匀称、五官端正' }),
      field('mateHealth', { placeholder: '如：身体健康、无遗传病' }),
      field('mateOtherRequirements', { type: 'textarea', rows: 3, placeholder: '户籍、性格、生活习惯等额外要求...', full: true }),
    ],
  },
]
