// Walks of the page's mends in Chromium against `corvalen --serve` and the cloud stand-in: a staff
// login that gets no 4xx answer from the core; an administrator's .xlsx import with full birth
// dates and yuan incomes, checked on the client's detail page; a recorded letter shortcut pressed.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser, screenshotPath, startCorvalen, ipc } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash)

// Every /ipc answer of status 400 or above while `walk` runs, as "command status body".
async function refusedCalls(page, walk) {
  const refused = []
  const seen = []
  const onResponse = (res) => {
    const url = new URL(res.url())
    if (!url.pathname.startsWith('/ipc/') || res.status() < 400) return
    seen.push(res.text().then((body) => refused.push(`${decodeURIComponent(url.pathname.slice(5))} ${res.status()} ${body}`)).catch(() => {}))
  }
  page.on('response', onResponse)
  try {
    await walk()
    await page.waitForTimeout(1500) // the calls the login starts without waiting
  } finally {
    page.off('response', onResponse)
  }
  await Promise.all(seen)
  return refused
}

test('a staff login sends the core nothing it refuses', async () => {
  const cloud = await startCloud()
  let staff
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    cloud.bindEmail(tenant.staff[0].matcherDbId, 'mends-staff@hongniang.cn')
    staff = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1360, height: 860 })
    await page.goto(staff.url)
    const refused = await refusedCalls(page, () => loginWithEmail(page, cloud, 'mends-staff@hongniang.cn'))
    assert.deepEqual(refused, [])
    // A reload of the logged-in window keeps the session.
    const again = await refusedCalls(page, async () => {
      await page.reload()
      await page.locator('.side-menu').waitFor({ timeout: 20000 })
    })
    assert.deepEqual(again, [])
    await page.close()
  } finally {
    await staff?.stop()
    await cloud.stop()
  }
})

test('an administrator imports an .xlsx with full birth dates and yuan incomes, and a letter shortcut fires', async () => {
  const cloud = await startCloud()
  let admin
  try {
    const tenant = cloud.createTenant('王主管')
    cloud.bindEmail(tenant.admin.matcherDbId, 'mends-admin@hongniang.cn')
    admin = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1360, height: 860 })
    await page.goto(admin.url)
    await loginWithEmail(page, cloud, 'mends-admin@hongniang.cn')

    const { default: ExcelJS } = await import('exceljs')
    const book = new ExcelJS.Workbook()
    const sheet = book.addWorksheet('客户')
    sheet.addRow(['姓名', '性别', '出生日期', '年收入', '学历', '手机'])
    sheet.addRow(['周晓雯', '女', new Date(Date.UTC(1987, 1, 11)), '123,456', '本科', '13911110001'])
    sheet.addRow(['郑浩', '男', '1990年5月3日', '300000', '硕士', '13911110002'])
    const bytes = Buffer.from(await book.xlsx.writeBuffer())

    await go(page, '#/onboarding')
    await page.locator('.mode-card.card-excel').click()
    await page.locator('input.excel-input').setInputFiles({ name: '老系统客户.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: bytes })
    await page.getByText('共 2 条记录待导入').waitFor({ timeout: 30000 })
    await page.locator('.excel-import .el-table').getByText('本科').waitFor()
    assert.ok((await page.locator('.excel-import').innerText()).includes('学历'))
    await page.screenshot({ path: screenshotPath('excel-import-preview.png') })
    await page.getByRole('button', { name: '确认导入全部 2 条' }).click()
    await page.getByText('成功导入 2 条历史档案').first().waitFor({ timeout: 20000 })

    const list = await ipc(page, admin.token, 'get_members', { filter: {}, page: 1, pageSize: 10, matchmakerId: tenant.admin.matcherDbId })
    const zhou = list.data.find((m) => m.name === '周晓雯')
    assert.ok(zhou, JSON.stringify(list))
    assert.equal(zhou.birthDate, '1987-02-11')
    assert.equal(zhou.annualIncome, 12)
    await go(page, `#/crm/client/${zhou.id}`)
    await page.getByText('客户详情').first().waitFor()
    const detail = page.locator('#section-basic')
    await detail.getByText('1987-02-11').waitFor({ timeout: 20000 })
    await page.locator('#section-career').getByText('12').first().waitFor()
    await page.screenshot({ path: screenshotPath('excel-import-detail.png') })

    // A letter shortcut: recorded as Ctrl+K on the settings page, pressed on another page.
    await go(page, '#/settings?section=shortcuts')
    const field = page.locator('.shortcut-back input')
    await field.click()
    await page.keyboard.press('Control+k')
    assert.equal(await field.inputValue(), 'Ctrl+K')
    await go(page, '#/crm')
    await page.waitForURL(/#\/crm$/)
    await page.locator('body').click({ position: { x: 700, y: 20 } })
    await page.keyboard.press('Control+k')
    await page.waitForURL(/#\/settings/, { timeout: 10000 })
    await page.close()
  } finally {
    await admin?.stop()
    await cloud.stop()
  }
})
