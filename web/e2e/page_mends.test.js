// Walks of the page's mends in Chromium against `corvalen --serve` and the cloud stand-in: a staff
// login that gets no 4xx answer from the core; an administrator's .xlsx import with full birth
// dates and yuan incomes, checked on the client's detail page; a recorded letter shortcut pressed;
// a client's poster saved with the client's photo in it; a follow-up with a pasted screenshot.
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { isAbsolute, join } from 'node:path'
import { after, before, test } from 'node:test'
import { launchBrowser, screenshotPath, startCorvalen, ipc, watchRequests } from './harness.js'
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
  const calls = watchRequests(page)
  try {
    await walk()
    await calls.settled() // the calls the login starts without waiting
  } finally {
    calls.stop()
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
    // On a device where nobody has logged in yet, the start-up restore reads the login token from an
    // empty credential store, which the core answers with an error the page takes as "no token". On a
    // loaded machine that read can still be under way when the walk starts; it is no part of the login.
    assert.deepEqual(refused.filter((r) => !r.startsWith('get_secure_credential ')), [])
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

// A PNG of one colour as a data address, drawn by the page.
const solidPng = (page, colour, size = 64) =>
  page.evaluate(
    ({ colour, size }) => {
      const canvas = document.createElement('canvas')
      canvas.width = canvas.height = size
      const context = canvas.getContext('2d')
      context.fillStyle = colour
      context.fillRect(0, 0, size, size)
      return canvas.toDataURL('image/png')
    },
    { colour, size },
  )

// How many pixels of the PNG `bytes` are pure green, counted by the page.
const greenPixels = (page, bytes) =>
  page.evaluate(async (base64) => {
    const image = new Image()
    image.src = `data:image/png;base64,${base64}`
    await image.decode()
    const canvas = document.createElement('canvas')
    canvas.width = image.naturalWidth
    canvas.height = image.naturalHeight
    const context = canvas.getContext('2d')
    context.drawImage(image, 0, 0)
    const { data } = context.getImageData(0, 0, canvas.width, canvas.height)
    let n = 0
    for (let i = 0; i < data.length; i += 4) if (data[i] < 40 && data[i + 1] > 215 && data[i + 2] < 40) n += 1
    return n
  }, bytes.toString('base64'))

async function adminSession(email) {
  const cloud = await startCloud()
  const tenant = cloud.createTenant('王主管')
  cloud.bindEmail(tenant.admin.matcherDbId, email)
  const admin = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1360, height: 860 })
  await page.goto(admin.url)
  await loginWithEmail(page, cloud, email)
  const addClient = (data) =>
    ipc(page, admin.token, 'add_member', {
      data: { currentResidence: '杭州', status: '服务中', ...data, matchmakerId: tenant.admin.matcherDbId },
    })
  return { cloud, admin, page, addClient }
}

test('the poster saved from a client\'s detail carries the client\'s photo', async () => {
  const { cloud, admin, page, addClient } = await adminSession('mends-poster@hongniang.cn')
  try {
    // A photo of pure green: the poster's own colours have none, so its pixels are the photo's.
    const photo = await ipc(page, admin.token, 'upload_avatar', {
      filename: '证件照.png',
      base64Data: await solidPng(page, '#00ff00'),
      entityType: 'members',
    })
    const id = await addClient({ name: '林晓', gender: 'female', birthDate: '1992-04-04', avatarUrl: photo })
    await go(page, `#/crm/client/${id}`)
    await page.locator('.detail-name', { hasText: '林晓' }).waitFor({ timeout: 20000 })
    await page.getByRole('button', { name: '生成海报' }).click()
    const dialog = page.locator('.el-dialog', { hasText: '朋友圈相亲海报预览' })
    await dialog.locator('img.poster-photo[src^="data:image/png"]').waitFor({ timeout: 20000 })
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 30000 }),
      dialog.getByRole('button', { name: '保存图片到本地' }).click(),
    ])
    assert.match(download.suggestedFilename(), /林晓.*\.png$/)
    const bytes = readFileSync(await download.path())
    assert.deepEqual([...bytes.subarray(1, 4)].map((b) => String.fromCharCode(b)).join(''), 'PNG')
    // The 80 px photo at twice the pixel ratio: about 25,600 pixels square, 20,100 round.
    const green = await greenPixels(page, bytes)
    assert.ok(green > 12000, `the saved poster has ${green} pixels of the photo`)
    await page.screenshot({ path: screenshotPath('poster-with-photo.png') })
    await page.close()
  } finally {
    await admin.stop()
    await cloud.stop()
  }
})

