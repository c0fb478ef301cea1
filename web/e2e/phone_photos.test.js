// Phone photos added to a client's files through "添加文件", in Chromium against `corvalen --serve`:
// JPEGs stored the way cameras store them, turned by each of the eight EXIF orientations, with the
// metadata phones write (maker and model, the time taken, the GPS position; big- and little-endian,
// the EXIF segment first or after a JFIF one), a 48-megapixel one, and a phone's PNG screenshot.
// Every thumbnail stands upright within 256 pixels and carries no metadata; every photo is kept
// byte for byte as it was taken.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { ipc, launchBrowser, pixelsOf, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const EMAIL = 'photos@hongniang.cn'

let browser
const scratch = mkdtempSync(join(tmpdir(), 'corvalen-phone-photos-'))
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  rmSync(scratch, { recursive: true, force: true })
})

// The TIFF block of an EXIF segment as phones write it: IFD0 with Make, Model, Orientation and the
// pointers to the EXIF and GPS directories, then those (the time taken; latitude and longitude).
function phoneExif(orientation, littleEndian) {
  const bytes = []
  const u16 = (v) => (littleEndian ? [v & 0xff, v >> 8] : [v >> 8, v & 0xff])
  const u32 = (v) => (littleEndian ? [v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >>> 24] : [v >>> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff])
  const ascii = (text) => [...new TextEncoder().encode(text), 0]
  // Each directory: entries [tag, type, count, value bytes]; values over four bytes go behind it.
  const directory = (at, entries) => {
    const head = []
    const data = []
    let dataAt = at + 2 + entries.length * 12 + 4
    head.push(...u16(entries.length))
    for (const [tag, type, count, value] of entries) {
      head.push(...u16(tag), ...u16(type), ...u32(count))
      if (value.length <= 4) head.push(...value, ...Array(4 - value.length).fill(0))
      else {
        head.push(...u32(dataAt + data.length))
        data.push(...value, ...(value.length % 2 ? [0] : []))
      }
    }
    head.push(...u32(0))
    return [...head, ...data]
  }
  const rational = (n, d) => [...u32(n), ...u32(d)]
  const ifd0Entries = (exifAt, gpsAt) => [
    [0x010f, 2, 7, ascii('HUAWEI')],
    [0x0110, 2, 8, ascii('ELS-AN0')],
    [0x0112, 3, 1, u16(orientation)],
    [0x011a, 5, 1, rational(72, 1)],
    [0x8769, 4, 1, u32(exifAt)],
    [0x8825, 4, 1, u32(gpsAt)],
  ]
  // IFD0's size does not depend on the pointers' values: lay it out once to place the others.
  const ifd0Length = directory(8, ifd0Entries(0, 0)).length
  const exifAt = 8 + ifd0Length
  const exifIfd = directory(exifAt, [[0x9003, 2, 20, ascii('2024:06:01 10:30:00')]])
  const gpsAt = exifAt + exifIfd.length
  const gpsIfd = directory(gpsAt, [
    [0x0001, 2, 2, ascii('N')],
    [0x0002, 5, 3, [...rational(31, 1), ...rational(14, 1), ...rational(2652, 100)]],
    [0x0003, 2, 2, ascii('E')],
    [0x0004, 5, 3, [...rational(121, 1), ...rational(28, 1), ...rational(4212, 100)]],
  ])
  bytes.push(...(littleEndian ? [0x49, 0x49] : [0x4d, 0x4d]), ...u16(42), ...u32(8))
  bytes.push(...directory(8, ifd0Entries(exifAt, gpsAt)), ...exifIfd, ...gpsIfd)
  return bytes
}

// `jpeg` with an EXIF segment of `tiff`, right after the start marker or after the JFIF segment.
function withExif(jpeg, tiff, afterJfif) {
  const body = [...new TextEncoder().encode('Exif'), 0, 0, ...tiff]
  const app1 = Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body])
  const at = afterJfif && jpeg[2] === 0xff && jpeg[3] === 0xe0 ? 4 + ((jpeg[4] << 8) | jpeg[5]) : 2
  return Buffer.concat([jpeg.subarray(0, at), app1, jpeg.subarray(at)])
}

// Pictures drawn by the page's canvas: upright, each is `width` x `height` with its top-left quarter
// red, its top-right quarter green and its lower half blue; stored as a camera stores it under
// `orientation` (the viewer turns it upright). `type` 'image/jpeg' or 'image/png'.
function storedPicture(page, { width, height, orientation = 1, type = 'image/jpeg' }) {
  return page.evaluate(
    async ({ width, height, orientation, type }) => {
      const colour = (x, y) => (y < height / 2 ? (x < width / 2 ? [255, 0, 0] : [0, 255, 0]) : [0, 0, 255])
      const swaps = orientation >= 5
      const [w, h] = swaps ? [height, width] : [width, height]
      // The stored pixel that the upright pixel (x, y) comes from, as the orientation turns it.
      const from = (x, y) =>
        ({
          1: [x, y], 2: [w - 1 - x, y], 3: [w - 1 - x, h - 1 - y], 4: [x, h - 1 - y],
          5: [y, x], 6: [y, h - 1 - x], 7: [w - 1 - y, h - 1 - x], 8: [w - 1 - y, x],
        })[orientation]
      const c = document.createElement('canvas')
      c.width = w
      c.height = h
      const g = c.getContext('2d')
      // Large pictures in blocks of the three colours; each block of the upright picture is one rectangle.
      for (const [x0, y0, x1, y1] of [[0, 0, width / 2, height / 2], [width / 2, 0, width, height / 2], [0, height / 2, width, height]]) {
        const [ax, ay] = from(x0, y0)
        const [bx, by] = from(x1 - 1, y1 - 1)
        g.fillStyle = `rgb(${colour(x0, y0).join(',')})`
        g.fillRect(Math.min(ax, bx), Math.min(ay, by), Math.abs(bx - ax) + 1, Math.abs(by - ay) + 1)
      }
      const blob = await new Promise((resolve) => c.toBlob(resolve, type, 0.92))
      return [...new Uint8Array(await blob.arrayBuffer())]
    },
    { width, height, orientation, type },
  )
}

