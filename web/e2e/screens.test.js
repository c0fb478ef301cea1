// Walks of screens that must show what they hold, in Chromium against `corvalen --serve` and the
// cloud stand-in: filter selects wide enough for their placeholder; the hall's hint for a search by
// part of a phone number; a client's detail opened by its address with its creation date; a note
// with files listed at once in the client's files, with a word for an empty file and a cut-off
// picture; a change of the timeline shown as written; the timeline's parse of a text file; a poster
// without a QR link; and, on a staff account, the administrator named by the role.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { ipc, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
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
const message = (page, text) => page.locator('.el-message', { hasText: text }).first()
const today = () => {
  const d = new Date()
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
}

async function session(email, staff = []) {
  const cloud = await startCloud()
  const tenant = cloud.createTenant('王主管', staff)
  const account = staff.length ? tenant.staff[0] : tenant.admin
  cloud.bindEmail(account.matcherDbId, email)
  const corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1400, height: 900 })
  await page.goto(corvalen.url)
  await loginWithEmail(page, cloud, email)
  const addClient = (data) =>
    ipc(page, corvalen.token, 'add_member', { data: { status: '服务中', ...data, matchmakerId: account.matcherDbId } })
  return { cloud, corvalen, page, tenant, account, addClient }
}

// The select of the filter chip `label` and its placeholder, measured: the placeholder must be
// shown whole, not squeezed to nothing beside the arrow.
async function chipSelect(page, label) {
  const chip = page.locator('.filter-chip', { has: page.locator('.chip-label', { hasText: label }) })
  await chip.waitFor({ timeout: 20000 })
  return chip.locator('.el-select').evaluate((select) => {
    const holder = select.querySelector('.el-select__placeholder')
    return {
      width: select.getBoundingClientRect().width,
      text: holder?.textContent.trim() ?? '',
      shown: holder ? holder.clientWidth > 0 && holder.scrollWidth <= holder.clientWidth + 1 : false,
    }
  })
}

// The detail page's 建档时间 once the full record is in: today's date, not "—".
async function creationDateShown(page) {
  const created = page.locator('.fact', { has: page.locator('.fact-label', { hasText: '建档时间' }) }).locator('.fact-value')
  await page
    .waitForFunction((el) => el.textContent.trim() !== '—', await created.elementHandle(), { timeout: 10000 })
    .catch(async () => assert.fail(`建档时间 shows ${await created.textContent()}`))
  assert.equal((await created.textContent()).trim(), today())
}

async function chooseFiles(page, trigger, files) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), trigger.click()])
  await chooser.setFiles(files)
}

// A picture drawn by the page, as bytes: a PNG, or a JPEG of coloured noise (large enough that
// half of it leaves most rows unread).
const drawnPicture = async (page, type) =>
  Buffer.from(
    await page.evaluate((type) => {
      const canvas = document.createElement('canvas')
      canvas.width = canvas.height = 240
      const context = canvas.getContext('2d')
      for (let y = 0; y < 240; y += 8)
        for (let x = 0; x < 240; x += 8) {
          context.fillStyle = `rgb(${(x * 7 + y) % 256}, ${(y * 5) % 256}, ${(x * y) % 256})`
          context.fillRect(x, y, 8, 8)
        }
      return canvas.toDataURL(type, 0.95).split(',')[1]
    }, type),
    'base64',
  )

