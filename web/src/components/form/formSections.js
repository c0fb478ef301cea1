// The client form's sections: each field's label, key, control and hint, in display order.
import {
  BLOOD_TYPE_OPTIONS, CAR_REQUIREMENT_OPTIONS, CHINESE_ZODIAC_OPTIONS, DRINKING_OPTIONS, EDUCATION_OPTIONS,
  HOUSE_REQUIREMENT_OPTIONS, SMOKING_OPTIONS, ZODIAC_OPTIONS,
} from '../../utils/display.js'
import { FORM_MARITAL_OPTIONS } from '../../utils/memberForm.js'

const HAVE = [{ label: '待确认', value: null }, { label: '有', value: true }, { label: '无', value: false }]
const ACCEPT = [{ label: '待确认', value: null }, { label: '接受', value: true }, { label: '不接受', value: false }]

export const APPEARANCE_SECTION = {
  title: '体貌特征 & 背景',
  fields: [
    { label: '身高 (cm)', key: 'height', type: 'number', min: 140, max: 220 },
    { label: '体重 (kg)', key: 'weight', type: 'number', min: 30, max: 200 },
    { label: '血型', key: 'bloodType', type: 'select', options: BLOOD_TYPE_OPTIONS },
    { label: '民族', key: 'ethnicity', placeholder: '如：汉族' },
    { label: '星座', key: 'zodiac', type: 'select', options: ZODIAC_OPTIONS },
    { label: '属相', key: 'chineseZodiac', type: 'select', options: CHINESE_ZODIAC_OPTIONS },
    { label: '宗教信仰', key: 'religion', placeholder: '如：无、基督教' },
    { label: '性取向', key: 'sexualOrientation', placeholder: '如：异性恋' },
    { label: '八字', key: 'bazi', placeholder: '如：甲子年 丙午月...' },
    { label: '健康状况', key: 'healthCondition', placeholder: '如：健康、有轻微近视' },
    { label: '样貌描述', key: 'appearance', type: 'textarea', rows: 2, placeholder: 'AI 样貌描述或红娘评价...', full: true },
  ],
}

export const JOB_ASSET_SECTIONS = [
  {
    title: '教育 & 职业',
    fields: [
      { label: '最高学历', key: 'highestEducation', type: 'select', options: EDUCATION_OPTIONS },
      { label: '职业', key: 'occupation', placeholder: '如：工程师、教师' },
      { label: '工作单位', key: 'employer', placeholder: '公司/单位名称' },
      { label: '年收入 (万)', key: 'annualIncome', type: 'number', min: 0 },
      { label: '是否在编', key: 'isStateEmployee', type: 'tri' },
      { label: '学历详述', key: 'educationHistory', type: 'textarea', rows: 2, placeholder: '详细学历经历，如：本科-985院校-计算机专业，硕士-清华大学...', full: true },
    ],
  },
  {
    title: '资产状况',
    fields: [
      { label: '有无房产', key: 'hasHouse', type: 'tri', options: HAVE },
      { label: '房产详述', key: 'houseDetails', placeholder: '如：上海徐汇2室，市值约800万' },
      { label: '有无车辆', key: 'hasCar', type: 'tri', options: HAVE },
      { label: '车辆详述', key: 'carDetails', placeholder: '如：奥迪A4L 2023款' },
      { label: '其他资产', key: 'otherAssets', placeholder: '股票、存款、商铺等' },
      { label: '负债情况', key: 'debts', placeholder: '房贷、车贷等（无则留空）' },
    ],
  },
  {
    title: '婚恋 & 家庭',
    fields: [
      { label: '婚姻状况', key: 'maritalStatus', type: 'select', options: FORM_MARITAL_OPTIONS },
      { label: '有无子女', key: 'hasChildren', type: 'tri', options: HAVE },
      { label: '感情经历', key: 'relationshipHistory', placeholder: '简要描述' },
      { label: '子女情况', key: 'childrenDetails', placeholder: '如：有一女，8岁，随父/母' },
      { label: '父母情况', key: 'parentsInfo', type: 'textarea', rows: 2, placeholder: '父母年龄、健康、退休/在职状况等', full: true },
      { label: '兄弟姐妹', key: 'siblingsInfo', placeholder: '如：独生子/有一兄一妹' },
      { label: '其他家庭信息', key: 'otherFamilyInfo', type: 'textarea', rows: 2, placeholder: '家族背景、特殊情况等', full: true },
    ],
  },
  {
    title: '生活方式 & 价值观',
    fields: [
      { label: '吸烟情况', key: 'smoking', type: 'select', options: SMOKING_OPTIONS },
      { label: '饮酒情况', key: 'drinking', type: 'select', options: DRINKING_OPTIONS },
      { label: '期望婚期', key: 'expectedMarriageTime', placeholder: '如：1年内、3年内、不急' },
      { label: '可接受定居城市', key: 'acceptableCities', placeholder: '如：上海、杭州' },
      { label: '接受异地恋', key: 'acceptLongDistance', type: 'tri', options: ACCEPT },
      { label: '不良嗜好', key: 'badHabits', placeholder: '如：无、喜欢赌博等' },
      { label: '兴趣爱好', key: 'hobbies', type: 'textarea', rows: 2, placeholder: '如：健身、摄影、旅行', full: true },
      { label: '三观描述', key: 'values', type: 'textarea', rows: 2, placeholder: '世界观、人生观、价值观简述', full: true },
      { label: '自我介绍', key: 'selfIntro', type: 'textarea', rows: 3, placeholder: '用于 AI 第二阶段软性匹配分析...', full: true },
    ],
  },
]