const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) < 60)
const UPRIGHT = [
  [[0.25, 0.2], [255, 0, 0]],
  [[0.75, 0.2], [0, 255, 0]],
  [[0.5, 0.8], [0, 0, 255]],
]
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

test('phone photos get upright thumbnails within 256 pixels without metadata and are kept as taken', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('陆主管')
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1400, height: 900 })
    const failures = []
    page.on('pageerror', (e) => failures.push(e.message))
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, EMAIL)
    const id = await ipc(page, corvalen.token, 'add_member', {
      data: { matchmakerId: tenant.admin.matcherDbId, name: '陆佳怡', gender: 'female', birthDate: '1995-08-08' },
    })

    // Upright 4:3 photos (landscape) under every orientation, and two more the size phones take.
    const photos = []
    for (let orientation = 1; orientation <= 8; orientation++) {
      const jpeg = Buffer.from(await storedPicture(page, { width: 400, height: 300, orientation }))
      photos.push({ name: `IMG_2024060${orientation}_1030.jpg`, bytes: withExif(jpeg, phoneExif(orientation, orientation % 2 === 1), orientation > 4), thumb: [256, 192] })
    }
    const large = Buffer.from(await storedPicture(page, { width: 8000, height: 6000, orientation: 6 }))
    photos.push({ name: 'IMG_20240610_0815.jpg', bytes: withExif(large, phoneExif(6, true), false), thumb: [256, 192] })
    const screenshot = Buffer.from(await storedPicture(page, { width: 1290, height: 2796, type: 'image/png' }))
    photos.push({ name: 'Screenshot_20240611_2210.png', bytes: screenshot, thumb: [118, 256] })
    const paths = photos.map((p) => {
      const path = join(scratch, p.name)
      writeFileSync(path, p.bytes)
      return path
    })

    await page.evaluate((id) => (location.hash = `#/crm/client/${id}`), id)
    const files = page.locator('#section-files')
    await files.waitFor({ timeout: 20000 })
    await files.scrollIntoViewIfNeeded()
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), files.getByRole('button', { name: '添加文件' }).click()])
    await chooser.setFiles(paths)
    await page.locator('.el-message', { hasText: `已添加 ${photos.length} 个文件` }).first().waitFor({ timeout: 120000 })

    const stored = await ipc(page, corvalen.token, 'list_attachments', { entityType: 'member', entityId: Number(id) })
    assert.equal(stored.length, photos.length)
    for (const p of photos) {
      const row = files.locator('.el-table__row', { hasText: p.name })
      const thumb = row.locator('img.attachment-thumb')
      await thumb.waitFor({ timeout: 20000 })
      await thumb.evaluate((img) => img.decode())
      const shown = await pixelsOf(thumb, UPRIGHT.map(([at]) => at))
      assert.deepEqual([shown.width, shown.height], p.thumb, p.name)
      UPRIGHT.forEach(([at, want], i) => assert.ok(near(shown.colours[i], want), `${p.name} at ${at}: ${shown.colours[i]}`))
      // The thumbnail (which travels to the agency's other devices) holds pixels and nothing else.
      const record = stored.find((a) => a.fileName === p.name)
      const thumbBytes = readFileSync(join(corvalen.dataDir, record.thumbnailPath))
      assert.equal(thumbBytes.subarray(0, 4).toString('latin1'), 'RIFF', p.name)
      assert.ok(!thumbBytes.includes('EXIF') && !thumbBytes.includes('Exif') && !thumbBytes.includes('HUAWEI'), p.name)
      // The photo itself is kept as taken, its metadata with it.
      assert.equal(record.fileSize, p.bytes.length, p.name)
      const kept = readFileSync(join(corvalen.dataDir, record.filePath))
      const [tab] = await Promise.all([page.context().waitForEvent('page'), row.locator('.attachment-link').click()])
      await tab.waitForLoadState('load')
      // The browser shows the photo upright too: the pictures are stored as the orientations say.
      const original = await pixelsOf(tab.locator('img').first(), UPRIGHT.map(([at]) => at))
      await tab.close()
      assert.equal(sha256(kept), sha256(p.bytes), p.name)
      UPRIGHT.forEach(([at, want], i) => assert.ok(near(original.colours[i], want), `${p.name} shown at ${at}: ${original.colours[i]}`))
    }
    await page.screenshot({ path: screenshotPath('phone-photos-files.png'), fullPage: true })
    assert.deepEqual(failures, [])
  } finally {
    await page?.close()
    await corvalen?.stop()
    await cloud.stop()
  }
})
