// Local pictures and picked files in a browser against `corvalen --serve` started with only the
// cloud's address (as a second device is started by hand): a client's avatar (also on the poster)
// and a phone photo's thumbnail drawn upright from the bridge's local-file addresses (checked by
// their pixels), the
// photo padded to 19 MB streamed to the core through "添加文件" and opened in a new tab, a HEIC photo
// kept as a document with its note, and the AI extraction of a photo and a PDF uploaded to the
// stand-in's object store.
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { ipc, launchBrowser, pixelsOf, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const EMAIL = 'zhou@hongniang.cn'

let browser
// Files the walk picks from disk; the browser reads a picked file when the page uploads it.
const scratch = mkdtempSync(join(tmpdir(), 'corvalen-pictures-'))
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  rmSync(scratch, { recursive: true, force: true })
})

const message = (page, text) => page.locator('.el-message', { hasText: text }).first()

async function chooseFiles(page, trigger, files) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), trigger.click()])
  await chooser.setFiles(files)
}

// A picture made by the page's own canvas: a JPEG whose left half is red and right half blue with
// an EXIF APP1 segment after its start marker naming orientation 6 (as a phone stores an upright
// photo: sideways, turned by the viewer).
async function makePictures(page) {
  const made = await page.evaluate(async () => {
    const canvas = (w, h, paint) => {
      const c = document.createElement('canvas')
      c.width = w
      c.height = h
      paint(c.getContext('2d'))
      return c
    }
    const sideways = canvas(120, 60, (g) => {
      g.fillStyle = '#ff0000'
      g.fillRect(0, 0, 60, 60)
      g.fillStyle = '#0000ff'
      g.fillRect(60, 0, 60, 60)
    })
    const jpeg = new Uint8Array(await (await new Promise((r) => sideways.toBlob(r, 'image/jpeg', 0.95))).arrayBuffer())
    const tiff = [0x4d, 0x4d, 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0]
    const body = [...new TextEncoder().encode('Exif'), 0, 0, ...tiff]
    const app1 = [0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body]
    return [...jpeg.subarray(0, 2), ...app1, ...jpeg.subarray(2)]
  })
  return { photo: Buffer.from(made) }
}

const isRed = ([r, g, b]) => r > 200 && g < 60 && b < 60
const isBlue = ([r, g, b]) => r < 60 && g < 60 && b > 200

async function shown(locator) {
  await locator.waitFor()
  await locator.evaluate((img) => img.decode())
  return locator
}

