// The ways clients come in, walked in Chromium as the administrator against `corvalen --serve` and
// the cloud stand-in: the hall lists the seeded clients with smart groups, folders, filters and
// paging; a client typed into the form (her phone written with a remark, the number the check
// compares shown under it) appears in the hall; pasted text is parsed in the background
// by the stand-in's built-in model and the saved client appears; a spreadsheet of three rows made
// here with ExcelJS is imported through the AI header mapping.
import assert from 'node:assert/strict'
import { rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { tmpdir } from 'node:os'
import { after, before, test } from 'node:test'
import ExcelJS from 'exceljs'
import { launchBrowser, screenshotPath, startCorvalen, ipc, untilValue } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const EMAIL = 'hall-admin@hongniang.cn'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})


const CITIES = ['上海', '杭州', '北京', '深圳', '成都']
function seedClients(count) {
  return Array.from({ length: count }, (_, i) => ({
    name: `客户${String(i + 1).padStart(2, '0')}`,
    gender: i % 2 ? 'female' : 'male',
    birthDate: `${1985 + (i % 10)}-0${1 + (i % 9)}-15`,
    height: 160 + (i % 20),
    currentResidence: CITIES[i % CITIES.length],
    highestEducation: i % 3 ? '本科' : '硕士',
  }))
}

async function makeWorkbook() {
  const book = new ExcelJS.Workbook()
  const sheet = book.addWorksheet('老客户')
  sheet.addRow(['姓名', '性别', '出生日期', '城市', '手机', '星座'])
  sheet.addRow(['陈晓雯', '女', '1991-04-12', '南京', '13700000001', '天蝎'])
  sheet.addRow(['林志强', '男', '1988-11-02', '苏州', '13700000002', '狮子'])
  sheet.addRow(['周若兰', '女', '1995-07-30', '厦门', '13700000003', '双鱼'])
  const path = join(tmpdir(), `corvalen-import-${process.pid}.xlsx`)
  writeFileSync(path, Buffer.from(await book.xlsx.writeBuffer()))
  return path
}

const totalShown = (page, n) => page.locator('.el-pagination__total', { hasText: new RegExp(`共 ${n} 条`) }).waitFor()
// The table once its loading mask is gone.
const settled = (page) => page.locator('.client-table .el-loading-mask').waitFor({ state: 'hidden' })
// The names of the page's rows from top to bottom. The table draws only the rows in view, so it is
// scrolled through.
const rowNames = (page) =>
  page.evaluate(async () => {
    const scroller = document.querySelector('.client-table .wt-scroll')
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()))
    const names = []
    for (let top = 0; ; top += Math.max(1, Math.floor(scroller.clientHeight / 2))) {
      scroller.scrollTop = top
      await frame()
      await frame()
      for (const n of scroller.querySelectorAll('.name-text')) if (!names.includes(n.textContent)) names.push(n.textContent)
      if (top + scroller.clientHeight >= scroller.scrollHeight) break
    }
    scroller.scrollTop = 0
    return names
  })

