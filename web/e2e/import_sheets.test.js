// Workbooks as agencies bring them, imported in Chromium against `corvalen --serve` and the cloud
// stand-in: 20,001 rows below a merged group row (基本信息 | 联系方式, as LibreOffice saves it) are
// stored whole, written in chunks; sheets with English and with Traditional headers store women as
// women with their phones; and the summary of a second import of one sheet names the rows it passed
// over and the rows without phone or WeChat, which it stored again. Workbooks as LibreOffice saves
// them (fixtures/, made with `soffice --convert-to xlsx` from typed tables): a notes sheet before
// the client list and an options sheet after it, a title merged across the columns, a blank row and
// a group row above the header, one more blank row among the clients; headers in Traditional
// Chinese and in English; genders written 女/男/M/F/male/Female/先生/女士/男士/女生; birth dates as
// date cells in two formats, as texts in four spellings and as a bare number; WeChat cells that say
// the client has none ("无", "-", "暂无", empty) or that it is the phone ("同手机", "同电话",
// "同手机号"). Every client lands with the fields as written, and a second list of other clients
// with the same WeChat words is stored whole: such words are no one's id.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { after, before, test } from 'node:test'
import ExcelJS from 'exceljs'
import { ipc, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loggedInPage } from './login_walk.js'
import { closeDialog, importAll, preview } from './import_walk.js'

const XLSX = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'
const fixture = (name) => ({ name, mimeType: XLSX, buffer: readFileSync(new URL(`./fixtures/${name}`, import.meta.url)) })

let browser
let cloud
let corvalen
let page
let tenant
before(async () => {
  browser = await launchBrowser()
  cloud = await startCloud()
  tenant = cloud.createTenant('林主管')
  cloud.bindEmail(tenant.admin.matcherDbId, 'sheets-admin@hongniang.cn')
  corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
  page = await loggedInPage(browser, cloud, corvalen, 'sheets-admin@hongniang.cn')
})
after(async () => {
  await page?.close()
  await corvalen?.stop()
  await cloud?.stop()
  await browser?.close()
})

const members = (filter, pageSize = 5) =>
  ipc(page, corvalen.token, 'get_members', { filter, page: 1, pageSize, matchmakerId: tenant.admin.matcherDbId })

async function workbookFile(name, fill) {
  const book = new ExcelJS.Workbook()
  fill(book.addWorksheet('Sheet1'))
  return { name, mimeType: XLSX, buffer: Buffer.from(await book.xlsx.writeBuffer()) }
}

test('20,001 rows below a merged group row are all stored', async () => {
  const rows = 20001
  const file = await workbookFile('会员名单（LibreOffice）.xlsx', (sheet) => {
    sheet.getRow(1).values = ['基本信息', null, null, '联系方式', null]
    sheet.mergeCells('A1:C1')
    sheet.mergeCells('D1:E1')
    sheet.getRow(2).values = ['姓名', '性别', '出生日期', '手机', '微信']
    for (let i = 0; i < rows; i++) {
      sheet.getRow(i + 3).values = [`会员${i}`, i % 3 ? '女' : '男', `19${80 + (i % 15)}-0${1 + (i % 9)}-1${i % 10}`, `135${String(i).padStart(8, '0')}`, `wx_m${i}`]
    }
  })
  await preview(page, file, rows)
  // The header is the second row: the group row's 联系方式 is no phone column.
  const chips = await page.locator('.excel-import .chip').allInnerTexts()
  assert.deepEqual(chips.map((c) => c.split(/\s+/)[0]), ['姓名', '性别', '出生日期', '手机', '微信'])
  await page.screenshot({ path: screenshotPath('import-20001-preview.png') })
  const done = await importAll(page, rows)
  assert.equal(await done.locator('.state-title').innerText(), `成功导入 ${rows} 条历史档案`)
  assert.equal(await page.locator('.excel-import .import-done').count(), 1)
  await closeDialog(page)
  assert.equal((await members({ keyword: '会员' })).total, rows)
  const [last] = (await members({ keyword: `会员${rows - 1}` })).data
  assert.equal(last.gender, 'female')
})

