// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'

const core = {}
const calls = []
vi.mock('../../shell/index.js', () => ({
  isInShell: () => true,
  listen: vi.fn(),
  invoke: vi.fn(async (name, args) => {
    calls.push({ name, args })
    if (!(name in core)) throw `Command ${name} not found`
    return core[name](args)
  }),
}))
// The page's file chooser (what it was asked for, and its choices: paths picked in the desktop
// window's dialog, or browser files that are copied to the uploads folder), and the data folder the
// desktop window would name.
const chosen = { files: [], asked: [] }
vi.mock('../../services/localFiles.js', async (importOriginal) => ({
  ...(await importOriginal()),
  chooseLocalFiles: async (options) => {
    chosen.asked.push(options)
    if (chosen.files instanceof Error) throw chosen.files
    return chosen.files
  },
  localPathOf: async (choice) => choice.localPath ?? `/tmp/uploads/${choice.file.name}`,
  localDisplayUrl: async (path) => `asset://localhost/data/${path}`,
}))

const { default: AttachmentManager } = await import('./AttachmentManager.vue')

const remote = {
  key: 'remote:7f0c',
  fileName: '对方的照片.jpg',
  fileType: 'jpg',
  fileSize: 2048,
  availability: 'metadata_only',
  unavailableReason: 'not_on_this_device',
  thumbnailPath: '',
  filePath: '',
  createdAt: '2025-03-01 10:00:00',
}
const missing = {
  key: 'local:4',
  localId: 4,
  fileName: 'gone.png',
  fileType: 'png',
  fileSize: 100,
  availability: 'metadata_only',
  unavailableReason: 'local_file_missing',
  thumbnailPath: 'attachments/thumbnails/4.webp',
  filePath: 'attachments/member/3/gone.png',
  createdAt: '2025-03-02 10:00:00',
}

function mountManager(props = {}) {
  return mount(AttachmentManager, {
    props: { entityType: 'member', entityId: 3, ...props },
    global: { plugins: [ElementPlus] },
    attachTo: document.body,
  })
}

const rowOf = (w, name) => w.findAll('.el-table__row').find((r) => r.text().includes(name))

beforeEach(() => {
  calls.length = 0
  chosen.asked.length = 0
  for (const k of Object.keys(core)) delete core[k]
  document.body.innerHTML = ''
})

describe('AttachmentManager', () => {
  it('lists a file of another device as plain text without actions, and a missing file with its old thumbnail', async () => {
    core.list_client_attachments = () => [remote, missing]
    const w = mountManager()
    await flushPromises()
    const r = rowOf(w, '对方的照片.jpg')
    expect(r.text()).toContain('无本机文件')
    expect(r.text()).toContain('这条记录来自对方设备，文件本身尚未同步到本机')
    expect(r.find('.attachment-link').exists()).toBe(false)
    expect(r.find('img').exists()).toBe(false)
    expect(r.text()).not.toContain('编辑')
    const m = rowOf(w, 'gone.png')
    expect(m.text()).toContain('本机没有这个文件：可能已被移动或删除，或资料是从备份恢复的（备份只带资料，不带文件）。在「档案附件」里重新添加同一个文件即可找回，也可以把原电脑数据文件夹里的 attachments 文件夹整个复制到本机的数据文件夹')
    expect(m.find('.attachment-link').exists()).toBe(false)
    expect(m.find('img').attributes('src')).toBe('asset://localhost/data/attachments/thumbnails/4.webp')
    expect(m.text()).toContain('编辑')
    // The whole upload time, the date over the time of day.
    expect(m.findAll('.attachment-time span').map((x) => x.text())).toEqual(['2025-03-02', '10:00:00'])
    w.unmount()
  })

  it('adds three files of which one fails, warns, and shows the two new ones', async () => {
    const stored = []
    core.list_client_attachments = () => stored
    core.upload_attachment = ({ params }) => {
      if (params.fileNameOverride === 'b.pdf') throw '文件超过 100MB 限制'
      const item = { ...missing, key: `local:${stored.length + 10}`, localId: stored.length + 10, fileName: params.fileNameOverride, availability: 'local', unavailableReason: null }
      stored.push(item)
      return item
    }
    chosen.files = ['a.png', 'b.pdf', 'c.txt'].map((name) => ({ name, file: { name } }))
    const w = mountManager()
    await flushPromises()
    expect(w.text()).toContain('暂无文件')
    await w.find('.attachment-header button').trigger('click')
    await flushPromises()
    const uploads = calls.filter((c) => c.name === 'upload_attachment').map((c) => c.args.params)
    expect(uploads.map((p) => [p.filePath, p.purpose, p.entityType, p.entityId])).toEqual([
      ['/tmp/uploads/a.png', 'document', 'member', 3],
      ['/tmp/uploads/b.pdf', 'document', 'member', 3],
      ['/tmp/uploads/c.txt', 'document', 'member', 3],
    ])
    expect(document.body.querySelector('.el-message--warning')?.textContent).toContain('2 个文件添加成功，1 个失败')
    expect(w.findAll('.el-table__row').map((r) => r.find('.attachment-link').text())).toEqual(['a.png', 'c.txt'])
    expect(w.emitted('change')).toHaveLength(1)
    w.unmount()
  })

  it('uploads the paths picked in the desktop dialog of every file under their own names', async () => {
    const stored = []
    core.list_client_attachments = () => stored
    core.upload_attachment = ({ params }) => stored.push({ ...missing, key: `local:${stored.length + 20}`, localId: stored.length + 20 })
    chosen.files = [{ name: '合同.PDF', localPath: '/home/u/文档/合同.PDF' }]
    const w = mountManager({ purpose: 'contract', activityLogId: 5 })
    await flushPromises()
    await w.find('.attachment-header button').trigger('click')
    await flushPromises()
    expect(chosen.asked).toEqual([{ filters: [{ name: '所有文件', extensions: ['*'] }], multiple: true }])
    expect(calls.filter((c) => c.name === 'upload_attachment').map((c) => c.args.params)).toEqual([
      { entityType: 'member', entityId: 3, filePath: '/home/u/文档/合同.PDF', purpose: 'contract', activityLogId: 5 },
    ])
    expect(document.body.querySelector('.el-message--success')?.textContent).toContain('已添加 1 个文件')
    w.unmount()
  })

  it('does nothing when the choice is cancelled and shows a failing dialog', async () => {
    core.list_client_attachments = () => []
    chosen.files = []
    const w = mountManager()
    await flushPromises()
    await w.find('.attachment-header button').trigger('click')
    await flushPromises()
    expect(calls.some((c) => c.name === 'upload_attachment')).toBe(false)
    expect(document.body.querySelector('.el-message')).toBeNull()
    chosen.files = new Error('对话框打不开')
    await w.find('.attachment-header button').trigger('click')
    await flushPromises()
    expect(document.body.querySelector('.el-message--error')?.textContent).toContain('对话框打不开')
    expect(w.emitted('change')).toBeUndefined()
    w.unmount()
  })

  it('renders nothing read-only and empty when asked to hide', async () => {
    core.list_client_attachments = () => []
    const w = mountManager({ editable: false, hideWhenEmpty: true })
    await flushPromises()
    expect(w.find('.attachment-manager').exists()).toBe(false)
    w.unmount()
  })
})
