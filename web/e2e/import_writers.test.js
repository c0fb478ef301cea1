// Client lists as WPS, phone apps and Numbers save them, imported in Chromium against `corvalen
// --serve` and the cloud stand-in (the workbooks are written part by part as those programs write
// them: src/testing/writtenWorkbook.js). A WPS list behind a hidden options sheet, below a title
// and a group row, with dates in its 年月日 format, a formula height and a text formula WeChat; a
// phone app's list of other clients with Traditional headers, an age in place of a birth date,
// inline strings and no cell addresses, whose WeChat cells say there is none in full-width letters. The
// preview names the rows without a phone or WeChat the duplicate check compares, every client lands
// with the fields as written, and the WPS list imported again passes over the clients it holds and
// stores those it cannot recognise once more, as the preview said.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { ipc, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loggedInPage } from './login_walk.js'
import { closeDialog, importAll, preview } from './import_walk.js'
import { date, formula, workbook } from '../src/testing/writtenWorkbook.js'

const XLSX = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'

let browser
let cloud
let corvalen
let page
let tenant
before(async () => {
  browser = await launchBrowser()
  cloud = await startCloud()
  tenant = cloud.createTenant('沈主管')
  cloud.bindEmail(tenant.admin.matcherDbId, 'writers-admin@hongniang.cn')
  corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
  page = await loggedInPage(browser, cloud, corvalen, 'writers-admin@hongniang.cn')
})
after(async () => {
  await page?.close()
  await corvalen?.stop()
  await cloud?.stop()
  await browser?.close()
})

// Every stored client named `name` (the hall's search by name), with the fields the walk checks.
async function stored(name) {
  const found = await ipc(page, corvalen.token, 'get_members', { filter: { keyword: name }, page: 1, pageSize: 10, matchmakerId: tenant.admin.matcherDbId })
  const out = []
  for (const row of found.data.filter((m) => m.name === name)) {
    const m = await ipc(page, corvalen.token, 'get_member_by_id', { id: row.id, matchmakerId: tenant.admin.matcherDbId })
    const got = { gender: m.gender, phone: m.phone ?? null, wechat: m.wechat ?? null, birthDate: m.birthDate ?? null, height: m.height ?? null }
    out.push(m.matchmakerNote ? { ...got, note: m.matchmakerNote } : got)
  }
  return out
}

const HEADER = ['姓名', '性别', '手机', '微信', '出生日期', '身高(cm)']
// [the row as WPS holds it, the client as stored]
const WPS_CLIENTS = [
  [['王芳', '女', 13800000001, 'wf_1990', date(1990, 5, 3), 162], { gender: 'female', phone: '13800000001', wechat: 'wf_1990', birthDate: '1990-05-03', height: 162 }],
  [['李强', '男', '13800000002', '无', date(1985, 12, 31), formula('170+8', 178)], { gender: 'male', phone: '13800000002', wechat: '无', birthDate: '1985-12-31', height: 178 }],
  [['陈静', '女士', null, '无', date(1992, 1, 15), 158], { gender: 'female', phone: null, wechat: '无', birthDate: '1992-01-15', height: 158 }],
  [['张伟', 'M', '13800000004', '同手机', date(1988, 2, 29), 175], { gender: 'male', phone: '13800000004', wechat: '同手机', birthDate: '1988-02-29', height: 175 }],
  [['林小雨', 'Ｆ', '', 'Ｎ／Ａ', date(1995, 10, 1), 160], { gender: 'female', phone: null, wechat: 'Ｎ／Ａ', birthDate: '1995-10-01', height: 160 }],
  [['赵磊', 'male', '13800000006', formula('"zl_"&"88"', 'zl_88'), date(1988, 8, 8), 181], { gender: 'male', phone: '13800000006', wechat: 'zl_88', birthDate: '1988-08-08', height: 181 }],
  [['周敏', '女性', '-', '暂无', date(1991, 3, 9), 165], { gender: 'female', phone: '-', wechat: '暂无', birthDate: '1991-03-09', height: 165 }],
]
// Sheet rows 6, 8 and 10 (陈静, 林小雨, 周敏): below the title, group and header rows.
const NO_CONTACT = '第 6、8、10 行（3 条）既没有手机号也没有微信，无法查重'

const wpsFile = async () => ({
  name: '会员名单（WPS）.xlsx',
  mimeType: XLSX,
  buffer: Buffer.from(
    await workbook([
      { name: '选项', state: 'hidden', rows: [['性别', '学历'], ['男', '本科'], ['女', '硕士']] },
      {
        name: '客户名单',
        rows: [['爱心婚介 2026 年会员名单'], ['基本信息', null, '联系方式', null, '资料'], HEADER, ...WPS_CLIENTS.map(([row]) => row)],
        merges: ['A1:F1', 'A2:B2', 'C2:D2', 'E2:F2'],
      },
    ]),
  ),
})