test('English and Traditional headers store women as women, with their phones', async () => {
  const sheets = [
    ['clients-en.xlsx', ['Name', 'Gender', 'Phone', 'Birthday'], [['Mei Lin', 'Female', '13900000101', '1991-04-05'], ['Tom Wu', 'Male', '13900000102', '1988-11-30'], ['Ada Ho', 'F', '13900000103', '1993-01-20']]],
    ['客戶名單.xlsx', ['姓名', '性別', '電話', '出生日期', '學歷'], [['陳美玲', '女', '13900000201', '1990-06-01', '碩士'], ['黃志明', '男', '13900000202', '1987-02-14', '本科'], ['林淑芬', '女士', '13900000203', '1992-09-09', '本科']]],
  ]
  for (const [name, header, data] of sheets) {
    const file = await workbookFile(name, (sheet) => {
      sheet.addRow(header)
      for (const row of data) sheet.addRow(row)
    })
    await preview(page, file, data.length)
    assert.equal(await page.locator('.gender-unread').count(), 0, name)
    const done = await importAll(page, data.length)
    assert.equal(await done.locator('.state-title').innerText(), `成功导入 ${data.length} 条历史档案`, name)
    await closeDialog(page)
    for (const [person, gender, phone, birthDate] of data) {
      const [found] = (await members({ keyword: person })).data
      assert.ok(found, person)
      const detail = await ipc(page, corvalen.token, 'get_member_by_id', { id: found.id, matchmakerId: tenant.admin.matcherDbId })
      const woman = ['Female', 'F', '女', '女士'].includes(gender)
      assert.deepEqual([detail.gender, detail.phone, detail.birthDate], [woman ? 'female' : 'male', phone, birthDate], person)
    }
  }
})

test('the summary of a second import names the rows passed over and the rows without phone or WeChat', async () => {
  const file = await workbookFile('复查名单.xlsx', (sheet) => {
    sheet.addRow(['姓名', '性别', '手机', '微信', '备注'])
    sheet.addRow(['赵敏', '女', '13700000301', '', ''])
    sheet.addRow(['钱多多', '男', '', '', '只留了名字'])
    sheet.addRow(['孙丽', '女', '', 'sunli_0301', ''])
    sheet.addRow(['', '女', '', '', ''])
    sheet.addRow(['李娜', '未知', '', '', ''])
  })
  await preview(page, file, 4)
  // Row 6 says no gender the import can read: the user chooses it.
  assert.match(await page.locator('.gender-unread').innerText(), /第 6 行（“未知”）/)
  await page.locator('.gender-all').getByText('女', { exact: true }).click()
  let done = await importAll(page, 4)
  assert.equal(await done.locator('.state-title').innerText(), '成功导入 4 条历史档案')
  await closeDialog(page)

  await preview(page, file, 4)
  await page.locator('.gender-all').getByText('女', { exact: true }).click()
  done = await importAll(page, 4)
  assert.equal(await done.locator('.state-title').innerText(), '成功导入 2 条历史档案')
  assert.equal(await done.locator('.import-duplicates').innerText(), '2 条因手机号或微信已存在，视为重复档案已跳过（第 2、4 行）')
  assert.equal(await done.locator('.rows-skipped').innerText(), '第 5 行（1 行）没有姓名、手机号或自我介绍，未导入')
  assert.equal(
    await done.locator('.rows-no-contact').innerText(),
    '第 3、6 行（2 条）既没有手机号也没有微信，无法查重：已作为新档案保存；同一表格再导入一次，这些客户会再保存一份',
  )
  await page.screenshot({ path: screenshotPath('import-reimport-summary.png') })
  await closeDialog(page)
  assert.equal((await members({ keyword: '钱多多' })).total, 2)
  assert.equal((await members({ keyword: '李娜' })).data[0].gender, 'female')
})

