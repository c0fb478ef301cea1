// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'

const core = {}
const calls = []
const handlers = {}
vi.mock('../shell/index.js', () => ({
  isInShell: () => true,
  listen: vi.fn(async (event, cb) => {
    handlers[event] = cb
    return () => {}
  }),
  invoke: vi.fn(async (name, args) => {
    calls.push([name, args])
    if (!(name in core)) throw `Command ${name} not found`
    return typeof core[name] === 'function' ? core[name](args) : core[name]
  }),
}))
vi.mock('../stores/auth.js', () => ({ useAuthStore: () => ({ token: 'jwt', matcherDbId: 7 }) }))

const { useAiParseSubmit, fillEmptyFields, tokenDiff, buildFieldDiffs, computeChangedFields } = await import('./useAiParseSubmit.js')

function session() {
  const seen = { errors: [], successes: [], parsed: [] }
  const s = useAiParseSubmit({
    notifyError: (m) => seen.errors.push(m),
    notifySuccess: (m) => seen.successes.push(m),
    onParsed: (r) => seen.parsed.push(r),
  })
  return { s, seen }
}
const flush = async () => {
  for (let i = 0; i < 5; i++) await nextTick()
}

beforeEach(() => {
  setActivePinia(createPinia())
  for (const k of Object.keys(core)) delete core[k]
  calls.length = 0
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('a parse of pasted text', () => {
  it('sends the text alone and delivers the readable result', async () => {
    core.spawn_background_ai_parse = 'task-1'
    const { s, seen } = session()
    s.pastedText.value = '张三，男，杭州'
    await s.startParse()
    expect(calls.at(-1)).toEqual(['spawn_background_ai_parse', {
      request: { jwtToken: 'jwt', text: '张三，男，杭州', currentProfile: null, imageUrls: null, imagePaths: null, compressImages: true, memberId: null },
    }])
    handlers['task-done']({ payload: { taskId: 'task-1', parsedData: '{"name":"张三"}' } })
    await flush()
    expect(seen.parsed).toEqual([{ name: '张三' }])
    expect(seen.successes.at(-1)).toBe('AI 解析完成')
    expect(s.parsing.value).toBe(false)
  })

  it('a result that cannot be read ends with the format message, never with an empty profile', async () => {
    core.spawn_background_ai_parse = 'task-2'
    const { s, seen } = session()
    s.pastedText.value = '一些资料'
    await s.startParse()
    handlers['task-done']({ payload: { taskId: 'task-2', parsedData: '{"name":' } })
    await flush()
    expect(seen.parsed).toEqual([])
    expect(seen.errors).toEqual(['AI 返回的数据格式异常'])
    expect(seen.successes).not.toContain('AI 解析完成')
  })

  it('refuses a Word file it cannot read instead of dropping it', async () => {
    core.spawn_background_ai_parse = 'task-3'
    const { s, seen } = session()
    s.pastedText.value = '补充'
    s.fileList.value = [{ name: '简历.docx', file: new File(['not a zip'], '简历.docx') }]
    await s.startParse()
    expect(calls.some(([n]) => n === 'spawn_background_ai_parse')).toBe(false)
    expect(seen.errors[0]).toMatch(/^解析失败：无法读取 Word 文档「简历.docx」/)
  })
})

describe('profile helpers', () => {
  it('a restored result fills only what the user left empty', () => {
    const typed = { name: '李雷', phone: '', height: undefined, mateMaritalStatus: [] }
    const restored = fillEmptyFields(typed, { name: '韩梅梅', phone: '139', height: 170, mateMaritalStatus: ['未婚'], city: '' })
    expect(restored).toEqual({ name: '李雷', phone: '139', height: 170, mateMaritalStatus: ['未婚'] })
  })

  it('lists changed fields and diffs without the ignored keys', () => {
    expect(buildFieldDiffs({ name: '甲', folderIds: [1] }, { name: '乙' })).toEqual([{ key: 'name', label: '姓名', oldValue: '乙', newValue: '甲' }])
    expect(computeChangedFields({ name: '', height: 170, id: 3 }, { name: 'x', height: 160 })).toEqual(['身高'])
    expect(tokenDiff('abc 你好', 'abd 你好')).toEqual([
      { text: 'abc', type: 'delete' },
      { text: 'abd', type: 'insert' },
      { text: ' 你好', type: 'equal' },
    ])
  })
})
