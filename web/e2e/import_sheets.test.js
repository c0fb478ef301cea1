// Workbooks as agencies bring them, imported in Chromium against `corvalen --serve` and the cloud
// stand-in: 20,001 rows below a merged group row (基本信息 | 联系方式, as LibreOffice saves it) are
// stored whole, written in chunks; sheets with English and with Traditional headers store women as
// women with their phones; and the summary of a second import of one sheet names the rows it passed
// over and the rows without phone or WeChat, which it stored again.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import ExcelJS from 'exceljs'
import { ipc, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loggedInPage } from './login_walk.js'

const XLSX = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'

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

const go = (hash) => page.evaluate((h) => (location.hash = h), hash)
const members = (filter, pageSize = 5) =>
  ipc(page, corvalen.token, 'get_members', { filter, page: 1, pageSize, matchmakerId: tenant.admin.matcherDbId })

async function workbookFile(name, fill) {
  const book = new ExcelJS.Workbook()
  fill(book.addWorksheet('Sheet1'))
  return { name, mimeType: XLSX, buffer: Buffer.from(await book.xlsx.writeBuffer()) }
}

// Opens the import dialog and reads `file` up to its preview.
async function preview(file, records) {
  await go('#/onboarding')
  await page.locator('.mode-card.card-excel').click()
  await page.locator('input.excel-input').setInputFiles(file)
  await page.getByText(`共 ${records} 条记录待导入`).waitFor({ timeout: 120000 })
}

// Confirms the import and waits for its summary.
async function importAll(records) {
  await page.getByRole('button', { name: `确认导入全部 ${records} 条` }).click()
  const done = page.locator('.excel-import .state')
  await done.getByText(/成功导入 \d+ 条历史档案|未导入任何档案|操作失败/).waitFor({ timeout: 180000 })
  return done
}

async function closeDialog() {
  await page.getByRole('button', { name: '关闭', exact: true }).click()
  await page.locator('.excel-import').waitFor({ state: 'hidden' })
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
  await preview(file, rows)
  // The header is the second row: the group row's 联系方式 is no phone column.
  const chips = await page.locator('.excel-import .chip').allInnerTexts()
  assert.deepEqual(chips.map((c) => c.split(/\s+/)[0]), ['姓名', '性别', '出生日期', '手机', '微信'])
  await page.screenshot({ path: screenshotPath('import-20001-preview.png') })
  const done = await importAll(rows)
  assert.equal(await done.locator('.state-title').innerText(), `成功导入 ${rows} 条历史档案`)
  assert.equal(await page.locator('.excel-import .import-done').count(), 1)
  await closeDialog()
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
    await preview(file, data.length)
    assert.equal(await page.locator('.gender-unread').count(), 0, name)
    const done = await importAll(data.length)
    assert.equal(await done.locator('.state-title').innerText(), `成功导入 ${data.length} 条历史档案`, name)
    await closeDialog()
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
  await preview(file, 4)
  // Row 6 says no gender the import can read: the user chooses it.
  assert.match(await page.locator('.gender-unread').innerText(), /第 6 行（“未知”）/)
  await page.locator('.gender-all').getByText('女', { exact: true }).click()
  let done = await importAll(4)
  assert.equal(await done.locator('.state-title').innerText(), '成功导入 4 条历史档案')
  await closeDialog()

  await preview(file, 4)
  await page.locator('.gender-all').getByText('女', { exact: true }).click()
  done = await importAll(4)
  assert.equal(await done.locator('.state-title').innerText(), '成功导入 2 条历史档案')
  assert.equal(await done.locator('.import-duplicates').innerText(), '2 条因手机号或微信已存在，视为重复档案已跳过（第 2、4 行）')
  assert.equal(await done.locator('.rows-skipped').innerText(), '第 5 行（1 行）没有姓名、手机号或自我介绍，未导入')
  assert.equal(
    await done.locator('.rows-no-contact').innerText(),
    '第 3、6 行（2 条）既没有手机号也没有微信，无法查重：已作为新档案保存；同一表格再导入一次，这些客户会再保存一份',
  )
  await page.screenshot({ path: screenshotPath('import-reimport-summary.png') })
  await closeDialog()
  assert.equal((await members({ keyword: '钱多多' })).total, 2)
  assert.equal((await members({ keyword: '李娜' })).data[0].gender, 'female')
})