// The clients of both fixtures, in sheet order: the English list holds the same people with 139
// in place of 138 and "_en" behind their own WeChat ids. `birthDate` null: the cell is the bare
// number 32874, no date to the import, kept in the note.
const CLIENTS = [
  { name: '王芳', gender: 'female', phone: '13800000001', wechat: '无', birthDate: '1990-05-03', education: '本科', height: 165, maritalStatus: '未婚', currentResidence: '上海' },
  { name: '李强', gender: 'male', phone: '13800000002', wechat: '-', birthDate: '1985-12-31', education: '硕士', height: 178, maritalStatus: '离异', currentResidence: '北京' },
  { name: '张伟', gender: 'male', phone: '13800000003', wechat: '暂无', birthDate: '1992-07-08', education: '大专', height: 172, maritalStatus: '未婚', currentResidence: '杭州' },
  { name: '陈静', gender: 'female', phone: '13800000004', wechat: '同手机', birthDate: '1993-02-14', education: '硕士', height: 160, maritalStatus: '未婚', currentResidence: '南京' },
  { name: '刘洋', gender: 'male', phone: '13800000005', wechat: '同电话', birthDate: null, education: '高中', height: 180, maritalStatus: '丧偶', currentResidence: '苏州' },
  { name: '赵敏', gender: 'female', phone: '13800000006', wechat: 'zm_1988', birthDate: '1988-10-01', education: '博士', height: 168, maritalStatus: '离异', currentResidence: '成都' },
  { name: '孙先生', gender: 'male', phone: '13800000007', wechat: 'sun_wx', birthDate: '1979-01-01', education: '本科', height: 175, maritalStatus: '未婚', currentResidence: '广州' },
  { name: '周女士', gender: 'female', phone: '13800000008', wechat: 'zhou-wx', birthDate: '1987-06-15', education: '本科', height: 158, maritalStatus: '未婚', currentResidence: '深圳' },
  { name: '吴磊', gender: 'male', phone: '13800000009', wechat: null, birthDate: '2000-02-29', education: '本科', height: 181, maritalStatus: '未婚', currentResidence: '武汉' },
  { name: '郑爽', gender: 'female', phone: '13800000010', wechat: '同手机号', birthDate: '1995-03-01', education: '本科', height: 163, maritalStatus: '未婚', currentResidence: '西安' },
]
const englishClient = (c) => ({ ...c, phone: `139${c.phone.slice(3)}`, wechat: /[_-]/.test(c.wechat ?? '') && c.wechat !== '-' ? `${c.wechat}_en` : c.wechat })

const LISTS = [
  {
    file: '客户名单-繁体-LibreOffice.xlsx',
    headers: ['姓名', '性別', '電話', '微信號', '出生日期', '學歷', '職業', '身高', '婚姻狀況', '居住地'],
    dateHeader: '出生日期',
    clients: CLIENTS,
  },
  {
    file: 'clients-english-LibreOffice.xlsx',
    headers: ['Name', 'Gender', 'Phone', 'WeChat', 'Date of birth', 'Education', 'Occupation', 'Height', 'Marital status', 'City'],
    dateHeader: 'Date of birth',
    clients: CLIENTS.map(englishClient),
  },
]

async function storedByPhone(phone) {
  const found = await ipc(page, corvalen.token, 'get_members', { filter: { keyword: phone }, page: 1, pageSize: 5, matchmakerId: tenant.admin.matcherDbId })
  assert.equal(found.total, 1, phone)
  return ipc(page, corvalen.token, 'get_member_by_id', { id: found.data[0].id, matchmakerId: tenant.admin.matcherDbId })
}

test('lists LibreOffice saved, with Traditional and English headers, land whole with their fields as written', async () => {
  for (const list of LISTS) {
    const n = list.clients.length
    await preview(page, fixture(list.file), n)
    // The client sheet is read, not the notes before it, and its header below the title and group rows.
    const chips = page.locator('.excel-import .chip')
    const mapped = await chips.evaluateAll((spans) => spans.map((s) => s.firstChild.textContent.trim()))
    assert.deepEqual(mapped, list.headers, list.file)
    assert.equal(await page.locator('.excel-import .gender-unread').count(), 0, list.file)
    assert.match(await page.locator('.excel-import').innerText(), /共 10 条记录待导入(?!（)/, list.file)
    await page.screenshot({ path: screenshotPath(`import-office-${list.headers[0]}-preview.png`) })

    const done = await importAll(page, n)
    assert.equal(await done.locator('.state-title').innerText(), `成功导入 ${n} 条历史档案`, list.file)
    assert.equal(await done.locator('.import-duplicates').count(), 0, list.file)
    await closeDialog(page)

    for (const c of list.clients) {
      const m = await storedByPhone(c.phone)
      const got = { name: m.name, gender: m.gender, phone: m.phone, wechat: m.wechat ?? null, birthDate: m.birthDate ?? null }
      const fields = { education: m.highestEducation, height: m.height, maritalStatus: m.maritalStatus, currentResidence: m.currentResidence }
      assert.deepEqual(got, { name: c.name, gender: c.gender, phone: c.phone, wechat: c.wechat, birthDate: c.birthDate }, `${list.file} ${c.phone}`)
      assert.deepEqual(fields, { education: c.education, height: c.height, maritalStatus: c.maritalStatus, currentResidence: c.currentResidence }, c.phone)
      if (!c.birthDate) assert.match(m.matchmakerNote ?? '', new RegExp(`${list.dateHeader}: 32874`), c.phone)
    }
  }
})
