// The page side of the background profile extraction: collects text and files, uploads pictures
// and PDFs, reads text and Word files, starts the core's task, follows it in the task store and
// hands the parsed profile to its host. Also the helpers around a parse: merging, changed fields,
// field and text diffs, attaching the source files and closing a confirmed parse after the save.
import { computed, ref, watch } from 'vue'
import { isInShell } from '../shell/invoke.js'
import { readFileAsFile } from '../shell/fs.js'
import { isImageName, isPdfName, isTxtName } from '../utils/display.js'
import { useAuthStore } from '../stores/auth.js'
import { useTaskStore } from '../stores/task.js'
import { OSS_TMP_PREFIX, useOssUpload } from './useOssUpload.js'
import * as commands from '../core/commands.js'
import { decodeTextBytes } from '../utils/textBytes.js'
import { FIELD_LABELS, fieldLabel as labelOf } from '../utils/memberFields.js'

export { FIELD_LABELS, OSS_TMP_PREFIX }
export const DEFAULT_PARSE_IMAGE_LIMIT = 4
export const AI_INCREMENTAL_ACTION = 'AI增量解析'
export const ATTACHMENT_PURPOSE = ['avatar', 'timeline_record', 'contract', 'document', 'certificate', 'ai_source']
export const ATTACHMENT_AVAILABILITY = ['local', 'metadata_only', 'unavailable']
export const UNAVAILABLE_REASON = ['not_on_this_device', 'local_file_missing', 'malformed_record']
export const DIFF_IGNORED_FIELDS = ['folderIds', 'matchmakerId', 'avatarUrl', 'id', 'created_at', 'updated_at', 'phone_hash', 'wechat_hash', 'last_active_at']

export const isDocxName = (name) => /\.docx$/i.test(String(name ?? ''))
const jsonOf = (v) => JSON.stringify(v === undefined ? null : v)
const isBlank = (v) => v === null || v === undefined || v === ''
const shownValue = (v) => (v === null || v === undefined ? '' : typeof v === 'string' ? v : JSON.stringify(v))

export function mergeParsedProfile(current = {}, parsed = {}) {
  const out = { ...current }
  for (const [k, v] of Object.entries(parsed || {})) if (!isBlank(v)) out[k] = v
  return out
}

// Fills only what the profile leaves empty: a restored result never overwrites the user's entries.
export function fillEmptyFields(current = {}, parsed = {}) {
  const out = { ...current }
  for (const [k, v] of Object.entries(parsed || {})) {
    const now = out[k]
    const empty = isBlank(now) || (Array.isArray(now) && now.length === 0)
    if (empty && !isBlank(v)) out[k] = v
  }
  return out
}

export function computeChangedFields(parsed = {}, current = {}) {
  const out = []
  for (const [k, v] of Object.entries(parsed || {})) {
    if (DIFF_IGNORED_FIELDS.includes(k) || isBlank(v)) continue
    if (jsonOf(v) !== jsonOf(current?.[k])) out.push(labelOf(k))
  }
  return out
}

export function buildFieldDiffs(next = {}, old = {}) {
  const keys = [...Object.keys(next), ...Object.keys(old).filter((k) => !(k in next))]
  const out = []
  for (const key of keys) {
    if (DIFF_IGNORED_FIELDS.includes(key)) continue
    if (jsonOf(old[key]) !== jsonOf(next[key])) {
      out.push({ key, label: labelOf(key), oldValue: shownValue(old[key]), newValue: shownValue(next[key]) })
    }
  }
  return out
}

// A CJK ideograph alone, a run of letters and digits, a run of blanks, or a run of anything else
// (underscores included): every character of both texts belongs to one token, so the segments
// put together give the texts back as written.
const TOKEN = /[\u4e00-\u9fff]|[A-Za-z0-9]+|\s+|[^\u4e00-\u9fffA-Za-z0-9\s]+/g

