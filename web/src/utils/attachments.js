// How stored files and timeline entries look: availability of a file on this device and why it
// cannot be opened, image detection, the colours of the action types, the metadata the timeline
// reads, and the split of unparsed images at the parse limit. Pure functions.

export const ATTACHMENT_AVAILABILITY = { LOCAL: 'local', METADATA_ONLY: 'metadata_only', UNAVAILABLE: 'unavailable' }

const AVAILABILITY = {
  local: { label: '本机可用', tag: 'success' },
  metadata_only: { label: '无本机文件', tag: 'info' },
  unavailable: { label: '记录不可用', tag: 'danger' },
}

export const UNAVAILABLE_REASON_TEXT = {
  not_on_this_device: '这条记录来自对方设备，文件本身尚未同步到本机',
  // A row whose file is not on disk: moved or deleted, or never here, since a backup carries the
  // records and not the files. Adding the same file again gives the row its file back
  // (upload_attachment), as does copying the old computer's attachments folder.
  local_file_missing: '本机没有这个文件：可能已被移动或删除，或资料是从备份恢复的（备份只带资料，不带文件）。在「档案附件」里重新添加同一个文件即可找回，也可以把原电脑数据文件夹里的 attachments 文件夹整个复制到本机的数据文件夹',
  malformed_record: '这条附件的记录不完整，无法使用',
}

export const availabilityLabel = (a) => (AVAILABILITY[a] || AVAILABILITY.unavailable).label
export const availabilityTag = (a) => (AVAILABILITY[a] || AVAILABILITY.unavailable).tag
export const unavailableReasonText = (r) => UNAVAILABLE_REASON_TEXT[r] || ''

export const isOpenable = (item) => item?.availability === 'local' && !!item?.filePath

const IMAGE_TYPES = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'avif']
export const isImageItem = (item) => IMAGE_TYPES.includes(String(item?.fileType ?? '').toLowerCase())

// Pictures the core's decoders do not read (phones' HEIC, AVIF, TIFF, camera raw files): stored as
// documents, with no thumbnail. The note says so instead of a silent file icon.
const UNREAD_PICTURE_TYPES = ['heic', 'heif', 'avif', 'tif', 'tiff', 'jxl', 'dng', 'cr2', 'nef', 'arw']
export function noPreviewNote(item) {
  const named = /\.([^./\\]+)$/.exec(String(item?.fileName ?? ''))
  const type = String(item?.fileType || named?.[1] || '').toLowerCase()
  return UNREAD_PICTURE_TYPES.includes(type) ? `无法预览：${type.toUpperCase()} 图片按文档保存` : ''
}

export function uploadSummary(ok, failed) {
  return failed === 0
    ? { type: 'success', text: `已添加 ${ok} 个文件` }
    : { type: 'warning', text: `${ok} 个文件添加成功，${failed} 个失败` }
}

// The warning for a file stored with something the user should know ({warning} of
// upload_attachment), under the name the user chose; empty when there is none.
export function uploadWarningText(name, warning) {
  if (warning === 'empty_file') return `「${name}」是空文件（0 字节），已添加但没有内容`
  if (warning === 'damaged_picture') return `「${name}」图片已损坏或不完整，只能显示一部分或无法显示，请检查原图后重新添加`
  return ''
}

// The warnings of settled uploads, in the order of `names`.
export function uploadWarnings(names, settled) {
  return settled
    .map((r, i) => (r.status === 'fulfilled' ? uploadWarningText(names[i], r.value?.warning) : ''))
    .filter(Boolean)
}

export const deleteConfirmText = (fileName) => `确定要删除文件 "${fileName}" 吗？`

// An absolute local path is kept as it is: a Windows drive path, or "/" followed by a lower-case
// letter; anything else is taken as relative to the application data folder.
export function isAbsoluteLocalPath(path) {
  return /^[A-Za-z]:\\/.test(path) || /^\/[a-z]/.test(path)
}

export function joinDataPath(dataDir, path) {
  const base = String(dataDir).replace(/[\\/]+$/, '')
  return `${base}/${String(path).replace(/^[\\/]+/, '')}`
}