// Other clients whose WeChat cells say the same as the WPS list's, in full-width letters: words
// that are no one's id must not make them duplicates of the clients stored first.
const PHONE_APP_CLIENTS = [
  [['陳美玲', '女', '', 'Ｎ／Ａ', '163', '32'], { gender: 'female', phone: null, wechat: 'Ｎ／Ａ', height: 163 }],
  [['黃志明', 'Ｍ', '13900000002', 'ＮＯＮＥ', '176', '40'], { gender: 'male', phone: '13900000002', wechat: 'ＮＯＮＥ', height: 176 }],
  [['林淑芬', '女士', '13900000003', '无', '158', '29'], { gender: 'female', phone: '13900000003', wechat: '无', height: 158 }],
  [['吳建華', '先生', '13900000004', '同手機', '170', '35'], { gender: 'male', phone: '13900000004', wechat: '同手機', height: 170 }],
]
const phoneAppFile = async () => ({
  name: '客戶名單.xlsx',
  mimeType: XLSX,
  buffer: Buffer.from(
    await workbook([{ name: '工作表1', rows: [['姓名', '性別', '手機號碼', '微信號', '身高(cm)', '年齡'], ...PHONE_APP_CLIENTS.map(([row]) => row)] }], {
      strings: 'inline',
      addresses: false,
    }),
  ),
})

test('lists WPS and a phone app saved land whole, and the preview names the rows no check recognises', async () => {
  await preview(page, await wpsFile(), WPS_CLIENTS.length)
  const dialog = page.locator('.excel-import')
  const chips = await dialog.locator('.chip').evaluateAll((spans) => spans.map((s) => s.firstChild.textContent.trim()))
  assert.deepEqual(chips, HEADER)
  assert.equal(await dialog.locator('.gender-unread').count(), 0)
  assert.match(await dialog.locator('.rows-no-contact').innerText(), new RegExp(`^${NO_CONTACT}：会作为新档案保存`))
  await page.screenshot({ path: screenshotPath('import-wps-preview.png') })
  let done = await importAll(page, WPS_CLIENTS.length)
  assert.equal(await done.locator('.state-title').innerText(), `成功导入 ${WPS_CLIENTS.length} 条历史档案`)
  assert.match(await done.locator('.rows-no-contact').innerText(), new RegExp(`^${NO_CONTACT}：已作为新档案保存`))
  await closeDialog(page)

  await preview(page, await phoneAppFile(), PHONE_APP_CLIENTS.length)
  assert.equal(await dialog.locator('.gender-unread').count(), 0)
  assert.match(await dialog.locator('.rows-no-contact').innerText(), /^第 2 行（1 条）既没有手机号也没有微信/)
  done = await importAll(page, PHONE_APP_CLIENTS.length)
  assert.equal(await done.locator('.state-title').innerText(), `成功导入 ${PHONE_APP_CLIENTS.length} 条历史档案`)
  assert.equal(await done.locator('.import-duplicates').count(), 0)
  await closeDialog(page)

  for (const [row, client] of WPS_CLIENTS) assert.deepEqual(await stored(row[0]), [client], row[0])
  // The AI's fields hold no age (only the page's own table maps one, to a birth year): the age
  // stays readable in the note.
  for (const [row, client] of PHONE_APP_CLIENTS) {
    assert.deepEqual(await stored(row[0]), [{ ...client, birthDate: null, note: `年齡: ${row[5]}` }], row[0])
  }

  // The WPS list again: the clients with a phone or a WeChat id are held; the three the preview
  // named are stored once more.
  await preview(page, await wpsFile(), WPS_CLIENTS.length)
  done = await importAll(page, WPS_CLIENTS.length)
  assert.equal(await done.locator('.state-title').innerText(), '成功导入 3 条历史档案')
  assert.equal(await done.locator('.import-duplicates').innerText(), '4 条因手机号或微信已存在，视为重复档案已跳过（第 4、5、7、9 行）')
  assert.match(await done.locator('.rows-no-contact').innerText(), new RegExp(`^${NO_CONTACT}：已作为新档案保存`))
  await page.screenshot({ path: screenshotPath('import-wps-again.png') })
  await closeDialog(page)
  const again = new Set(['陈静', '林小雨', '周敏'])
  for (const [[name]] of WPS_CLIENTS) assert.equal((await stored(name)).length, again.has(name) ? 2 : 1, name)
})