test('an administrator\'s screens show what they hold', async () => {
  const { cloud, corvalen, page, tenant, addClient } = await session('screens-admin@hongniang.cn')
  try {
    const id = await addClient({ name: '沈梦瑶', gender: 'female', birthDate: '1994-08-12', phone: '13800138000', currentResidence: '上海' })
    const other = await addClient({ name: '陆子昂', gender: 'male', birthDate: '1991-02-03' })
    await ipc(page, corvalen.token, 'create_work_order', { initiatorId: id, targetId: other })

    // The work-order list's selects and the match engine's 学历 show their placeholders.
    await go(page, '#/work-orders')
    for (const label of ['工单状态', '跟进红娘']) {
      const select = await chipSelect(page, label)
      assert.equal(select.text, '请选择', label)
      assert.ok(select.shown && select.width >= 100, `${label}: ${JSON.stringify(select)}`)
    }
    await page.screenshot({ path: screenshotPath('screens-work-order-filters.png') })
    await go(page, `#/match?clientId=${id}`)
    await page.locator('.initiator-confirmed', { hasText: '沈梦瑶' }).waitFor({ timeout: 20000 })
    const education = await chipSelect(page, '学历')
    assert.equal(education.text, '最低学历')
    assert.ok(education.shown && education.width >= 100, JSON.stringify(education))
    await page.screenshot({ path: screenshotPath('screens-match-filters.png') })

    // A search by part of a phone number says that the search takes the whole number.
    await go(page, '#/crm')
    await page.locator('.client-table .table-row', { hasText: '沈梦瑶' }).waitFor({ timeout: 20000 })
    const keyword = page.locator('.filter-keyword input')
    await keyword.fill('1380013')
    await keyword.press('Enter')
    await page.locator('.client-table .empty-text', { hasText: '手机号需输入完整号码' }).waitFor({ timeout: 10000 })
    await page.screenshot({ path: screenshotPath('screens-partial-phone.png') })

    // Opened by its address alone, the client's detail shows its creation date.
    await go(page, `#/crm/client/${id}`)
    await page.locator('.detail-name', { hasText: '沈梦瑶' }).waitFor({ timeout: 20000 })
    await creationDateShown(page)

    // A note with a photo and a text file: the files list has them at once, without another upload.
    const files = page.locator('#section-files')
    await files.getByText('暂无文件').waitFor()
    await page.locator('#section-timeline').scrollIntoViewIfNeeded()
    await page.getByRole('button', { name: '添加内容' }).click()
    let note = page.locator('.el-dialog', { hasText: '文字内容' })
    await note.locator('textarea').fill('补充资料见附件')
    await chooseFiles(page, note.getByRole('button', { name: '选择文件' }), [
      { name: '合照.png', mimeType: 'image/png', buffer: await drawnPicture(page, 'image/png') },
      { name: '资料.txt', mimeType: 'text/plain', buffer: Buffer.from('现居南京，身高172') },
    ])
    await note.locator('.note-files', { hasText: '资料.txt' }).waitFor()
    await note.getByRole('button', { name: '保存' }).click()
    await message(page, '内容已添加').waitFor()
    await files.getByText('合照.png').waitFor({ timeout: 10000 })
    await files.getByText('资料.txt').waitFor()

    // The parse lists the text file as a document and reads its words.
    await page.getByRole('button', { name: 'AI解析' }).click()
    const parse = page.locator('.parse-preview-dialog')
    await parse.locator('.parse-pictures', { hasText: '合照.png' }).waitFor({ timeout: 10000 })
    await parse.locator('.parse-documents', { hasText: '资料.txt' }).waitFor()
    assert.equal(await parse.locator('.parse-pictures', { hasText: '资料.txt' }).count(), 0)
    await page.screenshot({ path: screenshotPath('screens-parse-document.png') })
    await parse.getByRole('button', { name: '确认解析' }).click()
    await parse.locator('.parse-diff-line', { hasText: '现住地' }).locator('.diff-insert', { hasText: '南京' }).waitFor({ timeout: 30000 })
    await parse.locator('.parse-diff-line', { hasText: '身高' }).locator('.diff-insert', { hasText: '172' }).waitFor()
    await parse.getByRole('button', { name: '放弃' }).click()
    await parse.waitFor({ state: 'hidden' })

    // An empty file and a cut-off picture are added with a word of what they are.
    const jpeg = await drawnPicture(page, 'image/jpeg')
    await page.getByRole('button', { name: '添加内容' }).click()
    note = page.locator('.el-dialog', { hasText: '文字内容' })
    await note.locator('textarea').fill('手机传来的照片')
    await chooseFiles(page, note.getByRole('button', { name: '选择文件' }), [
      { name: '半张.jpg', mimeType: 'image/jpeg', buffer: jpeg.subarray(0, Math.floor(jpeg.length / 2)) },
      { name: '空白.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) },
    ])
    await note.locator('.note-files', { hasText: '空白.txt' }).waitFor()
    await note.getByRole('button', { name: '保存' }).click()
    await message(page, '「半张.jpg」图片已损坏或不完整').waitFor()
    await message(page, '「空白.txt」是空文件（0 字节）').waitFor()
    await page.screenshot({ path: screenshotPath('screens-upload-warnings.png') })
    await files.getByText('半张.jpg').waitFor({ timeout: 10000 })

    // A change of the timeline shows its text as written, underscores included.
    await ipc(page, corvalen.token, 'add_activity_log', {
      entityType: 'member',
      entityId: id,
      actionType: '资料编辑',
      content: '更新了 1 个字段',
      actorId: tenant.admin.matcherDbId,
      metadata: JSON.stringify({ changedFields: ['wechat'], fieldDiffs: [{ key: 'wechat', label: '微信号', oldValue: 'wx_shen_01', newValue: 'wx_shen_02' }] }),
    })
    await page.reload()
    const change = page.locator('.timeline-diff', { hasText: '微信号' })
    await change.waitFor({ timeout: 20000 })
    const diff = change.locator('.inline-diff')
    const kept = (drop) => diff.evaluate((el, drop) => [...el.children].filter((s) => !s.classList.contains(drop)).map((s) => s.textContent).join(''), drop)
    assert.equal(await kept('diff-insert'), 'wx_shen_01')
    assert.equal(await kept('diff-delete'), 'wx_shen_02')

    // Without a QR link the poster carries no code and no word of scanning.
    await page.locator('.mini-stat-button', { hasText: '生成海报' }).click()
    const poster = page.locator('.el-dialog', { hasText: '朋友圈相亲海报预览' })
    await poster.locator('.member-poster', { hasText: '沈梦瑶' }).waitFor()
    assert.equal(await poster.locator('.el-form-item', { hasText: '二维码链接' }).locator('input').inputValue(), '')
    assert.equal(await poster.locator('.member-poster .poster-qr').count(), 0)
    assert.doesNotMatch(await poster.locator('.member-poster').innerText(), /扫码/)
    await page.screenshot({ path: screenshotPath('screens-poster-without-qr.png') })
    await page.close()
  } finally {
    await corvalen.stop()
    await cloud.stop()
  }
})

test('a staff account\'s client shows its creation date and the administrator by the role', async () => {
  const { cloud, corvalen, page, tenant, addClient } = await session('screens-staff@hongniang.cn', ['李红娘'])
  try {
    const id = await addClient({ name: '周雨桐', gender: 'female', birthDate: '1996-03-21' })
    // An entry the administrator wrote, as it arrives from the administrator's device.
    await ipc(page, corvalen.token, 'add_activity_log', {
      entityType: 'member',
      entityId: id,
      actionType: '状态变更',
      content: '状态由「待审核」变更为「服务中」',
      actorId: tenant.admin.matcherDbId,
    })
    await go(page, `#/crm/client/${id}`)
    await page.locator('.detail-name', { hasText: '周雨桐' }).waitFor({ timeout: 20000 })
    await creationDateShown(page)
    const card = page.locator('.timeline-card', { hasText: '状态由「待审核」' })
    await card.waitFor({ timeout: 20000 })
    assert.equal((await card.locator('.timeline-actor').textContent()).trim(), '管理员')
    await page.screenshot({ path: screenshotPath('screens-staff-timeline.png') })
    await page.close()
  } finally {
    await corvalen.stop()
    await cloud.stop()
  }
})
