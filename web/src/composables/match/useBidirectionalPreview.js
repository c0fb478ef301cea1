// Phase one of the match engine: the rule filters, their translation into `MatchFilters`, and
// the bidirectional preview that ranks the candidates by their soft score.
import { computed, ref } from 'vue'
import { ElMessage } from 'element-plus'
import { isInShell } from '../../shell/invoke.js'
import { EDUCATION_OPTIONS } from '../../utils/display.js'
import { NOT_IN_SHELL } from './useMatchInitiator.js'
import * as commands from '../../core/commands.js'

const yesOrAny = (yes) => [
  { label: yes, value: true },
  { label: '不限', value: false },
]

export const phase1Configs = [
  {
    key: 'targetGender',
    label: '目标性别',
    type: 'select',
    options: [
      { label: '找男方', value: 'male' },
      { label: '找女方', value: 'female' },
    ],
    hiddenDefault: true,
  },
  { key: 'age', label: '年龄区间', type: 'numberrange', unit: '岁', defaultVisible: true },
  { key: 'height', label: '身高', type: 'numberrange', unit: 'cm', defaultVisible: true },
  { key: 'weight', label: '体重', type: 'numberrange', unit: 'kg' },
  {
    key: 'education',
    label: '学历',
    type: 'select',
    options: EDUCATION_OPTIONS.map((e) => ({ label: e, value: e })),
    placeholder: '最低学历',
    defaultVisible: true,
  },
  { key: 'income', label: '年收入', type: 'numberrange', unit: '万' },
  { key: 'currentResidence', label: '城市', type: 'input', placeholder: '不限则留空' },
  {
    key: 'maritalStatus',
    label: '婚史',
    type: 'select',
    multiple: true,
    options: ['未婚', '离异', '丧偶', '无情感经历'].map((s) => ({ label: s, value: s })),
    placeholder: '接受的婚史',
  },
  { key: 'hasHouse', label: '房产', type: 'select', options: yesOrAny('有房') },
  { key: 'hasCar', label: '车辆', type: 'select', options: yesOrAny('有车') },
  { key: 'isStateEmployee', label: '体制内', type: 'select', options: yesOrAny('是') },
]

const given = (v) => v !== undefined && v !== null && v !== ''
const asNumber = (v) => (given(v) && Number.isFinite(Number(v)) ? Number(v) : undefined)
const rounded = (v) => (asNumber(v) === undefined ? undefined : Math.round(Number(v)))

// The filter bar's values as the `MatchFilters` the preview takes; fields without a value are
// left out.
export function buildMatchFilters(values = {}) {
  const out = {
    targetGender: values.targetGender,
    ageMin: asNumber(values.age?.min),
    ageMax: asNumber(values.age?.max),
    heightMin: asNumber(values.height?.min),
    heightMax: asNumber(values.height?.max),
    weightMin: rounded(values.weight?.min),
    weightMax: rounded(values.weight?.max),
    education: values.education,
    incomeMin: rounded(values.income?.min),
    incomeMax: rounded(values.income?.max),
    currentResidence: values.currentResidence,
    maritalStatus: Array.isArray(values.maritalStatus) && values.maritalStatus.length ? values.maritalStatus : undefined,
    hasHouse: typeof values.hasHouse === 'boolean' ? values.hasHouse : undefined,
    hasCar: typeof values.hasCar === 'boolean' ? values.hasCar : undefined,
    isStateEmployee: typeof values.isStateEmployee === 'boolean' ? values.isStateEmployee : undefined,
    keyword: values.keyword,
  }
  for (const key of Object.keys(out)) if (!given(out[key])) delete out[key]
  return out
}

// The candidates the soft rules did not exclude; null while there is no preview.
export const eligibleOf = (list) => (list === null ? null : list.filter((c) => c.softScore >= 0))

export function useBidirectionalPreview() {
  const candidateList = ref(null)
  const searching = ref(false)
  const eligible = computed(() => eligibleOf(candidateList.value))

  async function runBidirectionalMatch(initiatorId, values) {
    if (!initiatorId) return
    if (!isInShell()) {
      ElMessage.error(NOT_IN_SHELL)
      return
    }
    searching.value = true
    candidateList.value = null
    try {
      const reply = await commands.previewBidirectionalMatches({
        initiatorId,
        filterOverrides: buildMatchFilters(values),
      })
      candidateList.value = reply?.candidates ?? []
    } catch (e) {
      console.error('双向匹配失败:', e)
      candidateList.value = []
    } finally {
      searching.value = false
    }
  }

  const resetCandidates = () => (candidateList.value = null)

  return { candidateList, searching, eligible, phase1Configs, buildMatchFilters, runBidirectionalMatch, resetCandidates }
}
