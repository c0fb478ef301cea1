// @vitest-environment happy-dom
// The import dialog driven as the user drives it: a CSV file chosen in its file input, the header
// mapping and the bulk write answered by the fake core.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))
const { core, calls, resetFakeShell } = await import('../../testing/fakeShell.js')
const { default: ExcelImportDialog } = await import('./ExcelImportDialog.vue')
const { IMPORT_CHUNK_ROWS, NO_HEADER_FOUND, NO_NAME_COLUMN, importResultText } = await import('../../utils/excelImport.js')
const { default: ExcelJS } = await import('exceljs')
const { useAuthStore } = await import('../../stores/auth.js')

enableAutoUnmount(afterEach)
beforeEach(() => {
  setActivePinia(createPinia())
  resetFakeShell()
  useAuthStore().userInfo = { id: 'u1', role: 'admin', matcherDbId: 1 }
  document.body.innerHTML = ''
})

const settled = () => vi.waitFor(() => expect(document.body.querySelector('.excel-import .state, .excel-import .summary')?.textContent).toMatch(/操作失败|待导入/))

async function chooseFile(contents, name) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  const w = mount(ExcelImportDialog, { props: { modelValue: true }, global: { plugins: [ElementPlus, router] }, attachTo: document.body })
  await flushPromises()
  const input = document.body.querySelector('input.excel-input')
  Object.defineProperty(input, 'files', { value: [new File([contents], name)] })
  input.dispatchEvent(new Event('change'))
  await settled()
  return w
}
const chooseCsv = (text) => chooseFile(text, 'clients.csv')
const bodyText = () => document.body.querySelector('.excel-import').textContent
const radio = (scope, label) => [...scope.querySelectorAll('.el-radio-button')].find((b) => b.textContent.trim() === label).querySelector('input')
// The gender of every row whose sheet does not give one.
async function chooseForAll(label) {
  radio(document.body.querySelector('.gender-all'), label).click()
  await flushPromises()
}
const confirmButton = () => document.body.querySelector('.import-confirm')

