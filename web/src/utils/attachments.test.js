import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, it, expect } from 'vitest'
import * as a from './attachments.js'

describe('attachment availability', () => {
  it.each([
    ['local', undefined, '本机可用', 'success', ''],
    ['metadata_only', 'not_on_this_device', '无本机文件', 'info', '这条记录来自对方设备，文件本身尚未同步到本机'],
    ['metadata_only', 'local_file_missing', '无本机文件', 'info', '本机没有这个文件：可能已被移动或删除，或资料是从备份恢复的（备份只带资料，不带文件）。在「档案附件」里重新添加同一个文件即可找回，也可以把原电脑数据文件夹里的 attachments 文件夹整个复制到本机的数据文件夹'],
    ['unavailable', 'malformed_record', '记录不可用', 'danger', '这条附件的记录不完整，无法使用'],
    ['something_new', 'odd', '记录不可用', 'danger', ''],
  ])('%s / %s', (availability, reason, label, tag, text) => {
    expect(a.availabilityLabel(availability)).toBe(label)
    expect(a.availabilityTag(availability)).toBe(tag)
    expect(a.unavailableReasonText(reason)).toBe(text)
  })

  it('opens only local files with a path and previews only images', () => {
    expect(a.isOpenable({ availability: 'local', filePath: 'attachments/member/1/x.png' })).toBe(true)
    expect(a.isOpenable({ availability: 'metadata_only', filePath: 'attachments/member/1/x.png' })).toBe(false)
    expect(a.isOpenable({ availability: 'local', filePath: '' })).toBe(false)
    expect(a.isImageItem({ fileType: 'JPG' })).toBe(true)
    // a PDF with a thumbnail path still shows the file icon
    expect(a.isImageItem({ fileType: 'pdf', thumbnailPath: 'attachments/thumbnails/x.webp' })).toBe(false)
  })

  it('notes pictures the core cannot read, by type or by name', () => {
    const cases = [
      [{ fileType: 'heic' }, '无法预览：HEIC 图片按文档保存'],
      [{ fileType: 'AVIF' }, '无法预览：AVIF 图片按文档保存'],
      [{ fileName: 'IMG_0001.HEIC' }, '无法预览：HEIC 图片按文档保存'],
      [{ fileType: 'jpg' }, ''],
      [{ fileName: 'a.heic.pdf' }, ''],
      [{}, ''],
    ]
    for (const [item, note] of cases) expect(a.noPreviewNote(item)).toBe(note)
  })

  it('tells the outcome of adding files and asks before deleting', () => {
    expect(a.uploadSummary(3, 0)).toEqual({ type: 'success', text: '已添加 3 个文件' })
    expect(a.uploadSummary(2, 1)).toEqual({ type: 'warning', text: '2 个文件添加成功，1 个失败' })
    expect(a.deleteConfirmText('合同.pdf')).toBe('确定要删除文件 "合同.pdf" 吗？')
  })

  it('keeps absolute paths and joins the rest to the data folder', () => {
    expect(a.isAbsoluteLocalPath('C:\\Users\\a.png')).toBe(true)
    expect(a.isAbsoluteLocalPath('/home/a.png')).toBe(true)
    expect(a.isAbsoluteLocalPath('attachments/member/1/a.png')).toBe(false)
    expect(a.isAbsoluteLocalPath('/Users/a.png')).toBe(false)
    expect(a.joinDataPath('/data/app/', 'attachments/member/1/a.png')).toBe('/data/app/attachments/member/1/a.png')
  })
})

describe('timeline entries', () => {
  it('links the name of a deep analysis only when the other client is known', () => {
    expect(a.deepAnalysisSegments('与「张三」的深度分析：82 分', 42)).toEqual([
      { text: '与「' },
      { text: '张三', linkTo: '/crm/client/42' },
      { text: '」的深度分析：82 分' },
    ])
    expect(a.deepAnalysisSegments('与「<b>张三</b>」', undefined).map((s) => s.text).join('')).toBe('与「<b>张三</b>」')
    expect(a.deepAnalysisSegments('没有括号', 42)).toEqual([{ text: '没有括号' }])
  })

  it('colours action types and reads metadata', () => {
    expect(['状态变更', 'AI深度精筛', '添加记录', '退费', '入会'].map(a.actionTagType)).toEqual(['warning', 'success', 'info', 'danger', ''])
    expect(a.parseMetadata('{"workOrderUid":"u1"}')).toEqual({ workOrderUid: 'u1' })
    expect(a.parseMetadata('not json')).toBeNull()
    expect(a.parseMetadata('[1]')).toBeNull()
    expect(a.namesWorkOrder({ workOrderId: 3 })).toBe(true)
    expect(a.namesWorkOrder(null)).toBe(false)
  })

  it('saves a note with text or files, never a blank one', () => {
    expect(a.canSaveNote('   ', [])).toBe(false)
    expect(a.canSaveNote('', [{ name: 'a.png' }])).toBe(true)
    expect(a.noteEntryArgs('member', 3, '  ', 1)).toEqual({
      entityType: 'member',
      entityId: 3,
      actionType: '添加记录',
      content: '添加了文件',
      actorId: null,
      metadata: '{"fileCount":1}',
      parsedAt: null,
    })
    expect(a.noteEntryArgs('member', 3, ' 见面顺利 ', 0).content).toBe('见面顺利')
  })

  it('takes the first four images of six into one parse', () => {
    const files = [1, 2, 3, 4, 5, 6].map((id) => ({ id, fileName: `p${id}.jpg` }))
    const { within, over } = a.splitAtImageLimit([{ id: 9, fileName: 'a.pdf' }, ...files], 4)
    expect(within.map((f) => f.id)).toEqual([1, 2, 3, 4])
    expect(over.map((f) => f.id)).toEqual([5, 6])
  })

  // The file's own stored type decides, whatever name it is shown under; the core offers as unread
  // exactly these types (PARSE_READABLE_FILE_TYPES), so that no file is counted and then not sent.
  it('reads pictures, text and Word files for the AI, by their stored type, as the core counts them', () => {
    const cases = [
      [{ fileName: '合同.pdf', fileType: 'pdf' }, false, false],
      [{ fileName: '合同.pdf', fileType: 'jpg' }, true, false],
      [{ fileName: 'scan', fileType: 'DOCX' }, false, true],
      [{ fileName: 'IMG_1.JPG' }, true, false],
      [{ name: '介绍.txt' }, false, true],
      [{ fileName: '表.xlsx', fileType: 'xlsx' }, false, false],
    ]
    for (const [file, image, document] of cases) expect([file, a.isParseImage(file), a.isParseDocument(file)]).toEqual([file, image, document])
    const header = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../../src/commands/crm_parsing/crm_parsing.hpp'), 'utf8')
    const core = [.../PARSE_READABLE_FILE_TYPES =\s*"IN \(([^)]*)\)"/.exec(header)[1].matchAll(/'([^']*)'/g)].map((m) => m[1])
    expect([...a.PARSE_IMAGE_TYPES, ...a.PARSE_DOCUMENT_TYPES]).toEqual(core)
  })

  it('joins the note texts of one parse', () => {
    const { text, ids } = a.parseTextOf([
      { id: 1, content: ' 张三，男 ' },
      { id: 2, content: '  ' },
      { id: 3, content: '身高175' },
    ])
    expect(text).toBe('张三，男\n\n---\n\n身高175')
    expect(ids).toEqual([1, 3])
  })
})
