// A phone's 40-megapixel photo as a client's avatar and a PDF among a client's files, walked in
// Chromium against `corvalen --serve` and the cloud stand-in: the form stores the avatar at most
// 2,048 pixels on its longer side, the hall shows the core's small copy of it (the stored picture
// is not loaded there), and the AI reading of the client's files counts and offers the text file
// and not the PDF, whose reading then starts.
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { ipc, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const EMAIL = 'avatar-admin@hongniang.cn'

let browser
const scratch = mkdtempSync(join(tmpdir(), 'corvalen-avatars-'))
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  rmSync(scratch, { recursive: true, force: true })
})

const message = (page, text) => page.locator('.el-message', { hasText: text }).first()

// The size of the picture at a page address, as the browser decodes it.
const pictureSize = (page, src) =>
  page.evaluate(async (src) => {
    const bitmap = await createImageBitmap(await (await fetch(src)).blob())
    return [bitmap.width, bitmap.height]
  }, src)

test('a large avatar is stored scaled and the hall loads its small copy; a PDF is not offered to the AI reading', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('许主管')
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1360, height: 860 })
    const failures = []
    page.on('pageerror', (e) => failures.push(e.message))
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, EMAIL)

    // The form, and a 7,746 x 5,164 photo (40 megapixels) made by the page's canvas, picked as the
    // avatar: red on the left, blue on the right.
    await page.evaluate(() => (location.hash = '#/onboarding'))
    await page.locator('.mode-card.card-manual').click()
    await page.locator('input[placeholder="请输入姓名"]').waitFor()
    const picked = await page.evaluate(async () => {
      const c = document.createElement('canvas')
      c.width = 7746
      c.height = 5164
      const g = c.getContext('2d')
      g.fillStyle = '#ff0000'
      g.fillRect(0, 0, c.width / 2, c.height)
      g.fillStyle = '#0000ff'
      g.fillRect(c.width / 2, 0, c.width / 2, c.height)
      const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/jpeg', 0.95))
      const input = document.querySelector('.avatar-upload input[type=file]')
      const files = new DataTransfer()
      files.items.add(new File([blob], 'IMG_20240601_1030.jpg', { type: 'image/jpeg' }))
      input.files = files.files
      input.dispatchEvent(new Event('change'))
      return { width: c.width, height: c.height, bytes: blob.size }
    })
    assert.ok(picked.width * picked.height >= 40_000_000)
    const stored = page.locator('.avatar-upload img.avatar-img[src^="/local-file/"]')
    await stored.waitFor({ timeout: 60000 })
    const storedSrc = await stored.getAttribute('src')
    assert.match(storedSrc, /\/avatars\/members\/[0-9a-f-]{36}\.jpg$/)
    assert.deepEqual(await pictureSize(page, storedSrc), [2048, 1365])

    // Saved, the client stands in the hall with the small copy of that avatar; the stored picture
    // itself is not loaded there.
    const avatarRequests = []
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.includes('/avatars/')) avatarRequests.push(new URL(r.url()).pathname)
    })
    await page.locator('input[placeholder="请输入姓名"]').fill('许若彤')
    await page.locator('.el-radio-button', { hasText: '女' }).first().click()
    await page.locator('input[placeholder="选择出生日期（必填）"]').fill('1993-06-18')
    await page.keyboard.press('Enter')
    await page.locator('.save-button').click()
    await page.waitForURL(/#\/crm$/)
    const hallAvatar = page.locator('.client-table .name-cell', { hasText: '许若彤' }).locator('img.member-avatar')
    await hallAvatar.waitFor({ timeout: 20000 })
    await hallAvatar.evaluate((img) => img.decode())
    const hallSrc = await hallAvatar.getAttribute('src')
    const uuid = /\/([0-9a-f-]{36})\.jpg$/.exec(storedSrc)[1]
    assert.ok(hallSrc.endsWith(`/avatars/members/thumbnails/${uuid}.webp`), hallSrc)
    const [w, h] = await hallAvatar.evaluate((img) => [img.naturalWidth, img.naturalHeight])
    assert.deepEqual([w, h], [256, 171])
    assert.ok(!avatarRequests.some((p) => p.endsWith(`${uuid}.jpg`)), JSON.stringify(avatarRequests))
    await page.screenshot({ path: screenshotPath('avatars-hall.png') })

    // A PDF and a text file added to the client's files: the AI reading counts and offers the text
    // file alone, and starts with it.
    const { data } = await ipc(page, corvalen.token, 'get_members', { filter: {}, page: 1, pageSize: 5, matchmakerId: tenant.admin.matcherDbId })
    const id = data.find((m) => m.name === '许若彤').id
    const before = await ipc(page, corvalen.token, 'count_unparsed_items', { entityType: 'member', entityId: id })
    const pdf = join(scratch, '资料-80页.pdf')
    writeFileSync(pdf, `%PDF-1.4\n${'1 0 obj << /Type /Page >> endobj\n'.repeat(80)}%%EOF\n`)
    const txt = join(scratch, '介绍.txt')
    writeFileSync(txt, '许若彤，身高165，本科，杭州工作')
    await page.evaluate((id) => (location.hash = `#/crm/client/${id}`), id)
    const files = page.locator('#section-files')
    await files.waitFor({ timeout: 20000 })
    await files.scrollIntoViewIfNeeded()
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), files.getByRole('button', { name: '添加文件' }).click()])
    await chooser.setFiles([pdf, txt])
    await message(page, '已添加 2 个文件').waitFor({ timeout: 30000 })
    const counted = await ipc(page, corvalen.token, 'count_unparsed_items', { entityType: 'member', entityId: id })
    assert.equal(counted, before + 1)

    // The timeline counts what the reading can send when the client is opened again.
    await page.evaluate(() => (location.hash = '#/crm'))
    await page.locator('.client-table').waitFor()
    await page.evaluate((id) => (location.hash = `#/crm/client/${id}`), id)
    const badge = page.locator('.timeline-parse-badge')
    await badge.locator('.el-badge__content', { hasText: new RegExp(`^${counted}$`) }).waitFor({ timeout: 20000 })
    await badge.getByRole('button', { name: 'AI解析' }).click()
    const dialog = page.locator('.el-dialog', { hasText: '待解析内容' })
    await dialog.locator('.parse-documents', { hasText: '介绍.txt' }).waitFor({ timeout: 20000 })
    assert.ok(!(await dialog.textContent()).includes('资料-80页.pdf'))
    await dialog.getByRole('button', { name: '确认解析' }).click()
    await message(page, '已加入后台解析队列').waitFor({ timeout: 30000 })
    assert.equal(await message(page, '请输入文字或选择图片').count(), 0)
    await page.screenshot({ path: screenshotPath('avatars-parse-dialog.png') })
    assert.deepEqual(failures, [])
  } finally {
    await page?.close()
    await corvalen?.stop()
    await cloud.stop()
  }
})
