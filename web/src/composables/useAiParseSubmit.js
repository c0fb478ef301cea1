// The page side of the background profile extraction as the client timeline uses it: text of
// notes and images already on disk go to `spawn_background_ai_parse`, the task is followed through
// the core's task events, and the parsed profile is handed to the host. With it the helpers around
// a parse: merging a result, the changed fields and a word-level text difference, and attaching
// the source images to the client.
import { ref } from 'vue'
import { safeInvoke, isInShell, getErrorMessage } from '../utils/invoke.js'
import { listen } from '../shell/index.js'
import { useAuthStore } from '../stores/auth.js'

export { AI_INCREMENTAL_ACTION } from '../utils/attachments.js'

export const DEFAULT_PARSE_IMAGE_LIMIT = 4

export const DIFF_IGNORED_FIELDS = [
  'folderIds',
  'matchmakerId',
  'avatarUrl',
  'id',
  'created_at',
  'updated_at',
  'phone_hash',
  'wechat_hash',
  'last_active_at',
]

export const FIELD_LABELS = {
  name: '姓名',
  gender: '性别',
  birthDate: '出生日期',
  phone: '手机号',
  wechat: '微信号',
  height: '身高',
  weight: '体重',
  highestEducation: '学历',
  occupation: '职业',
  employer: '工作单位',
  annualIncome: '年收入',
  maritalStatus: '婚姻状况',
  hasChildren: '有无子女',
  selfIntro: '自我介绍',
  hobbies: '兴趣爱好',
  coreRequirements: '核心择偶要求',
  currentResidence: '现住地',
  nativePlace: '籍贯',
  smoking: '吸烟',
  drinking: '饮酒',
  appearance: '外貌',
  healthCondition: '健康状况',
  hasHouse: '有房',
  hasCar: '有车',
  isStateEmployee: '体制内',
  mateAgeMin: '择偶年龄下限',
  mateAgeMax: '择偶年龄上限',
  mateCity: '择偶城市',
  mateEducation: '择偶学历',
  zodiac: '星座',
  chineseZodiac: '生肖',
  sexualOrientation: '性取向',
  otherAssets: '其他资产',
  debts: '负债',
  relationshipHistory: '感情经历',
  parentsInfo: '父母情况',
  siblingsInfo: '兄弟姐妹',
  values: '价值观',
  badHabits: '不良嗜好',
  registrationTime: '登记时间',
  membershipExpireTime: '会员到期',
  status: '状态',
  certRealName: '实名认证',
  certEducation: '学历认证',
  certMarriage: '婚姻认证',
  certHouse: '房产认证',
  certCar: '车辆认证',
  certAssets: '资产认证',
  certPhone: '手机认证',
  certFace: '人脸认证',
  qq: 'QQ号',
  otherSocialMedia: '其他社交账号',
  ethnicity: '民族',
  bloodType: '血型',
  religion: '宗教信仰',
  bazi: '八字',
  educationHistory: '教育经历',
  houseDetails: '房产详情',
  carDetails: '车辆详情',
  childrenDetails: '子女详情',
  otherFamilyInfo: '其他家庭信息',
  expectedMarriageTime: '期望婚期',
  acceptableCities: '可接受城市',
  acceptLongDistance: '接受异地',
  mateHeightMin: '择偶身高下限',
  mateHeightMax: '择偶身高上限',
  mateWeightMin: '择偶体重下限',
  mateWeightMax: '择偶体重上限',
  mateMaritalStatus: '择偶婚姻状况',
  mateIncomeMin: '择偶收入下限',
  mateHousing: '择偶住房要求',
  mateCar: '择偶车辆要求',
  mateIsStateEmployee: '择偶体制内',
  mateAppearance: '择偶外貌',
  mateHealth: '择偶健康',
  mateReligion: '择偶宗教',
  mateZodiac: '择偶星座',
  avatarUrl: '头像',
  mateOtherRequirements: '其他择偶要求',
}

const isEmptyValue = (v) => v === undefined || v === null || v === ''
const jsonText = (v) => JSON.stringify(v === undefined ? null : v)
const shownValue = (v) => (v === undefined || v === null ? '' : typeof v === 'string' ? v : JSON.stringify(v))

export function mergeParsedProfile(current, parsed) {
  const merged = { ...(current || {}) }
  for (const [key, value] of Object.entries(parsed || {})) if (!isEmptyValue(value)) merged[key] = value
  return merged
}