export const MATE_SECTIONS = [
  {
    title: '核心诉求',
    fields: [{ label: '核心择偶要求', key: 'coreRequirements', type: 'textarea', rows: 3, placeholder: '一句话描述核心择偶诉求，用于 AI 匹配...', full: true }],
  },
  {
    title: '基础条件要求',
    fields: [
      { label: '对方年龄范围', key: 'mateAge', type: 'range', minKey: 'mateAgeMin', maxKey: 'mateAgeMax', min: 18, max: 80 },
      { label: '对方身高 (cm)', key: 'mateHeight', type: 'range', minKey: 'mateHeightMin', maxKey: 'mateHeightMax', min: 140, max: 220 },
      { label: '对方体重 (kg)', key: 'mateWeight', type: 'range', minKey: 'mateWeightMin', maxKey: 'mateWeightMax', min: 30, max: 200 },
      { label: '对方最低学历', key: 'mateEducation', type: 'select', options: EDUCATION_OPTIONS },
      { label: '对方最低收入 (万)', key: 'mateIncomeMin', type: 'number', min: 0 },
      { label: '接受的婚史', key: 'mateMaritalStatus', type: 'select', multiple: true, options: FORM_MARITAL_OPTIONS, placeholder: '可多选' },
    ],
  },
  {
    title: '资产 & 特殊条件',
    fields: [
      { label: '对方房产要求', key: 'mateHousing', type: 'select', options: HOUSE_REQUIREMENT_OPTIONS },
      { label: '对方车辆要求', key: 'mateCar', type: 'select', options: CAR_REQUIREMENT_OPTIONS },
      { label: '要求对方在编', key: 'mateIsStateEmployee', type: 'tri' },
      { label: '对方城市要求', key: 'mateCity', placeholder: '如：上海、北京、不限' },
      { label: '对方宗教要求', key: 'mateReligion', placeholder: '如：无要求' },
      { label: '星座偏好', key: 'mateZodiac', placeholder: '如：无要求' },
      { label: '对方外貌要求', key: 'mateAppearance', placeholder: '如：身材匀称、五官端正' },
      { label: '对方健康要求', key: 'mateHealth', placeholder: '如：身体健康、无遗传病' },
      { label: '其他择偶要求', key: 'mateOtherRequirements', type: 'textarea', rows: 3, placeholder: '户籍、性格、生活习惯等额外要求...', full: true },
    ],
  },
]