test('the client hall and the ways clients come in', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  let workbook
  try {
    const tenant = cloud.createTenant('王主管')
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1360, height: 860 })
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, EMAIL)

    // Seed 23 clients and a folder holding two of them, as an earlier import would have left them.
    const seeded = await ipc(page, corvalen.token, 'bulk_add_members', { members: seedClients(23), matchmakerId: tenant.admin.matcherDbId })
    assert.equal(seeded, 23)
    const folder = await ipc(page, corvalen.token, 'create_folder', { name: '重点跟进', parentId: null, matchmakerId: null })
    const firstPage = await ipc(page, corvalen.token, 'get_members', { filter: {}, page: 1, pageSize: 5, matchmakerId: tenant.admin.matcherDbId })
    for (const m of firstPage.data.slice(0, 2)) await ipc(page, corvalen.token, 'add_member_to_folder', { memberId: m.id, folderId: folder.id })

    // The hall: counts, folders, 20 rows of 23, the next page, a filter, a folder.
    await page.evaluate(() => (location.hash = '#/onboarding'))
    await page.locator('.mode-choice').waitFor()
    await page.evaluate(() => (location.hash = '#/crm'))
    const smartAll = page.locator('.smart-item', { hasText: '全部客户' })
    await smartAll.locator('.smart-count', { hasText: /^23$/ }).waitFor()
    await page.locator('.smart-item', { hasText: '本周新建' }).locator('.smart-count', { hasText: /^23$/ }).waitFor()
    await page.locator('.folder-node', { hasText: '重点跟进' }).locator('.smart-count', { hasText: /^2$/ }).waitFor()
    await totalShown(page, 23)
    assert.equal((await rowNames(page)).length, 20)
    await settled(page)
    await page.screenshot({ path: screenshotPath('client-hall.png') })

    await page.locator('.el-pager li', { hasText: '2' }).click()
    await page.waitForFunction(() => document.querySelectorAll('.client-table .name-text').length === 3)

    await page.locator('.filter-chip', { hasText: '性别' }).locator('.el-select').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: '女' }).click()
    await page.getByRole('button', { name: '进行筛选' }).click()
    await totalShown(page, 11)
    await page.getByRole('button', { name: '重置' }).click()
    await totalShown(page, 23)

    await page.locator('.folder-node', { hasText: '重点跟进' }).click()
    await totalShown(page, 2)
    assert.deepEqual((await rowNames(page)).sort(), firstPage.data.slice(0, 2).map((m) => m.name).sort())
    await smartAll.click()
    await totalShown(page, 23)

    // A client typed into the empty form.
    await page.getByRole('button', { name: '添加客户' }).click()
    await page.locator('.mode-card.card-excel').waitFor()
    await page.locator('.mode-card.card-manual').click()
    await page.locator('input[placeholder="请输入姓名"]').fill('手录王小美')
    await page.locator('.el-radio-button', { hasText: '女' }).first().click()
    await page.locator('input[placeholder="选择出生日期（必填）"]').fill('1994-08-08')
    await page.keyboard.press('Enter')
    // A phone written with a remark: leaving the field shows the number the check compares.
    const phone = page.locator('input[placeholder="请输入手机号"]')
    await phone.fill('13600000009（本人）')
    await phone.blur()
    await page.locator('.phone-read', { hasText: '按号码 136 0000 0009 查重' }).waitFor({ timeout: 15000 })
    await page.locator('textarea[placeholder^="如：常驻上海"]').fill('杭州')
    await page.screenshot({ path: screenshotPath('client-form.png') })
    await page.locator('.save-button').click()
    await page.waitForURL(/#\/crm$/)
    await totalShown(page, 24)
    assert.ok((await rowNames(page)).includes('手录王小美'))

    // Pasted text parsed in the background; the filled form saved.
    await page.getByRole('button', { name: '添加客户' }).click()
    await page.locator('.mode-card.card-ai').click()
    await page.locator('textarea[placeholder^="将红娘收集"]').fill('姓名：赵婷婷，女，1993年6月18日出生，身高165cm，现居上海，手机13912345678，喜欢读书')
    await page.locator('.start-parse:not(.is-disabled)').waitFor()
    await page.screenshot({ path: screenshotPath('onboarding-ai-parse.png') })
    await page.locator('.start-parse').click()
    await page.locator('.confirm-parse').waitFor({ timeout: 30000 })
    await page.locator('.confirm-parse').click()
    const nameInput = page.locator('input[placeholder="请输入姓名"]')
    await untilValue(nameInput, '赵婷婷')
    assert.equal(await page.locator('input[placeholder="请输入手机号"]').inputValue(), '13912345678')
    assert.equal(await page.locator('input[placeholder="选择出生日期（必填）"]').inputValue(), '1993-06-18')
    await page.screenshot({ path: screenshotPath('onboarding-parsed-form.png') })
    await page.locator('.save-button').click()
    await page.waitForURL(/#\/crm$/)
    await totalShown(page, 25)
    assert.ok((await rowNames(page)).includes('赵婷婷'))

    // A spreadsheet of three rows through the AI header mapping.
    workbook = await makeWorkbook()
    await page.getByRole('button', { name: '添加客户' }).click()
    await page.locator('.mode-card.card-excel').click()
    await page.locator('.excel-input').setInputFiles(workbook)
    await page.getByText('AI 表头映射结果').waitFor({ timeout: 30000 })
    await page.getByText('共 3 条记录待导入').waitFor()
    await page.getByText('已映射 5 列').waitFor()
    await page.locator('.chip', { hasText: '星座' }).filter({ hasText: '红娘备注' }).waitFor()
    await page.screenshot({ path: screenshotPath('spreadsheet-import.png') })
    await page.locator('.import-confirm').click()
    await page.getByText('成功导入 3 条历史档案').first().waitFor({ timeout: 20000 })
    await page.getByRole('button', { name: '前往客户大厅查看' }).click()
    await page.waitForURL(/#\/crm$/)
    await totalShown(page, 28)
    const names = await rowNames(page)
    for (const n of ['陈晓雯', '林志强', '周若兰']) assert.ok(names.includes(n), `${n} in ${names}`)
    const imported = await ipc(page, corvalen.token, 'get_members', { filter: { keyword: '陈晓雯' }, page: 1, pageSize: 5, matchmakerId: tenant.admin.matcherDbId })
    assert.equal(imported.data[0].currentResidence, '南京')
    assert.equal(imported.data[0].gender, 'female')
    await settled(page)
    await page.screenshot({ path: screenshotPath('client-hall-after-import.png') })
  } catch (e) {
    await page?.screenshot({ path: screenshotPath('client-hall-failure.png') }).catch(() => {})
    throw e
  } finally {
    if (workbook) rmSync(workbook, { force: true })
    await page?.close()
    const code = await corvalen?.stop()
    await cloud.stop()
    if (corvalen) assert.equal(code, 0, corvalen.output())
  }
})