export const AI_INCREMENTAL_ACTION = 'AI增量解析'

const ACTION_TAGS = {
  状态变更: 'warning',
  AI匹配: 'success',
  AI批量初筛: 'success',
  AI深度精筛: 'success',
  赠送: 'success',
  ai_parsing: 'success',
  AI增量解析: 'success',
  创建工单: 'success',
  购买服务: 'info',
  续费: 'info',
  添加记录: 'info',
  note_added: 'info',
  资料编辑: 'info',
  退费: 'danger',
}

// The tag type of an action type; '' is the kit's default tag.
export const actionTagType = (actionType) => ACTION_TAGS[actionType] || ''

export function parseMetadata(text) {
  if (!text) return null
  if (typeof text === 'object') return text
  try {
    const v = JSON.parse(text)
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null
  } catch {
    return null
  }
}

export const showsFieldDiffs = (actionType) => actionType === AI_INCREMENTAL_ACTION || actionType === '资料编辑'

export const namesWorkOrder = (meta) => !!(meta && (meta.workOrderUid || meta.workOrderId))

// The content of a deep-analysis entry in pieces: the first passage between "「" and "」" becomes a
// link to the other client when the metadata names one. Text pieces are shown as text, never as HTML.
export function deepAnalysisSegments(content, targetId) {
  const text = String(content ?? '')
  const open = text.indexOf('「')
  const close = open >= 0 ? text.indexOf('」', open + 1) : -1
  if (open < 0 || close < 0) return [{ text }]
  const name = text.slice(open + 1, close)
  const hasTarget = targetId !== undefined && targetId !== null && targetId !== ''
  return [
    { text: text.slice(0, open + 1) },
    hasTarget ? { text: name, linkTo: `/crm/client/${targetId}` } : { text: name },
    { text: text.slice(close) },
  ].filter((s) => s.text !== '' || s.linkTo)
}

// The add_activity_log arguments of a note with `fileCount` files.
export function noteEntryArgs(entityType, entityId, text, fileCount) {
  const content = String(text ?? '').trim()
  return {
    entityType,
    entityId,
    actionType: '添加记录',
    content: content || '添加了文件',
    actorId: null,
    metadata: JSON.stringify({ fileCount }),
    parsedAt: null,
  }
}

export const canSaveNote = (text, files) => String(text ?? '').trim() !== '' || (files?.length ?? 0) > 0

// The type of a file for the AI reading: an attachment's stored type (its file's own, whatever name
// it is shown under), else the extension of its name. The core counts and lists as unread only the
// types these two name (crm_parsing's PARSE_READABLE_FILE_TYPES).
const parseTypeOf = (file) => {
  if (file?.fileType) return String(file.fileType).toLowerCase()
  const base = String(file?.fileName ?? file?.name ?? '').replace(/\\/g, '/').split('/').pop()
  const dot = base.lastIndexOf('.')
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : ''
}
export const PARSE_IMAGE_TYPES = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'avif']
export const isParseImage = (file) => PARSE_IMAGE_TYPES.includes(parseTypeOf(file))

// A text or Word file, whose words the parse reads as text (a picture goes to the model as a picture).
export const PARSE_DOCUMENT_TYPES = ['txt', 'docx']
export const isParseDocument = (file) => PARSE_DOCUMENT_TYPES.includes(parseTypeOf(file))

// Unparsed files split at the image limit: the first `limit` images (in list order) go with this
// parse, the other images wait for the next one.
export function splitAtImageLimit(files, limit) {
  const images = (files || []).filter(isParseImage)
  return { within: images.slice(0, limit), over: images.slice(limit) }
}

// The text of the parse: the trimmed non-empty note contents, separated by a blank line, "---"
// and a blank line, with the ids of the notes it holds.
export function parseTextOf(entries) {
  const used = (entries || []).filter((e) => String(e?.content ?? '').trim() !== '')
  return { text: used.map((e) => String(e.content).trim()).join('\n\n---\n\n'), ids: used.map((e) => e.id) }
}