export function computeChangedFields(parsed, current) {
  const cur = current || {}
  return Object.keys(parsed || {})
    .filter((k) => !DIFF_IGNORED_FIELDS.includes(k))
    .filter((k) => !isEmptyValue(parsed[k]) && jsonText(parsed[k]) !== jsonText(cur[k]))
    .map((k) => FIELD_LABELS[k] || k)
}

export function buildFieldDiffs(newRecord, oldRecord) {
  const next = newRecord || {}
  const old = oldRecord || {}
  const keys = [...Object.keys(next), ...Object.keys(old).filter((k) => !(k in next))]
  return keys
    .filter((k) => !DIFF_IGNORED_FIELDS.includes(k) && jsonText(old[k]) !== jsonText(next[k]))
    .map((k) => ({ key: k, label: FIELD_LABELS[k] || k, oldValue: shownValue(old[k]), newValue: shownValue(next[k]) }))
}

// Tokens of the text difference: a CJK ideograph alone, runs of ASCII letters and digits, runs of
// white space, runs of any other characters (an underscore belongs to none).
const TOKEN = /[\u4e00-\u9fff]|[A-Za-z0-9]+|\s+|[^\u4e00-\u9fffA-Za-z0-9\s_]+/g
const MAX_DIFF_CELLS = 500 * 500

export function tokenDiff(oldText, newText) {
  const a = String(oldText ?? '')
  const b = String(newText ?? '')
  if (a === b) return [{ text: a, type: 'equal' }]
  if (!a) return [{ text: b, type: 'insert' }]
  if (!b) return [{ text: a, type: 'delete' }]
  const x = a.match(TOKEN) || []
  const y = b.match(TOKEN) || []
  if (x.length * y.length > MAX_DIFF_CELLS) {
    return [
      { text: a, type: 'delete' },
      { text: b, type: 'insert' },
    ]
  }
  // lcs[i][j]: the longest common subsequence of the first i tokens of x and the first j of y.
  const lcs = Array.from({ length: x.length + 1 }, () => new Uint32Array(y.length + 1))
  for (let i = 1; i <= x.length; i++) {
    for (let j = 1; j <= y.length; j++) {
      lcs[i][j] = x[i - 1] === y[j - 1] ? lcs[i - 1][j - 1] + 1 : Math.max(lcs[i - 1][j], lcs[i][j - 1])
    }
  }
  const walk = []
  let i = x.length
  let j = y.length
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && x[i - 1] === y[j - 1]) {
      walk.push({ text: x[--i], type: 'equal' })
      j--
    } else if (j > 0 && (i === 0 || lcs[i][j - 1] >= lcs[i - 1][j])) {
      walk.push({ text: y[--j], type: 'insert' })
    } else {
      walk.push({ text: x[--i], type: 'delete' })
    }
  }
  const out = []
  for (const seg of walk.reverse()) {
    const last = out[out.length - 1]
    if (last && last.type === seg.type) last.text += seg.text
    else out.push({ ...seg })
  }
  return out
}

// Attaches the source files of a parse to the client, leaving out names it already has as AI
// source files. A file the parse did not read (parsedAt "") stays unread for the next parse.
export async function attachSourceImages(memberId, files) {
  if (!isInShell() || !files?.length) return
  let taken = new Set()
  try {
    const existing = await safeInvoke('list_attachments', { entityType: 'member', entityId: memberId })
    taken = new Set((existing || []).filter((a) => a.purpose === 'ai_source').map((a) => a.fileName))
  } catch {
    // nothing counts as attached
  }
  await Promise.all(
    files
      .filter((f) => !taken.has(f.name))
      .map((f) => {
        const params = {
          entityType: 'member',
          entityId: memberId,
          filePath: f.localPath,
          fileNameOverride: f.name,
          purpose: 'ai_source',
          description: 'AI 解析原始文件',
        }
        if (f.parsedAt !== undefined) params.parsedAt = f.parsedAt
        return safeInvoke('upload_attachment', { params }).catch((e) => console.error('[attachSourceImages] Failed to attach:', e))
      }),
  )
}

const lastSegment = (path) => String(path).replace(/\\/g, '/').split('/').pop()