describe('spreadsheet import dialog', () => {
  it('says that no header was found instead of importing nothing', async () => {
    core.map_excel_headers = () => '{}'
    await chooseCsv('2024 名单\n总计 3 人\n王,1\n')
    expect(bodyText()).toContain('操作失败')
    expect(bodyText()).toContain(NO_HEADER_FOUND)
    expect(calls.map((c) => c.name)).not.toContain('bulk_add_members')
  })

  it('names the rows the core skipped as already held', async () => {
    core.map_excel_headers = () => JSON.stringify({ 姓名: 'name', 手机: 'phone' })
    core.bulk_add_members = ({ sheetRows }) => ({ inserted: 1, duplicates: sheetRows.slice(1), refused: [] })
    await chooseCsv('客户名单（导出）\n姓名,手机\n甲,13800000001\n乙,13800000002\n丙,13800000003\n')
    expect(bodyText()).toContain('共 3 条记录待导入')
    await chooseForAll('男')
    document.body.querySelector('.import-confirm').click()
    await vi.waitFor(() => expect(bodyText()).toContain('成功导入 1 条历史档案'))
    expect(document.body.querySelector('.import-duplicates').textContent).toBe('2 条因手机号或微信已存在，视为重复档案已跳过（第 4、5 行）')
    expect(document.body.querySelector('.import-done')).not.toBeNull()
    expect(calls.find((c) => c.name === 'map_excel_headers').args.headers).toEqual(['姓名', '手机'])
    // Each record goes with its row of the sheet (the title is row 1, the header row 2).
    expect(calls.find((c) => c.name === 'bulk_add_members').args.sheetRows).toEqual([3, 4, 5])
  })

  it('says that nothing was imported when the core held every record already, and announces no import', async () => {
    core.map_excel_headers = () => JSON.stringify({ 姓名: 'name', 手机: 'phone' })
    core.bulk_add_members = ({ sheetRows }) => ({ inserted: 0, duplicates: sheetRows, refused: [] })
    const w = await chooseCsv('姓名,手机\n甲,13800000001\n乙,13800000002\n丙,13800000003\n')
    await chooseForAll('女')
    document.body.querySelector('.import-confirm').click()
    await vi.waitFor(() => expect(bodyText()).toMatch(/未导入|成功导入/))
    expect(bodyText()).toContain(importResultText(0, 3))
    expect(bodyText()).not.toContain('成功导入')
    expect(document.body.querySelector('.import-done, .el-message--success')).toBeNull()
    expect(w.emitted('imported')).toBeUndefined()
  })

  it('marks the rows it knows the core will refuse, and lists imported, duplicate and refused rows apart, not as a success', async () => {
    core.map_excel_headers = () => JSON.stringify({ 姓名: 'name', 手机: 'phone' })
    const long = '张'.repeat(200)
    core.bulk_add_members = ({ members, sheetRows }) => ({
      inserted: members.length - 2,
      duplicates: [sheetRows[1]],
      refused: [{ row: sheetRows[2], message: '姓名过长（最多 100 个字符）' }],
    })
    const w = await chooseCsv(`姓名,手机\n甲,13800000001\n乙,13800000002\n\n${long},13800000003\n丁,13800000004\n`)
    expect(bodyText()).toContain('共 4 条记录待导入')
    expect(document.body.querySelector('.expected-refusals').textContent).toContain('第 5 行：姓名过长（最多 100 个字符）')
    await chooseForAll('女')
    document.body.querySelector('.import-confirm').click()
    await vi.waitFor(() => expect(bodyText()).toContain('成功导入 2 条历史档案'))
    expect(document.body.querySelector('.import-done')).toBeNull()
    expect(document.body.querySelector('.import-partial')).not.toBeNull()
    expect(document.body.querySelector('.import-duplicates').textContent).toBe('1 条因手机号或微信已存在，视为重复档案已跳过（第 3 行）')
    const refused = document.body.querySelector('.import-refused').textContent
    expect(refused).toContain('1 行未能导入，其余已导入')
    expect(refused).toContain('第 5 行：姓名过长（最多 100 个字符）')
    expect(document.body.querySelector('.el-message--success')).toBeNull()
    expect(document.body.querySelector('.el-message--warning').textContent).toContain(importResultText(2, 1, 1))
    expect(w.emitted('imported')).toEqual([[2, 1]])
  })

  it('marks the rows whose numbers are past the ranges the core holds them to', async () => {
    core.map_excel_headers = () => JSON.stringify({ 姓名: 'name', 手机: 'phone', 身高: 'height', 体重: 'weight' })
    await chooseCsv('姓名,手机,身高,体重\n甲,13800000001,175,60\n乙,13800000002,1.75,60\n丙,13800000003,170,250\n')
    expect(bodyText()).toContain('共 3 条记录待导入')
    const expected = document.body.querySelector('.expected-refusals').textContent
    expect(expected).toContain('以下 2 行超出长度或数值范围限制')
    expect(expected).toContain('第 3 行：身高 (cm)应为 140 到 220 之间的整数')
    expect(expected).toContain('第 4 行：体重 (kg)应为 30 到 200 之间的整数')
    expect(expected).not.toContain('第 2 行')
  })

  it('names the sheet it read, past a hidden first sheet, and reads the one the user picks', async () => {
    const book = new ExcelJS.Workbook()
    book.addWorksheet('下拉选项', { state: 'hidden' }).addRow(['性别'])
    book.getWorksheet('下拉选项').addRow(['男'])
    book.addWorksheet('填写说明').addRow(['请在“客户名单”中每行填写一位客户'])
    const clients = book.addWorksheet('客户名单')
    clients.addRow(['姓名', '手机'])
    clients.addRow(['甲', '13800000001'])
    clients.addRow(['乙', '13800000002'])
    const fields = { 姓名: 'name', 手机: 'phone' }
    core.map_excel_headers = ({ headers }) => JSON.stringify(Object.fromEntries(headers.filter((h) => fields[h]).map((h) => [h, fields[h]])))
    await chooseFile(await book.xlsx.writeBuffer(), '名单.xlsx')
    expect(document.body.querySelector('.sheet-name').textContent).toBe('客户名单')
    expect(bodyText()).toContain('共 2 条记录待导入')
    const choice = (label) => [...document.body.querySelectorAll('.sheet-picker .el-radio-button')].find((b) => b.textContent.trim() === label)
    expect(choice('下拉选项（隐藏）')).toBeTruthy()

    // A sheet of one line of notes: no data rows, said with the sheet's name and the way back.
    choice('填写说明').querySelector('input').click()
    await vi.waitFor(() => expect(bodyText()).toContain('文件中没有数据行'))
    expect(bodyText()).toContain('工作表：填写说明')
    choice('客户名单').querySelector('input').click()
    await vi.waitFor(() => expect(document.body.querySelector('.sheet-name')?.textContent).toBe('客户名单'))
    expect(bodyText()).toContain('共 2 条记录待导入')
    expect(calls.filter((c) => c.name === 'map_excel_headers').map((c) => c.args.headers)).toEqual([['姓名', '手机'], ['姓名', '手机']])
  })

  it('names the rows whose phone Excel shortened or that hold no number, says how to keep the full number, and imports them as written', async () => {
    core.map_excel_headers = () => JSON.stringify({ 姓名: 'name', 手机: 'phone' })
    core.bulk_add_members = ({ members }) => ({ inserted: members.length, duplicates: [], refused: [] })
    await chooseCsv('姓名,手机\n甲,无\n乙,无\n丙,1.38001E+10\n丁,1.38001E+10\n戊,13800000001\n己,-\n')
    expect(bodyText()).toContain('共 6 条记录待导入')
    const shortened = document.body.querySelector('.phone-shortened').textContent
    expect(shortened).toContain('第 4、5 行的手机号是 Excel 缩写成科学计数法的数字（如 1.38001E+10）')
    expect(shortened).toContain('照常导入')
    expect(shortened).toContain('单元格格式设为“文本”')
    expect(document.body.querySelector('.phone-no-number').textContent).toContain('第 2、3、7 行的手机号（如“无”）不是号码')
    await chooseForAll('男')
    document.body.querySelector('.import-confirm').click()
    await vi.waitFor(() => expect(bodyText()).toContain('成功导入 6 条历史档案'))
    expect(calls.find((c) => c.name === 'bulk_add_members').args.members.map((m) => m.phone)).toEqual(['无', '无', '1.38001E+10', '1.38001E+10', '13800000001', '-'])
    expect(document.body.querySelector('.import-done .phone-shortened').textContent).toContain('第 4、5 行')
    expect(document.body.querySelector('.import-done .phone-shortened').textContent).toContain('补全手机号')
    expect(document.body.querySelector('.import-done .phone-no-number').textContent).toContain('第 2、3、7 行')
  })
  it('asks for the genders the sheet does not give, stores none of them as a man unasked, and leaves out the rows the user skips', async () => {
    core.map_excel_headers = () => JSON.stringify({ 姓名: 'name', 性别: 'gender', 手机: 'phone' })
    core.bulk_add_members = ({ members }) => ({ inserted: members.length, duplicates: [], refused: [] })
    await chooseCsv('姓名,性别,手机\n甲,女士,13800000001\n乙,未知,13800000002\n丙,,13800000003\n丁,M,13800000004\n')
    const unread = document.body.querySelector('.gender-unread')
    expect(unread.textContent).toContain('以下 2 行的性别无法识别')
    expect([...unread.querySelectorAll('.gender-row')].map((r) => r.querySelector('span').textContent)).toEqual(['第 3 行（“未知”）', '第 4 行（未填）'])
    expect(confirmButton().disabled).toBe(true)
    radio(unread.querySelectorAll('.gender-row')[0], '女').click()
    await flushPromises()
    expect(confirmButton().disabled).toBe(true)
    await chooseForAll('跳过这些行')
    expect(confirmButton().disabled).toBe(false)
    expect(confirmButton().textContent).toContain('确认导入全部 3 条')
    confirmButton().click()
    await vi.waitFor(() => expect(bodyText()).toContain('成功导入 3 条历史档案'))
    const sent = calls.find((c) => c.name === 'bulk_add_members').args
    expect(sent.members.map((m) => [m.name, m.gender])).toEqual([['甲', 'female'], ['乙', 'female'], ['丁', 'male']])
    expect(sent.sheetRows).toEqual([2, 3, 5])
    expect(document.body.querySelector('.rows-gender-skipped').textContent).toBe('第 4 行（1 行）性别无法识别，按您的选择未导入')
  })

  it('with the AI unreachable, refuses a sheet whose name column the local words miss instead of importing nameless rows', async () => {
    core.map_excel_headers = () => {
      throw new Error('连接云端失败')
    }
    await chooseCsv('客户代号,性别,手机\nA01,女,13800000001\n')
    expect(bodyText()).toContain(NO_NAME_COLUMN)
    expect(calls.map((c) => c.name)).not.toContain('bulk_add_members')
  })

  it('writes a large sheet in chunks, and after a failed chunk keeps the earlier ones, names its rows and resumes from it', async () => {
    core.map_excel_headers = () => JSON.stringify({ 姓名: 'name', 性别: 'gender', 手机: 'phone' })
    let failures = 1
    core.bulk_add_members = ({ members }) => {
      if (calls.filter((c) => c.name === 'bulk_add_members').length === 2 && failures-- > 0) throw new Error('数据库错误: disk I/O error')
      return { inserted: members.length, duplicates: [], refused: [] }
    }
    const count = IMPORT_CHUNK_ROWS + 2
    const lines = Array.from({ length: count }, (_, i) => `客户${i},${i % 2 ? '女' : '男'},139${String(i).padStart(8, '0')}`)
    const w = await chooseCsv(`姓名,性别,手机\n${lines.join('\n')}\n`)
    expect(bodyText()).toContain(`共 ${count} 条记录待导入`)
    confirmButton().click()
    await vi.waitFor(() => expect(document.body.querySelector('.chunk-failure')).not.toBeNull())
    const failure = document.body.querySelector('.chunk-failure').textContent
    expect(failure).toContain(`第 ${IMPORT_CHUNK_ROWS + 2}–${IMPORT_CHUNK_ROWS + 3} 行（2 条）未能写入：数据库错误: disk I/O error`)
    expect(failure).toContain(`已写入的 ${IMPORT_CHUNK_ROWS} 条档案已保存`)
    expect(document.body.querySelector('.import-partial')).not.toBeNull()
    document.body.querySelector('.import-resume').click()
    await vi.waitFor(() => expect(bodyText()).toContain(`成功导入 ${count} 条历史档案`))
    expect(document.body.querySelector('.chunk-failure')).toBeNull()
    expect(document.body.querySelector('.import-done')).not.toBeNull()
    const sizes = calls.filter((c) => c.name === 'bulk_add_members').map((c) => [c.args.members.length, c.args.sheetRows[0]])
    expect(sizes).toEqual([[IMPORT_CHUNK_ROWS, 2], [2, IMPORT_CHUNK_ROWS + 2], [2, IMPORT_CHUNK_ROWS + 2]])
    expect(w.emitted('imported')).toEqual([[IMPORT_CHUNK_ROWS, 2], [count, 0]])
  })

  it('names in the summary of a re-import the rows it skipped and the rows that have no phone or WeChat', async () => {
    core.map_excel_headers = () => JSON.stringify({ 姓名: 'name', 性别: 'gender', 手机: 'phone', 微信: 'wechat' })
    core.bulk_add_members = ({ members, sheetRows }) => ({ inserted: members.length - 2, duplicates: [sheetRows[0], sheetRows[2]], refused: [] })
    await chooseCsv('姓名,性别,手机,微信\n甲,女,13800000001,\n乙,女,,\n丙,男,,bing88\n,男,,\n丁,男,,\n')
    expect(document.body.querySelector('.rows-no-contact').textContent).toContain('第 3、6 行（2 条）既没有手机号也没有微信，无法查重')
    confirmButton().click()
    await vi.waitFor(() => expect(bodyText()).toContain('成功导入 2 条历史档案'))
    expect(document.body.querySelector('.import-duplicates').textContent).toBe('2 条因手机号或微信已存在，视为重复档案已跳过（第 2、4 行）')
    expect(document.body.querySelector('.rows-skipped').textContent).toBe('第 5 行（1 行）没有姓名、手机号或自我介绍，未导入')
    expect(document.body.querySelector('.rows-no-contact').textContent).toBe(
      '第 3、6 行（2 条）既没有手机号也没有微信，无法查重：已作为新档案保存；同一表格再导入一次，这些客户会再保存一份',
    )
  })

  it('names the pictures of the sheet as not imported', async () => {
    core.map_excel_headers = () => JSON.stringify({ 姓名: 'name', 性别: 'gender' })
    core.bulk_add_members = ({ members }) => ({ inserted: members.length, duplicates: [], refused: [] })
    const book = new ExcelJS.Workbook()
    const sheet = book.addWorksheet('客户')
    sheet.addRow(['姓名', '性别', '照片'])
    sheet.addRow(['甲', '女', null])
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')
    sheet.addImage(book.addImage({ buffer: png, extension: 'png' }), { tl: { col: 2, row: 1 }, ext: { width: 28, height: 28 } })
    await chooseFile(await book.xlsx.writeBuffer(), '名单.xlsx')
    confirmButton().click()
    await vi.waitFor(() => expect(bodyText()).toContain('成功导入 1 条历史档案'))
    expect(document.body.querySelector('.import-done .pictures-notice').textContent).toBe('表格中的 1 张图片（第 2 行）未导入：导入只读取文字，照片请在客户档案中另行上传')
  })
})

describe('phone cells as the core reads them', () => {
  it('shows the number the check compares for a cell with a remark, an extension or two numbers', async () => {
    core.map_excel_headers = () => JSON.stringify({ 姓名: 'name', 手机: 'phone' })
    core.read_phone_numbers = ({ phones }) =>
      phones.map((p) => (p.startsWith('137') ? { kind: 'number', shown: '137 0000 1111', extension: '', others: ['137 0000 2222'] } : { kind: 'number', shown: '139 1234 5678', extension: '', others: [] }))
    await chooseCsv('姓名,手机\n甲,13912345678（本人）\n乙,13800000002\n丙,137 0000 1111 / 137 0000 2222\n')
    await vi.waitFor(() => expect(document.body.querySelector('.phone-written')).not.toBeNull())
    expect(document.body.querySelector('.phone-written').textContent).toBe(
      '第 2、4 行的手机号写着备注、分机或几个号码（如“13912345678（本人）”：按号码 139 1234 5678 查重）：照常导入，按其中的号码查重，原文照存',
    )
    // Only the cells that hold more than a number are read.
    expect(calls.find((c) => c.name === 'read_phone_numbers').args.phones).toEqual(['13912345678（本人）', '137 0000 1111 / 137 0000 2222'])
  })
})