export function tokenDiff(oldText = '', newText = '') {
  if (oldText === newText) return [{ text: newText, type: 'equal' }]
  if (!oldText) return [{ text: newText, type: 'insert' }]
  if (!newText) return [{ text: oldText, type: 'delete' }]
  const a = oldText.match(TOKEN) || []
  const b = newText.match(TOKEN) || []
  if (a.length * b.length > 250000) return [{ text: oldText, type: 'delete' }, { text: newText, type: 'insert' }]
  const dp = Array.from({ length: a.length + 1 }, () => new Array(b.length + 1).fill(0))
  for (let i = a.length - 1; i >= 0; i -= 1)
    for (let j = b.length - 1; j >= 0; j -= 1) dp[i][j] = a[i] === b[j] ? dp[i + 1][j + 1] + 1 : Math.max(dp[i + 1][j], dp[i][j + 1])
  // Walking from the front over suffix lengths gives the same segments as walking back from the end.
  const segs = []
  let i = 0
  let j = 0
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      segs.push({ text: a[i], type: 'equal' })
      i += 1
      j += 1
    } else if (i < a.length && (j >= b.length || dp[i + 1][j] >= dp[i][j + 1])) {
      segs.push({ text: a[i], type: 'delete' })
      i += 1
    } else {
      segs.push({ text: b[j], type: 'insert' })
      j += 1
    }
  }
  const merged = []
  for (const s of segs) {
    const last = merged[merged.length - 1]
    if (last && last.type === s.type) last.text += s.text
    else merged.push({ ...s })
  }
  return merged
}

export async function writeFieldDiffLog({ entityType, entityId, actionType, newData, oldData, actorId, parsedAt }) {
  const diffs = buildFieldDiffs(newData, oldData)
  if (!diffs.length) return false
  try {
    const args = {
      entityType, entityId, actionType, content: `更新了 ${diffs.length} 个字段`, actorId,
      metadata: JSON.stringify({ changedFields: diffs.map((d) => d.key), fieldDiffs: diffs }),
    }
    if (parsedAt !== undefined) args.parsedAt = parsedAt
    await commands.addActivityLog(args)
    return true
  } catch (e) {
    console.error('[writeFieldDiffLog] Failed to create activity log:', e)
    return false
  }
}

export async function finalizeParseContext({ entityId, savedData, matchmakerId, onboardingStore, taskStore, taskId }) {
  const ctx = onboardingStore?.pendingParseContext
  if (!ctx) return false
  const marking =
    ctx.textIds?.length || ctx.imageIds?.length
      ? commands.markAllParsedBatch({ activityLogIds: ctx.textIds || [], attachmentIds: ctx.imageIds || [] })
      : Promise.resolve()
  const diff = writeFieldDiffLog({
    entityType: 'member', entityId, actionType: AI_INCREMENTAL_ACTION, newData: savedData, oldData: ctx.originalData || {},
    actorId: matchmakerId, parsedAt: new Date().toISOString(),
  })
  await Promise.all([marking, diff])
  onboardingStore.clearPendingParseContext()
  if (taskId) taskStore?.confirmTask(taskId)
  return true
}

export async function attachSourceImages(entityId, files) {
  if (!isInShell() || !files?.length || !entityId) return
  let taken = new Set()
  try {
    const existing = (await commands.listAttachments({ entityType: 'member', entityId })) || []
    taken = new Set(existing.filter((a) => a.purpose === 'ai_source').map((a) => a.fileName))
  } catch {
    taken = new Set()
  }
  await Promise.all(
    files
      .filter((f) => !taken.has(f.name))
      .map((f) => {
        const params = { entityType: 'member', entityId, filePath: f.localPath, fileNameOverride: f.name, purpose: 'ai_source', description: 'AI 解析原始文件' }
        if (f.parsedAt !== undefined) params.parsedAt = f.parsedAt
        return commands.uploadAttachment({ params }).catch((e) => console.error('[attachSourceImages] Failed to attach:', e))
      }),
  )
}

const decodeXmlText = (s) =>
  s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&')

const paragraphsOf = (xml) =>
  xml
    .split(/<\/w:p>/)
    .map((p) => decodeXmlText([...p.matchAll(/<w:t(?:\s[^>]*)?>([^<]*)<\/w:t>/g)].map((m) => m[1]).join('')))
    .filter((p) => p.trim())

// One line per table row, its cells in order separated by a tab (a cell's own paragraphs by a
// space), so that a label and its value stay together ("姓名\t沈梦瑶").
function rowLine(row) {
  const cells = row.split(/<\/w:tc>/).slice(0, -1)
  return cells.map((c) => paragraphsOf(c).join(' ').trim()).join('\t').trim()
}

// The text of a Word document: its paragraphs, and each table row as one line (a table nested in
// a cell ends its outer table's rows there, the rest reading as paragraphs); throws when the file
// is no readable .docx.
export async function readDocxText(file) {
  const { default: JSZip } = await import('jszip')
  const zip = await JSZip.loadAsync(await file.arrayBuffer())
  const doc = zip.file('word/document.xml')
  if (!doc) throw new Error('不是有效的 Word 文档')
  const xml = await doc.async('string')
  const lines = []
  let at = 0
  for (const m of xml.matchAll(/<w:tbl>[\s\S]*?<\/w:tbl>/g)) {
    lines.push(...paragraphsOf(xml.slice(at, m.index)))
    for (const row of m[0].match(/<w:tr[\s>][\s\S]*?<\/w:tr>/g) || []) {
      const line = rowLine(row)
      if (line) lines.push(line)
    }
    at = m.index + m[0].length
  }
  lines.push(...paragraphsOf(xml.slice(at)))
  return lines.join('\n')
}