test('a follow-up takes a pasted screenshot with its thumbnail and keeps it with the record', async () => {
  const { cloud, admin, page, addClient } = await adminSession('mends-followup@hongniang.cn')
  try {
    const initiatorId = await addClient({ name: '周明', gender: 'male', birthDate: '1990-03-08' })
    const targetId = await addClient({ name: '陈静', gender: 'female', birthDate: '1993-06-16' })
    const orderId = await ipc(page, admin.token, 'create_work_order', { initiatorId, targetId })
    await go(page, `#/work-orders/${orderId}`)
    await page.locator('.pair-card').getByText('陈静').waitFor({ timeout: 20000 })
    await page.getByRole('button', { name: '📝 手动记录' }).click()
    const dialog = page.locator('.el-dialog', { hasText: '记录进展' })
    const text = dialog.getByPlaceholder('粘贴最新的聊天记录、红娘观察、双方反馈……')
    await text.fill('周日一起去了植物园，聊天截图见附件')
    // The screenshot arrives as the clipboard's file of a paste into the text field.
    const screenshot = await solidPng(page, '#3366cc', 120)
    await text.evaluate(async (field, dataUrl) => {
      const bytes = Uint8Array.from(atob(dataUrl.split(',')[1]), (c) => c.charCodeAt(0))
      const clipboard = new DataTransfer()
      clipboard.items.add(new File([bytes], 'image.png', { type: 'image/png' }))
      field.dispatchEvent(new ClipboardEvent('paste', { clipboardData: clipboard, bubbles: true, cancelable: true }))
    }, screenshot)
    const thumb = dialog.locator('.mm-tile img.mm-thumb')
    await thumb.waitFor({ timeout: 10000 })
    await page
      .waitForFunction((img) => img.complete && img.naturalWidth === 120, await thumb.elementHandle(), { timeout: 10000 })
      .catch(async () => assert.fail(`the thumbnail shows no picture: ${await thumb.evaluate((img) => `${img.src.slice(0, 60)} ${img.naturalWidth}`)}`))
    assert.equal(await text.inputValue(), '周日一起去了植物园，聊天截图见附件')
    await page.screenshot({ path: screenshotPath('follow-up-pasted.png') })
    await dialog.getByRole('button', { name: '📝 保存记录' }).click()
    await page.getByText('跟进记录已保存 📝').waitFor()
    const card = page.locator('.record-card', { hasText: '周日一起去了植物园' })
    await card.getByText('手动跟进').waitFor()
    await card.locator('.attachment-manager .el-table__row .el-tag', { hasText: '本机可用' }).waitFor({ timeout: 10000 })
    // The record keeps a copy of the picture as its file, with the pasted bytes.
    const records = await ipc(page, admin.token, 'get_match_progress_records', { workOrderId: orderId })
    const record = records.find((r) => r.rawInputText?.includes('植物园'))
    assert.ok(record, JSON.stringify(records))
    const kept = await ipc(page, admin.token, 'list_client_attachments', { entityType: 'work_order_progress', entityId: record.id })
    assert.equal(kept.length, 1, JSON.stringify(kept))
    const stored = kept[0].filePath
    const where = isAbsolute(stored) ? stored : join(admin.dataDir, stored)
    assert.ok(existsSync(where), JSON.stringify(kept))
    const bytes = readFileSync(where)
    assert.equal(bytes.toString('base64'), screenshot.replace(/^data:image\/png;base64,/, ''))
    await page.close()
  } finally {
    await admin.stop()
    await cloud.stop()
  }
})