// A parse session for text and images already on this device. Options are functions read when the
// parse starts: initialText, localImagePaths, imageIds, textIds, getMemberId, getCurrentProfile,
// getTaskTitle, getTargetRoute; notifyError/notifyWarning/notifySuccess; onParsed(result,
// sourceFiles, context).
export function useAiParseSubmit(options = {}) {
  const parsing = ref(false)
  const parseProgress = ref(0)
  const parseStatusText = ref('')
  const activeTaskId = ref(null)
  const aiCompleted = ref(false)
  const notify = (kind, text) => options[kind]?.(text)
  let stopListening = null

  function stopFollowing() {
    stopListening?.()
    stopListening = null
  }

  function fail(text) {
    stopFollowing()
    parsing.value = false
    activeTaskId.value = null
    notify('notifyError', text)
  }

  async function deliver(result, sourceFiles, context) {
    stopFollowing()
    parseProgress.value = 100
    parsing.value = false
    aiCompleted.value = true
    try {
      await options.onParsed?.(result, sourceFiles, context)
      notify('notifySuccess', 'AI 解析完成')
    } catch (e) {
      console.error('[AI解析] onParsed 回调异常:', e)
      notify('notifyError', '解析结果处理失败，请重试')
    }
  }

  // Listens before the task starts: the core may finish it before its id reaches the page.
  async function followEvents(onEvent) {
    const early = []
    let handler = (e) => early.push(e)
    const unlisten = await Promise.all(
      ['task-progress', 'task-done', 'task-error'].map((name) => listen(name, ({ payload }) => handler({ name, payload }))),
    )
    stopListening = () => unlisten.forEach((u) => u())
    return (taskId) => {
      handler = (e) => e.payload?.taskId === taskId && onEvent(e)
      early.filter((e) => e.payload?.taskId === taskId).forEach(onEvent)
    }
  }

  async function startParse() {
    if (!isInShell()) {
      notify('notifyError', '请在桌面端运行')
      return
    }
    parsing.value = true
    aiCompleted.value = false
    parseProgress.value = 0
    parseStatusText.value = '准备中...'
    const imagePaths = options.localImagePaths?.() || []
    const sourceFiles = imagePaths.map((p) => ({ localPath: p, name: lastSegment(p) }))
    const context = {
      memberId: options.getMemberId?.() ?? null,
      imageIds: options.imageIds?.() || [],
      textIds: options.textIds?.() || [],
    }
    const text = String(options.initialText?.() ?? '').trim()
    if (!text && imagePaths.length === 0) {
      parsing.value = false
      notify('notifyError', '请输入文字或选择图片')
      return
    }
    try {
      parseStatusText.value = '提交后台解析任务...'
      const profile = options.getCurrentProfile?.()
      const start = await followEvents(({ name, payload }) => {
        if (name === 'task-progress') {
          const percent = Math.round((Number(payload.progress) / (Number(payload.total) || 100)) * 100)
          if (percent > parseProgress.value) parseProgress.value = percent
          parseStatusText.value = percent >= 100 ? '正在解析结果...' : 'AI 分析中...'
        } else if (name === 'task-done') {
          let result = {}
          try {
            const parsed = typeof payload.parsedData === 'string' ? JSON.parse(payload.parsedData) : payload.parsedData
            if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) result = parsed
          } catch {
            // a reply that does not parse delivers the empty profile
          }
          deliver(result, sourceFiles, context)
        } else {
          parseStatusText.value = ''
          fail(payload.error || 'AI 解析失败')
        }
      })
      const taskId = await safeInvoke('spawn_background_ai_parse', {
        request: {
          jwtToken: useAuthStore().token || '',
          text,
          currentProfile: profile ? JSON.stringify(profile) : null,
          imageUrls: null,
          imagePaths: imagePaths.length ? imagePaths : null,
          compressImages: imagePaths.length === 0,
          memberId: context.memberId,
        },
      })
      if (!taskId) throw new Error('提交解析任务失败，返回空结果')
      activeTaskId.value = taskId
      parseStatusText.value = 'AI 分析中...'
      notify('notifySuccess', '已加入后台解析队列，请留意右上角进度')
      start(taskId)
    } catch (e) {
      fail(`解析失败：${getErrorMessage(e)}`)
    }
  }

  return {
    parsing,
    parseProgress,
    parseStatusText,
    activeTaskId,
    aiCompleted,
    parseImageLimit: DEFAULT_PARSE_IMAGE_LIMIT,
    startParse,
    stop: stopFollowing,
  }
}
