// The client form's sections: each field's label (the table of utils/memberFields), key, control and
// hint, in display order.
import {
  BLOOD_TYPE_OPTIONS, CAR_REQUIREMENT_OPTIONS, CHINESE_ZODIAC_OPTIONS, DRINKING_OPTIONS, EDUCATION_OPTIONS,
  HOUSE_REQUIREMENT_OPTIONS, SMOKING_OPTIONS, ZODIAC_OPTIONS,
} from '../../utils/display.js'
import { FIELD_LABELS, RANGE_LABELS } from '../../utils/memberFields.js'
import { FORM_MARITAL_OPTIONS } from '../../utils/memberForm.js'

const HAVE = [{ label: '待确认', value: null }, { label: '有', value: true }, { label: '无', value: false }]
const ACCEPT = [{ label: '待确认', value: null }, { label: '接受', value: true }, { label: '不接受', value: false }]

export const APPEARANCE_SECTION = {
  title: '体貌特征 & 背景',
  fields: [
    { label: FIELD_LABELS.height, key: 'height', type: 'number', min: 140, max: 220 },
    { label: FIELD_LABELS.weight, key: 'weight', type: 'number', min: 30, max: 200 },
    { label: FIELD_LABELS.bloodType, key: 'bloodType', type: 'select', options: BLOOD_TYPE_OPTIONS },
    { label: FIELD_LABELS.ethnicity, key: 'ethnicity', placeholder: '如：汉族' },
    { label: FIELD_LABELS.zodiac, key: 'zodiac', type: 'select', options: ZODIAC_OPTIONS },
    { label: FIELD_LABELS.chineseZodiac, key: 'chineseZodiac', type: 'select', options: CHINESE_ZODIAC_OPTIONS },
    { label: FIELD_LABELS.religion, key: 'religion', placeholder: '如：无、基督教' },
    { label: FIELD_LABELS.sexualOrientation, key: 'sexualOrientation', placeholder: '如：异性恋' },
    { label: FIELD_LABELS.bazi, key: 'bazi', placeholder: '如：甲子年 丙午月...' },
    { label: FIELD_LABELS.healthCondition, key: 'healthCondition', placeholder: '如：健康、有轻微近视' },
    { label: FIELD_LABELS.appearance, key: 'appearance', type: 'textarea', rows: 2, placeholder: 'AI 样貌描述或红娘评价...', full: true },
  ],
}

export const JOB_ASSET_SECTIONS = [
  {
    title: '教育 & 职业',
    fields: [
      { label: FIELD_LABELS.highestEducation, key: 'highestEducation', type: 'select', options: EDUCATION_OPTIONS },
      { label: FIELD_LABELS.occupation, key: 'occupation', placeholder: '如：工程师、教师' },
      { label: FIELD_LABELS.employer, key: 'employer', placeholder: '公司/单位名称' },
      { label: FIELD_LABELS.annualIncome, key: 'annualIncome', type: 'number', min: 0 },
      { label: FIELD_LABELS.isStateEmployee, key: 'isStateEmployee', type: 'tri' },
      { label: FIELD_LABELS.educationHistory, key: 'educationHistory', type: 'textarea', rows: 2, placeholder: '详细学历经历，如：本科-985院校-计算机专业，硕士-清华大学...', full: true },
    ],
  },
  {
    title: '资产状况',
    fields: [
      { label: FIELD_LABELS.hasHouse, key: 'hasHouse', type: 'tri', options: HAVE },
      { label: FIELD_LABELS.houseDetails, key: 'houseDetails', placeholder: '如：上海徐汇2室，市值约800万' },
      { label: FIELD_LABELS.hasCar, key: 'hasCar', type: 'tri', options: HAVE },
      { label: FIELD_LABELS.carDetails, key: 'carDetails', placeholder: '如：奥迪A4L 2023款' },
      { label: FIELD_LABELS.otherAssets, key: 'otherAssets', placeholder: '股票、存款、商铺等' },
      { label: FIELD_LABELS.debts, key: 'debts', placeholder: '房贷、车贷等（无则留空）' },
    ],
  },
  {
    title: '婚恋 & 家庭',
    fields: [
      { label: FIELD_LABELS.maritalStatus, key: 'maritalStatus', type: 'select', options: FORM_MARITAL_OPTIONS },
      { label: FIELD_LABELS.hasChildren, key: 'hasChildren', type: 'tri', options: HAVE },
      { label: FIELD_LABELS.relationshipHistory, key: 'relationshipHistory', placeholder: '简要描述' },
      { label: FIELD_LABELS.childrenDetails, key: 'childrenDetails', placeholder: '如：有一女，8岁，随父/母' },
      { label: FIELD_LABELS.parentsInfo, key: 'parentsInfo', type: 'textarea', rows: 2, placeholder: '父母年龄、健康、退休/在职状况等', full: true },
      { label: FIELD_LABELS.siblingsInfo, key: 'siblingsInfo', placeholder: '如：独生子/有一兄一妹' },
      { label: FIELD_LABELS.otherFamilyInfo, key: 'otherFamilyInfo', type: 'textarea', rows: 2, placeholder: '家族背景、特殊情况等', full: true },
    ],
  },
  {
    title: '生活方式 & 价值观',
    fields: [
      { label: FIELD_LABELS.smoking, key: 'smoking', type: 'select', options: SMOKING_OPTIONS },
      { label: FIELD_LABELS.drinking, key: 'drinking', type: 'select', options: DRINKING_OPTIONS },
      { label: FIELD_LABELS.expectedMarriageTime, key: 'expectedMarriageTime', placeholder: '如：1年内、3年内、不急' },
      { label: FIELD_LABELS.acceptableCities, key: 'acceptableCities', placeholder: '如：上海、杭州' },
      { label: FIELD_LABELS.acceptLongDistance, key: 'acceptLongDistance', type: 'tri', options: ACCEPT },
      { label: FIELD_LABELS.badHabits, key: 'badHabits', placeholder: '如：无、喜欢赌博等' },
      { label: FIELD_LABELS.hobbies, key: 'hobbies', type: 'textarea', rows: 2, placeholder: '如：健身、摄影、旅行', full: true },
      { label: FIELD_LABELS.values, key: 'values', type: 'textarea', rows: 2, placeholder: '世界观、人生观、价值观简述', full: true },
      { label: FIELD_LABELS.selfIntro, key: 'selfIntro', type: 'textarea', rows: 3, placeholder: '用于 AI 第二阶段软性匹配分析...', full: true },
    ],
  },
]