test('pictures and picked files work in a browser under the bridge', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('周主管')
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1400, height: 900 })
    const failures = []
    page.on('pageerror', (e) => failures.push(e.message))
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, EMAIL)

    const { photo } = await makePictures(page)
    const avatarPath = await ipc(page, corvalen.token, 'upload_avatar', {
      filename: '头像.jpg',
      base64Data: `data:image/jpeg;base64,${photo.toString('base64')}`,
      entityType: 'members',
    })
    const id = await ipc(page, corvalen.token, 'add_member', {
      data: { matchmakerId: tenant.admin.matcherDbId, name: '周晓雨', gender: 'female', birthDate: '1994-03-08', avatarUrl: avatarPath },
    })

    // The avatar, a phone photo: its pixels, from the bridge's address of the stored file (no token
    // in it), upright as the browser turns it by its EXIF orientation (red on top, blue below).
    await page.evaluate((id) => (location.hash = `#/crm/client/${id}`), id)
    const header = page.locator('.detail-name', { hasText: '周晓雨' })
    await header.waitFor({ timeout: 20000 })
    const avatarImage = await shown(page.locator('.detail-avatar img.member-avatar'))
    const avatarSrc = await avatarImage.getAttribute('src')
    assert.match(avatarSrc, /^\/local-file\/.*\/avatars\/members\/[0-9a-f-]{36}\.jpg$/)
    assert.ok(!avatarSrc.includes(corvalen.token))
    const upright = async (image) => {
      const p = await pixelsOf(image, [[0.5, 0.1], [0.5, 0.9]])
      assert.deepEqual([p.width, p.height], [60, 120])
      assert.ok(isRed(p.colours[0]) && isBlue(p.colours[1]), JSON.stringify(p))
    }
    await upright(avatarImage)

    // The poster draws the same photo in the page, upright too.
    await page.locator('.mini-stat-button', { hasText: '生成海报' }).click()
    const posterDialog = page.locator('.el-dialog', { hasText: '朋友圈相亲海报预览' })
    await upright(await shown(posterDialog.locator('.poster-who img.member-avatar')))
    await posterDialog.getByRole('button', { name: '取消' }).click()
    await posterDialog.waitFor({ state: 'hidden' })

    // An upright phone photo of 19 MB through "添加文件": streamed to the core, kept under its own
    // name, its thumbnail upright (red on top, blue below) and shown from the bridge.
    const files = page.locator('#section-files')
    await files.scrollIntoViewIfNeeded()
    const big = Buffer.concat([photo, Buffer.alloc(19 * 1024 * 1024)])
    // Handed to the chooser as a file on disk, as a user picks it: a 19 MB buffer would cross the
    // browser's protocol as Base64, which a loaded machine does not finish within the chooser's time.
    const bigPath = join(scratch, 'IMG_20240501_0931.jpg')
    writeFileSync(bigPath, big)
    await chooseFiles(page, files.getByRole('button', { name: '添加文件' }), bigPath)
    await message(page, '已添加 1 个文件').waitFor({ timeout: 30000 })
    const photoRow = files.locator('.el-table__row', { hasText: 'IMG_20240501_0931.jpg' })
    const thumb = await shown(photoRow.locator('img.attachment-thumb'))
    const thumbPixels = await pixelsOf(thumb, [[0.5, 0.1], [0.1, 0.2], [0.9, 0.2], [0.5, 0.9], [0.1, 0.8], [0.9, 0.8]])
    assert.deepEqual([thumbPixels.width, thumbPixels.height], [128, 256])
    assert.ok(thumbPixels.colours.slice(0, 3).every(isRed), JSON.stringify(thumbPixels))
    assert.ok(thumbPixels.colours.slice(3).every(isBlue), JSON.stringify(thumbPixels))
    const stored = await ipc(page, corvalen.token, 'list_attachments', { entityType: 'member', entityId: Number(id) })
    assert.equal(stored[0].fileSize, big.length)

    // Opened in a new tab: the stored photo itself, behind the page's cookie.
    const [tab] = await Promise.all([page.context().waitForEvent('page'), photoRow.locator('.attachment-link').click()])
    await tab.waitForLoadState('load')
    assert.match(tab.url(), /\/local-file\/.*\/attachments\/member\/\d+\/[0-9a-f-]{36}_\d+_[0-9a-f]{8}\.jpg\?name=IMG_20240501_0931\.jpg$/)
    assert.equal(await tab.evaluate(() => document.contentType), 'image/jpeg')
    assert.deepEqual(await tab.evaluate(() => [document.images[0]?.naturalWidth, document.images[0]?.naturalHeight]), [60, 120])
    await tab.close()
    // Without the page's cookie (another browser profile) the address gives nothing.
    const stranger = await fetch(`${corvalen.origin.replace(/\/$/, '')}${await thumb.getAttribute('src')}`)
    assert.equal(stranger.status, 401)

    // A HEIC photo is kept as a document and says it has no preview.
    const heic = Buffer.concat([Buffer.from([0, 0, 0, 24]), Buffer.from('ftypheic\0\0\0\0mif1heic'), Buffer.alloc(64)])
    await chooseFiles(page, files.getByRole('button', { name: '添加文件' }), [{ name: 'IMG_0002.HEIC', mimeType: 'image/heic', buffer: heic }])
    const heicRow = files.locator('.el-table__row', { hasText: 'IMG_0002.HEIC' })
    await heicRow.locator('.attachment-no-preview', { hasText: '无法预览：HEIC 图片按文档保存' }).waitFor({ timeout: 20000 })
    await page.screenshot({ path: screenshotPath('local-pictures-1-detail.png'), fullPage: true })

    // The AI extraction of a photo and a PDF: both uploaded to the stand-in's object store (the
    // policy lets the page reach it without any object-store setting), both sent to the model.
    const uploads = []
    page.on('request', (r) => {
      const u = new URL(r.url())
      if (r.method() === 'POST' && u.searchParams.has('uploads')) uploads.push({ host: u.host, key: decodeURIComponent(u.pathname.slice(1)) })
    })
    const pdf = Buffer.from('%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n姓名：周晓雨\n%%EOF\n')
    const logged = cloud.cli('ai-log').split('\n').filter(Boolean).length
    await page.evaluate(() => (location.hash = '#/onboarding'))
    await page.locator('.mode-card.card-ai').click()
    await chooseFiles(page, page.locator('.mm-add'), [
      { name: '微信图片.jpg', mimeType: 'image/jpeg', buffer: photo },
      { name: '简历.pdf', mimeType: 'application/pdf', buffer: pdf },
    ])
    await page.locator('.mm-tile img.mm-thumb').first().waitFor()
    await page.locator('.start-parse:not(.is-disabled)').click()
    await page.locator('.confirm-parse').waitFor({ timeout: 60000 })
    const port = new URL(cloud.url).port
    assert.equal(uploads.length, 2, JSON.stringify(uploads))
    for (const u of uploads) {
      assert.equal(u.host, `corvalen-ai.vantlor-local.localhost:${port}`)
      assert.match(u.key, /^ai-tmp\//)
    }
    const objects = uploads.map((u) => JSON.parse(cloud.cli('oss-object', '--key', u.key)))
    assert.deepEqual(objects.map((o) => o.size).sort((a, b) => a - b), [pdf.length, photo.length].sort((a, b) => a - b))
    const requests = cloud.cli('ai-log').split('\n').filter(Boolean).map((l) => JSON.parse(l)).slice(logged)
    assert.ok(requests.some((r) => r.images?.length === 2), JSON.stringify(requests))
    await page.screenshot({ path: screenshotPath('local-pictures-2-ai-parse.png') })
    assert.deepEqual(failures, [])
  } finally {
    await page?.close()
    await corvalen?.stop()
    await cloud.stop()
  }
})
