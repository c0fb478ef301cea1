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

const { useAiParseSubmit, fillEmptyFields, tokenDiff, buildFieldDiffs, computeChangedFields, uploadFailureText } = await import('./useAiParseSubmit.js')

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

describe('files read for the extraction', () => {
  const sentText = () => calls.find(([n]) => n === 'spawn_background_ai_parse')[1].request.text

  it('decodes a GBK text file as a CSV file is decoded, and keeps a Word table row on one line', async () => {
    const { default: JSZip } = await import('jszip')
    const zip = new JSZip()
    const cell = (t) => `<w:tc><w:tcPr/><w:p><w:r><w:t>${t}</w:t></w:r></w:p></w:tc>`
    zip.file(
      'word/document.xml',
      '<w:document><w:body><w:p><w:r><w:t>个人简介</w:t></w:r></w:p><w:tbl><w:tblPr/>' +
        `<w:tr><w:trPr/>${cell('姓名')}${cell('沈梦瑶')}</w:tr>` +
        `<w:tr>${cell('出生日期')}<w:tc><w:p><w:r><w:t>1990年</w:t></w:r></w:p><w:p><w:r><w:t xml:space="preserve">5月 &amp; 3日</w:t></w:r></w:p></w:tc></w:tr>` +
        '</w:tbl><w:p><w:r><w:t>完</w:t></w:r></w:p></w:body></w:document>',
    )
    const docx = new File([await zip.generateAsync({ type: 'uint8array' })], '介绍.docx')
    // "姓名：王芳" in GBK.
    const gbk = new File([new Uint8Array([0xd0, 0xd5, 0xc3, 0xfb, 0xa3, 0xba, 0xcd, 0xf5, 0xb7, 0xbc])], '资料.txt')
    core.spawn_background_ai_parse = 'task-4'
    const { s } = session()
    s.fileList.value = [{ name: '资料.txt', file: gbk }, { name: '介绍.docx', file: docx }]
    await s.startParse()
    expect(sentText()).toBe('姓名：王芳\n\n个人简介\n姓名\t沈梦瑶\n出生日期\t1990年 5月 & 3日\n完')
  })
})

describe('uploadFailureText', () => {
  it('blames the network only when nothing answered', () => {
    const failure = (message, kind) => Object.assign(new Error(message), { kind })
    const cases = [
      [[failure('无法连接对象存储 http://a', 'network')], '文件上传失败，请检查网络后重试'],
      [[], '文件上传失败，请检查网络后重试'],
      [[failure('无法连接对象存储 http://a', 'network'), failure('页面的内容安全策略不允许连接对象存储 http://a', 'policy')],
        '文件上传失败：页面的内容安全策略不允许连接对象存储 http://a'],
      [[failure('对象存储拒绝了请求: AccessDenied: no', 'store')], '文件上传失败：对象存储拒绝了请求: AccessDenied: no'],
      [[failure('本地文件只能在桌面窗口中读取')], '文件上传失败：本地文件只能在桌面窗口中读取'],
    ]
    for (const [failures, text] of cases) expect(uploadFailureText(failures)).toBe(text)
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
    expect(computeChangedFields({ name: '', height: 170, id: 3 }, { name: 'x', height: 160 })).toEqual(['身高 (cm)'])
    expect(tokenDiff('abc 你好', 'abd 你好')).toEqual([
      { text: 'abc', type: 'delete' },
      { text: 'abd', type: 'insert' },
      { text: ' 你好', type: 'equal' },
    ])
  })

  it('a text diff keeps every character of both texts, underscores and symbols included', () => {
    const sides = (segments, drop) => segments.filter((s) => s.type !== drop).map((s) => s.text).join('')
    for (const [before, after] of [
      ['a_b_c', 'a_b_d'],
      ['wx_zhang_01', 'wx_zhang_02'],
      ['__init__', 'init'],
      ['张_三 (备注)', '张_四 【备注】'],
      ['', 'only_new'],
    ]) {
      const segments = tokenDiff(before, after)
      expect(sides(segments, 'insert'), before).toBe(before)
      expect(sides(segments, 'delete'), after).toBe(after)
    }
    expect(tokenDiff('a_b_c', 'a_b_d')).toEqual([
      { text: 'a_b_', type: 'equal' },
      { text: 'c', type: 'delete' },
      { text: 'd', type: 'insert' },
    ])
  })
})