export const MATE_SECTIONS = [
  {
    title: '核心诉求',
    fields: [{ label: FIELD_LABELS.coreRequirements, key: 'coreRequirements', type: 'textarea', rows: 3, placeholder: '一句话描述核心择偶诉求，用于 AI 匹配...', full: true }],
  },
  {
    title: '基础条件要求',
    fields: [
      { label: RANGE_LABELS.mateAge, key: 'mateAge', type: 'range', minKey: 'mateAgeMin', maxKey: 'mateAgeMax', min: 18, max: 80 },
      { label: RANGE_LABELS.mateHeight, key: 'mateHeight', type: 'range', minKey: 'mateHeightMin', maxKey: 'mateHeightMax', min: 140, max: 220 },
      { label: RANGE_LABELS.mateWeight, key: 'mateWeight', type: 'range', minKey: 'mateWeightMin', maxKey: 'mateWeightMax', min: 30, max: 200 },
      { label: FIELD_LABELS.mateEducation, key: 'mateEducation', type: 'select', options: EDUCATION_OPTIONS },
      { label: FIELD_LABELS.mateIncomeMin, key: 'mateIncomeMin', type: 'number', min: 0 },
      { label: FIELD_LABELS.mateMaritalStatus, key: 'mateMaritalStatus', type: 'select', multiple: true, options: FORM_MARITAL_OPTIONS, placeholder: '可多选' },
    ],
  },
  {
    title: '资产 & 特殊条件',
    fields: [
      { label: FIELD_LABELS.mateHousing, key: 'mateHousing', type: 'select', options: HOUSE_REQUIREMENT_OPTIONS },
      { label: FIELD_LABELS.mateCar, key: 'mateCar', type: 'select', options: CAR_REQUIREMENT_OPTIONS },
      { label: FIELD_LABELS.mateIsStateEmployee, key: 'mateIsStateEmployee', type: 'tri' },
      { label: FIELD_LABELS.mateCity, key: 'mateCity', placeholder: '如：上海、北京、不限' },
      { label: FIELD_LABELS.mateReligion, key: 'mateReligion', placeholder: '如：无要求' },
      { label: FIELD_LABELS.mateZodiac, key: 'mateZodiac', placeholder: '如：无要求' },
      { label: FIELD_LABELS.mateAppearance, key: 'mateAppearance', placeholder: '如：身材匀称、五官端正' },
      { label: FIELD_LABELS.mateHealth, key: 'mateHealth', placeholder: '如：身体健康、无遗传病' },
      { label: FIELD_LABELS.mateOtherRequirements, key: 'mateOtherRequirements', type: 'textarea', rows: 3, placeholder: '户籍、性格、生活习惯等额外要求...', full: true },
    ],
  },
]
