// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createRouter, createMemoryHistory } from 'vue-router'
import ElementPlus from 'element-plus'

const core = {}
const calls = []
vi.mock('../../shell/index.js', () => ({
  isInShell: () => true,
  listen: vi.fn(async () => () => {}),
  invoke: vi.fn(async (name, args) => {
    calls.push({ name, args })
    if (!(name in core)) throw `Command ${name} not found`
    return core[name](args)
  }),
}))
const chosen = { files: [] }
vi.mock('../../services/localFiles.js', async (importOriginal) => ({
  ...(await importOriginal()),
  chooseLocalFiles: async () => chosen.files,
  localPathOf: async (choice) => choice.localPath ?? `/tmp/uploads/${choice.file.name}`,
  resolveLocalPath: async (path) => `/data/${path}`,
  localDisplayUrl: async (path) => `asset://localhost/data/${path}`,
}))

const { default: Timeline } = await import('./Timeline.vue')
const { useAuthStore } = await import('../../stores/auth.js')

function mountTimeline(props = {}) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  return mount(Timeline, {
    props: { entityType: 'member', entityId: 3, limit: 50, ...props },
    global: { plugins: [pinia, router, ElementPlus] },
    attachTo: document.body,
  })
}

const dialogButton = (text) => [...document.body.querySelectorAll('.el-dialog__footer button')].find((b) => b.textContent.trim() === text)

beforeEach(() => {
  calls.length = 0
  for (const k of Object.keys(core)) delete core[k]
  document.body.innerHTML = ''
  core.get_entity_timeline = () => []
  core.count_unparsed_items = () => 0
})

describe('Timeline', () => {
  it('keeps the note and its first file when the second upload fails, and stays open', async () => {
    core.add_activity_log = () => 91
    core.upload_attachment = ({ params }) => {
      if (params.fileNameOverride === 'b.jpg') throw { error: 'IO_ERROR', message: 'IO 错误: 读取文件失败' }
      return { id: 1 }
    }
    chosen.files = ['a.jpg', 'b.jpg'].map((name) => ({ name, file: { name } }))
    const w = mountTimeline()
    await flushPromises()
    expect(w.text()).toContain('暂无活动记录')
    expect(w.text()).not.toContain('AI解析')
    await w.findAll('.timeline-toolbar button').find((b) => b.text() === '添加内容').trigger('click')
    await flushPromises()
    expect(dialogButton('保存').disabled).toBe(true)
    document.body.querySelector('.note-pick').click()
    await flushPromises()
    dialogButton('保存').click()
    await flushPromises()
    const entry = calls.find((c) => c.name === 'add_activity_log').args
    expect(entry).toMatchObject({ actionType: '添加记录', content: '添加了文件', actorId: null, metadata: '{"fileCount":2}', parsedAt: null })
    const uploads = calls.filter((c) => c.name === 'upload_attachment').map((c) => c.args.params)
    expect(uploads.map((p) => [p.fileNameOverride, p.purpose, p.activityLogId, p.parsedAt])).toEqual([
      ['a.jpg', 'timeline_record', 91, null],
      ['b.jpg', 'timeline_record', 91, null],
    ])
    expect(document.body.querySelector('.el-message--error')?.textContent).toContain('文件操作失败，请检查文件是否存在')
    expect(document.body.querySelector('.note-files')?.textContent).toContain('b.jpg')
    w.unmount()
  })

  it('takes four of six unparsed images into the parse and marks the rest over the limit', async () => {
    core.count_unparsed_items = () => 7
    core.get_unparsed_activity_logs = () => [{ id: 5, content: '身高168' }]
    core.get_unparsed_attachments = () =>
      [1, 2, 3, 4, 5, 6].map((id) => ({ id, fileName: `p${id}.jpg`, filePath: `attachments/member/3/p${id}.jpg`, thumbnailPath: '' }))
    core.get_member_by_id = () => ({ id: 3, height: 165 })
    core.spawn_background_ai_parse = () => 'task-1'
    const w = mountTimeline()
    useAuthStore().userInfo = { matcherDbId: 9, role: 'admin' }
    await flushPromises()
    const badge = w.find('.timeline-parse-badge')
    expect(badge.text()).toContain('7')
    await badge.find('button').trigger('click')
    await flushPromises()
    const dialog = document.body.querySelector('.parse-preview-dialog')
    expect(dialog.textContent).toContain('本次解析 4 张图片（配额 4），剩余 2 张可在解析后再次点击')
    expect([...dialog.querySelectorAll('.parse-file.over')].map((f) => f.textContent.replace('超出配额', '').trim())).toEqual(['p5.jpg', 'p6.jpg'])
    dialogButton('确认解析').click()
    await flushPromises()
    const request = calls.find((c) => c.name === 'spawn_background_ai_parse').args.request
    expect(request.text).toBe('身高168')
    expect(request.imagePaths).toEqual([1, 2, 3, 4].map((i) => `/data/attachments/member/3/p${i}.jpg`))
    expect(request.compressImages).toBe(false)
    expect(request.memberId).toBe(3)
    expect(JSON.parse(request.currentProfile)).toEqual({ id: 3, height: 165 })
    w.unmount()
  })
})
