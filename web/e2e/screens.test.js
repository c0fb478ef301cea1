// Walks of screens that must show what they hold, in Chromium against `corvalen --serve` and the
// cloud stand-in: filter selects wide enough for their placeholder; the hall's hint for a search by
// part of a phone number; a client's detail opened by its address with its creation date; a note's
// photo listed at once in the client's files; the timeline's parse of a text file; a word for an
// empty file and a cut-off picture; a change of the timeline shown as written; a poster without a
// QR link; and, on a staff account, the administrator named by the role.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { ipc, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

let browser
// The browser, and one administrator's session for the walks below (each on clients of its own).
let admin
before(async () => {
  browser = await launchBrowser()
  admin = await session('screens-admin@hongniang.cn')
})
after(async () => {
  await admin?.page.close().catch(() => {})
  await admin?.corvalen.stop()
  await admin?.cloud.stop()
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

const addAdminClient = (data) =>
  admin.addClient({ gender: 'female', birthDate: '1994-08-12', currentResidence: '上海', ...data })

async function openClient(page, id, name) {
  await go(page, `#/crm/client/${id}`)
  await page.locator('.detail-name', { hasText: name }).waitFor({ timeout: 20000 })
}

// Writes a note with `files` on the open client's timeline through its dialog.
async function addNote(page, text, files) {
  await page.locator('#section-timeline').scrollIntoViewIfNeeded()
  await page.getByRole('button', { name: '添加内容' }).click()
  const note = page.locator('.el-dialog', { hasText: '文字内容' })
  await note.locator('textarea').fill(text)
  await chooseFiles(page, note.getByRole('button', { name: '选择文件' }), files)
  await note.locator('.note-files', { hasText: files.at(-1).name }).waitFor()
  await note.getByRole('button', { name: '保存' }).click()
  await note.waitFor({ state: 'hidden', timeout: 20000 })
}

test('the filter selects of the work-order list and the match engine show their placeholders', async () => {
  const { page, corvalen } = admin
  const id = await addAdminClient({ name: '沈梦瑶' })
  const other = await addAdminClient({ name: '陆子昂', gender: 'male' })
  await ipc(page, corvalen.token, 'create_work_order', { initiatorId: id, targetId: other })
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
})

test('a search by part of a phone number says that the search takes the whole number', async () => {
  const { page } = admin
  await addAdminClient({ name: '许晴', phone: '13800138000' })
  await go(page, '#/onboarding')
  await page.locator('.mode-choice').waitFor()
  await go(page, '#/crm')
  await page.locator('.client-table .table-row', { hasText: '许晴' }).waitFor({ timeout: 20000 })
  const keyword = page.locator('.filter-keyword input')
  await keyword.fill('1380013')
  await keyword.press('Enter')
  await page.locator('.client-table .empty-text', { hasText: '手机号需输入完整号码' }).waitFor({ timeout: 10000 })
  await page.screenshot({ path: screenshotPath('screens-partial-phone.png') })
  await keyword.fill('')
  await keyword.press('Enter')
})

test('a client opened by its address alone shows its creation date', async () => {
  const { page } = admin
  const id = await addAdminClient({ name: '白露' })
  await openClient(page, id, '白露')
  await creationDateShown(page)
})

test('a note with a photo shows in the client\'s files at once', async () => {
  const { page } = admin
  const id = await addAdminClient({ name: '程思' })
  await openClient(page, id, '程思')
  const files = page.locator('#section-files')
  await files.getByText('暂无文件').waitFor()
  await addNote(page, '见面合照', [{ name: '合照.png', mimeType: 'image/png', buffer: await drawnPicture(page, 'image/png') }])
  await message(page, '内容已添加').waitFor()
  await files.getByText('合照.png').waitFor({ timeout: 10000 })
})

test('the timeline\'s parse reads an attached text file as a document', async () => {
  const { page } = admin
  const id = await addAdminClient({ name: '沈梦瑶' })
  await openClient(page, id, '沈梦瑶')
  await addNote(page, '补充资料见附件', [
    { name: '合照.png', mimeType: 'image/png', buffer: await drawnPicture(page, 'image/png') },
    { name: '资料.txt', mimeType: 'text/plain', buffer: Buffer.from('现居南京，身高172') },
  ])
  await page.getByRole('button', { name: 'AI解析' }).click()
  const parse = page.locator('.parse-preview-dialog')
  await parse.locator('.parse-pictures', { hasText: '合照.png' }).waitFor({ timeout: 10000 })
  await parse.locator('.parse-documents', { hasText: '资料.txt' }).waitFor()
  assert.equal(await parse.locator('.parse-pictures', { hasText: '资料.txt' }).count(), 0)
  await page.screenshot({ path: screenshotPath('screens-parse-document.png') })
  await parse.getByRole('button', { name: '确认解析' }).click()
  // The words of the file reach the model: it reads the city and the height from them.
  await parse.locator('.parse-diff-line', { hasText: '现住地' }).locator('.diff-insert', { hasText: '南京' }).waitFor({ timeout: 30000 })
  await parse.locator('.parse-diff-line', { hasText: '身高' }).locator('.diff-insert', { hasText: '172' }).waitFor()
  await parse.getByRole('button', { name: '放弃' }).click()
  await parse.waitFor({ state: 'hidden' })
})

test('an empty file and a cut-off picture are added with a word of what they are', async () => {
  const { page } = admin
  const id = await addAdminClient({ name: '唐宁' })
  await openClient(page, id, '唐宁')
  const jpeg = await drawnPicture(page, 'image/jpeg')
  await addNote(page, '手机传来的照片', [
    { name: '半张.jpg', mimeType: 'image/jpeg', buffer: jpeg.subarray(0, Math.floor(jpeg.length / 2)) },
    { name: '空白.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) },
  ])
  await message(page, '「半张.jpg」图片已损坏或不完整').waitFor()
  await message(page, '「空白.txt」是空文件（0 字节）').waitFor()
  await page.screenshot({ path: screenshotPath('screens-upload-warnings.png') })
})

test('a change on the timeline shows its text as written', async () => {
  const { page, corvalen, tenant } = admin
  const id = await addAdminClient({ name: '顾言' })
  await ipc(page, corvalen.token, 'add_activity_log', {
    entityType: 'member',
    entityId: id,
    actionType: '资料编辑',
    content: '更新了 1 个字段',
    actorId: tenant.admin.matcherDbId,
    metadata: JSON.stringify({ changedFields: ['wechat'], fieldDiffs: [{ key: 'wechat', label: '微信号', oldValue: 'wx_gu_01', newValue: 'wx_gu_02' }] }),
  })
  await openClient(page, id, '顾言')
  const diff = page.locator('.timeline-diff', { hasText: '微信号' }).locator('.inline-diff')
  await diff.waitFor({ timeout: 20000 })
  const side = (drop) => diff.evaluate((el, drop) => [...el.children].filter((s) => !s.classList.contains(drop)).map((s) => s.textContent).join(''), drop)
  assert.equal(await side('diff-insert'), 'wx_gu_01')
  assert.equal(await side('diff-delete'), 'wx_gu_02')
})

test('a poster without a QR link carries no code and no word of scanning', async () => {
  const { page } = admin
  const id = await addAdminClient({ name: '林晚' })
  await openClient(page, id, '林晚')
  await page.locator('.mini-stat-button', { hasText: '生成海报' }).click()
  const poster = page.locator('.el-dialog', { hasText: '朋友圈相亲海报预览' })
  await poster.locator('.member-poster', { hasText: '林晚' }).waitFor()
  assert.equal(await poster.locator('.el-form-item', { hasText: '二维码链接' }).locator('input').inputValue(), '')
  assert.equal(await poster.locator('.member-poster .poster-qr').count(), 0)
  assert.doesNotMatch(await poster.locator('.member-poster').innerText(), /扫码/)
  await page.screenshot({ path: screenshotPath('screens-poster-without-qr.png') })
  await poster.getByRole('button', { name: '取消' }).click()
  await poster.waitFor({ state: 'hidden' })
})

test('a staff account\'s client names the administrator by the role and shows its creation date', async () => {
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
    await openClient(page, id, '周雨桐')
    const card = page.locator('.timeline-card', { hasText: '状态由「待审核」' })
    await card.waitFor({ timeout: 20000 })
    assert.equal((await card.locator('.timeline-actor').textContent()).trim(), '管理员')
    await creationDateShown(page)
    await page.screenshot({ path: screenshotPath('screens-staff-timeline.png') })
    await page.close()
  } finally {
    await corvalen.stop()
    await cloud.stop()
  }
})