// Why no file reached the object store: the network's text only when no answer came; a refusal
// of the store or of the page's policy, or a file the core could not read, names itself.
export function uploadFailureText(failures) {
  const named = failures.find((e) => e?.kind && e.kind !== 'network') || failures.find((e) => !e?.kind && e?.message)
  return named ? `文件上传失败：${named.message}` : '文件上传失败，请检查网络后重试'
}

async function fileOf(item) {
  if (item.file) return item.file
  if (item.localPath) return readFileAsFile(item.localPath, item.name)
  return null
}

export function useAiParseSubmit(options = {}) {
  const taskStore = useTaskStore()
  const auth = useAuthStore()
  const { uploadFile } = useOssUpload()
  const pastedText = ref(options.initialText?.() || '')
  const fileList = ref([])
  const parsing = ref(false)
  const parseProgress = ref(0)
  const parseStatusText = ref('')
  const activeTaskId = ref(null)
  const aiCompleted = ref(false)
  const parseImageLimit = DEFAULT_PARSE_IMAGE_LIMIT
  const parseImageHint = `每次最多解析 ${DEFAULT_PARSE_IMAGE_LIMIT} 张图片（含 PDF）`
  const hasContent = computed(() => !!pastedText.value.trim() || fileList.value.length > 0)
  let sourceFiles = []
  let parseContext = null
  let sentNames = []

  const notifyError = (m) => options.notifyError?.(m)
  const notifySuccess = (m) => options.notifySuccess?.(m)

  if (options.initialText) {
    watch(options.initialText, (text) => {
      if (!parsing.value && text !== undefined) pastedText.value = text || ''
    })
  }

  function stop() {
    parsing.value = false
    activeTaskId.value = null
  }

  async function startParse() {
    if (!isInShell()) return notifyError('请在桌面端运行')
    parsing.value = true
    aiCompleted.value = false
    parseProgress.value = 0
    parseStatusText.value = '准备中...'
    const items = fileList.value
    const candidates = [...items.filter((f) => isImageName(f.name)), ...items.filter((f) => isPdfName(f.name))]
    const sent = candidates.slice(0, parseImageLimit)
    const overLimit = new Set(candidates.slice(parseImageLimit).map((f) => f.name))
    const textFiles = items.filter((f) => isTxtName(f.name))
    const wordFiles = items.filter((f) => isDocxName(f.name))
    const localImagePaths = options.localImagePaths?.() || []
    sourceFiles = [...candidates, ...textFiles, ...wordFiles]
      .filter((f) => f.localPath && !f.attachmentId)
      .map((f) => (overLimit.has(f.name) ? { localPath: f.localPath, name: f.name, parsedAt: '' } : { localPath: f.localPath, name: f.name }))
      .concat(localImagePaths.map((p) => ({ localPath: p, name: String(p).replace(/\\/g, '/').split('/').pop() })))
    parseContext = { memberId: options.getMemberId?.() ?? null, imageIds: options.imageIds?.() || [], textIds: options.textIds?.() || [] }
    sentNames = sent.map((f) => f.name)
    const token = auth.token || ''
    try {
      let keys = []
      if (!localImagePaths.length && sent.length) {
        parseStatusText.value = '正在上传文件...'
        parseProgress.value = 5
        let done = 0
        const failures = []
        const results = await Promise.all(
          sent.map(async (item) => {
            try {
              // A file the browser holds goes as it is; a local path is read through the core
              // (which reads at most 10 MiB that way).
              if (!item.file && !item.localPath) return null
              return await uploadFile(item.file || item.localPath)
            } catch (e) {
              console.warn(`上传文件失败: ${item.name}`, e)
              failures.push(e)
              return null
            } finally {
              done += 1
              parseProgress.value = Math.round(5 + (done / sent.length) * 10)
              parseStatusText.value = `正在上传文件 (${done}/${sent.length})`
            }
          }),
        )
        const got = results.filter(Boolean)
        keys = got.filter((k) => String(k).startsWith(OSS_TMP_PREFIX))
        if (got.length > keys.length) console.warn(`Discarded ${got.length - keys.length} invalid OSS keys`)
        if (!keys.length) throw new Error(uploadFailureText(failures))
      }
      const contents = []
      for (const item of textFiles) {
        try {
          const file = await fileOf(item)
          if (!file) continue
          contents.push(decodeTextBytes(await file.arrayBuffer()))
          item.analyzed = true
        } catch (e) {
          console.warn(`TXT 文件 ${item.name} 读取失败`, e)
        }
      }
      // A Word document either reaches the extraction as text or stops the parse with its reason.
      for (const item of wordFiles) {
        let text
        try {
          const file = await fileOf(item)
          text = file ? await readDocxText(file) : ''
        } catch (e) {
          console.warn(`Word 文件 ${item.name} 读取失败`, e)
          text = ''
        }
        if (!text.trim()) throw new Error(`无法读取 Word 文档「${item.name}」的文字，请另存为 .txt 或 PDF 后重新添加`)
        contents.push(text)
        item.analyzed = true
      }
      const text = [pastedText.value, contents.join('\n\n')].filter((p) => p && p.trim()).join('\n\n')
      if (!text.trim() && !keys.length && !localImagePaths.length) {
        notifyError('请输入文字或选择图片')
        parsing.value = false
        return
      }
      parseStatusText.value = '提交后台解析任务...'
      await taskStore.setupListeners()
      const profile = options.getCurrentProfile?.()
      const id = await commands.spawnBackgroundAiParse({
        request: {
          jwtToken: token,
          text,
          currentProfile: profile ? JSON.stringify(profile) : null,
          imageUrls: keys.length ? keys : null,
          imagePaths: localImagePaths.length ? localImagePaths : null,
          compressImages: localImagePaths.length === 0,
          memberId: parseContext.memberId ?? null,
        },
      })
      if (!id) throw new Error('提交解析任务失败，返回空结果')
      // The payload carries no parsed profile until the core delivers a readable one.
      const payload = { sourceFiles }
      if (parseContext.memberId) payload.memberId = parseContext.memberId
      taskStore.addTask({
        id, type: 'ai-parse', title: options.getTaskTitle?.() || '正在解析客户资料...', total: 100, progress: 0,
        targetRoute: options.getTargetRoute?.() || '/onboarding', payload,
      })
      activeTaskId.value = id
      parseStatusText.value = 'AI 分析中...'
      notifySuccess('已加入后台解析队列，请留意右上角进度')
      followTask(id)
    } catch (e) {
      notifyError(`解析失败：${e?.message || e}`)
      stop()
    }
  }

  function deliver(result) {
    parseProgress.value = 100
    parsing.value = false
    aiCompleted.value = true
    try {
      options.onParsed?.(result, sourceFiles, parseContext)
      notifySuccess('AI 解析完成')
    } catch (e) {
      console.error('[AI解析] onParsed 回调异常:', e)
      notifyError('解析结果处理失败，请重试')
    }
  }

  let stopFollow = null
  function followTask(id) {
    stopFollow?.()
    const stopProgress = watch(
      () => taskStore.progressMap[id],
      (p) => {
        if (!parsing.value || !p || !p.total) return
        const pct = Math.round((p.progress / p.total) * 100)
        if (pct > parseProgress.value) parseProgress.value = pct
        parseStatusText.value = pct >= 100 ? '正在解析结果...' : 'AI 分析中...'
      },
      { deep: true },
    )
    const stopStatus = watch(
      () => taskStore.tasks[id]?.status,
      (status) => {
        if (!parsing.value || activeTaskId.value !== id) return
        const task = taskStore.tasks[id]
        if (status === 'Completed' || status === 'PendingConfirm') {
          for (const f of fileList.value) if (sentNames.includes(f.name)) f.analyzed = true
          const parsed = task.payload?.parsedData
          const ai = task.payload?.aiResult
          const isObject = (v) => v && typeof v === 'object' && !Array.isArray(v)
          if (isObject(parsed)) deliver(parsed)
          else if (isObject(ai)) deliver(ai)
          else {
            stop()
            notifyError('AI 返回的数据格式异常')
          }
        } else if (status === 'Failed') {
          stop()
          parseStatusText.value = ''
          notifyError(task.error?.message || 'AI 解析失败')
        }
      },
      { immediate: true },
    )
    stopFollow = () => {
      stopProgress()
      stopStatus()
    }
  }

  return {
    pastedText, fileList, parsing, parseProgress, parseStatusText, activeTaskId, aiCompleted,
    parseImageLimit, parseImageHint, hasContent, startParse,
  }
}
