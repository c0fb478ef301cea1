// The client detail page as an administrator uses it, over the loopback bridge against the cloud
// stand-in: the sections of a seeded client opened from the hall, its poster, a yearly membership bought
// through the record dialog, a note with a file on the timeline, the incremental AI parse of the unread
// note saved through the client form, and a file added, described and deleted in the client's files.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { after, before, test } from 'node:test'
import { launchBrowser, screenshotPath, startCorvalen, untilValue } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const EMAIL = 'li@hongniang.cn'
// A 1 x 1 PNG (with the checksums right, as the core's decoder checks them).
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAX+XDSwAAAABJRU5ErkJggg==',
  'base64',
)

const localDate = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

async function ipc(page, token, command, args) {
  return page.evaluate(
    async ({ token, command, args }) => {
      const res = await fetch(`/ipc/${command}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      })
      const body = await res.json()
      if (!res.ok) throw new Error(`${command}: ${JSON.stringify(body)}`)
      return body
    },
    { token, command, args },
  )
}

const message = (page, text) => page.locator('.el-message', { hasText: text }).first()

async function chooseFiles(page, trigger, files) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), trigger.click()])
  await chooser.setFiles(files)
}

test('an administrator works through a client on the detail page', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('李主管')
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1400, height: 900 })
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, EMAIL)

    const id = await ipc(page, corvalen.token, 'add_member', {
      data: {
        matchmakerId: tenant.admin.matcherDbId,
        name: '李雪',
        gender: 'female',
        birthDate: '1995-05-20',
        height: 165,
        currentResidence: '上海',
        occupation: '教师',
        phone: '13900001111',
        selfIntro: '喜欢旅行和摄影',
        mateAgeMin: 28,
        mateAgeMax: 35,
      },
    })
    assert.ok(Number(id) > 0, `add_member answered ${id}`)

    // The client, opened from the hall's table (the hall is entered anew so that it lists the client).
    await page.evaluate(() => (location.hash = '#/onboarding'))
    await page.locator('.mode-choice').waitFor()
    await page.evaluate(() => (location.hash = '#/crm'))
    await page.locator('.client-table .table-row', { hasText: '李雪' }).click()
    await page.waitForURL(new RegExp(`#/crm/client/${id}$`))
    await page.locator('.detail-name', { hasText: '李雪' }).waitFor({ timeout: 20000 })
    for (const title of ['基础资料', '学历职业', '资产家庭', '生活价值观', '择偶标准', '服务与历史', '档案附件', '活动时间线']) {
      await page.getByRole('heading', { name: title, exact: true }).waitFor()
    }
    await page.locator('#section-basic .info-row', { hasText: '13900001111' }).waitFor()
    await page.locator('#section-mate .info-row', { hasText: '28 — 35 岁' }).waitFor()
    await page.screenshot({ path: screenshotPath('client-detail-1-sections.png') })

    // The poster carries the agency's QR address and saves as a PNG named after the client.
    await page.locator('.mini-stat-button', { hasText: '生成海报' }).click()
    const posterDialog = page.locator('.el-dialog', { hasText: '朋友圈相亲海报预览' })
    await posterDialog.locator('.member-poster', { hasText: '李雪' }).waitFor()
    await posterDialog.locator('.el-form-item', { hasText: '二维码链接' }).locator('input').fill('https://mp.weixin.qq.com/s/agency')
    await posterDialog.locator('.poster-qr img').waitFor()
    await page.screenshot({ path: screenshotPath('client-detail-poster.png') })
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      posterDialog.getByRole('button', { name: '保存图片到本地' }).click(),
    ])
    assert.match(download.suggestedFilename(), /^相亲名片_李雪_\d+\.png$/)
    const png = readFileSync(await download.path())
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
    // drawn at twice the poster's 750 px width
    assert.equal(png.readUInt32BE(16), 1500)
    await message(page, '海报已保存！').waitFor()
    await posterDialog.getByRole('button', { name: '取消' }).click()
    await posterDialog.waitFor({ state: 'hidden' })

    // A yearly membership proposes its expiry 365 days from today and moves the client's expiry.
    await page.getByRole('button', { name: '+ 添加记录' }).click()
    const recordDialog = page.locator('.el-dialog', { hasText: '添加服务记录' })
    await recordDialog.waitFor()
    const today = new Date()
    assert.equal(await recordDialog.locator('.record-date input').inputValue(), localDate(today))
    await recordDialog.locator('.record-package').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: '年度会员' }).click()
    const proposed = localDate(new Date(today.getFullYear(), today.getMonth(), today.getDate() + 365))
    await page.waitForFunction(
      (want) => document.querySelector('.record-expiry input')?.value === want,
      proposed,
    )
    await page.screenshot({ path: screenshotPath('client-detail-2-service-record.png') })
    await recordDialog.getByRole('button', { name: '保存' }).click()
    await message(page, '服务记录已添加').waitFor()
    await page.locator('.service-records .el-table__row', { hasText: '年度会员' }).waitFor()
    await page.locator('.membership-expiry', { hasText: proposed }).waitFor()

    // A note with a file shows on the timeline.
    await page.locator('#section-timeline').scrollIntoViewIfNeeded()
    await page.getByRole('button', { name: '添加内容' }).click()
    const noteDialog = page.locator('.el-dialog', { hasText: '文字内容' })
    await noteDialog.waitFor()
    await noteDialog.locator('textarea').fill('见面后补充：身高168，现居杭州')
    await chooseFiles(page, noteDialog.getByRole('button', { name: '选择文件' }), [
      { name: 'meeting.png', mimeType: 'image/png', buffer: PNG },
    ])
    await noteDialog.locator('.note-files', { hasText: 'meeting.png' }).waitFor()
    await noteDialog.getByRole('button', { name: '保存' }).click()
    await message(page, '内容已添加').waitFor()
    const noteCard = page.locator('.timeline-card', { hasText: '见面后补充' })
    await noteCard.waitFor()
    await noteCard.scrollIntoViewIfNeeded()
    // Its picture shows from the bridge: the 256-pixel thumbnail the core made of it.
    const notePicture = noteCard.locator('.timeline-image img')
    await notePicture.waitFor()
    await page.waitForFunction((img) => img.complete && img.naturalWidth === 256, await notePicture.elementHandle())
    await page.screenshot({ path: screenshotPath('client-detail-3-timeline-note.png') })

    // The note and its file are unread; the parse reads the note and proposes the changed fields.
    const badge = page.locator('.timeline-parse-badge .el-badge__content')
    await badge.waitFor()
    assert.equal((await badge.textContent()).trim(), '2')
    await page.getByRole('button', { name: 'AI解析' }).click()
    const parseDialog = page.locator('.parse-preview-dialog')
    await parseDialog.getByText('文本记录: 1').waitFor()
    await parseDialog.getByText('文件: 1').waitFor()
    await parseDialog.getByRole('button', { name: '确认解析' }).click()
    await parseDialog.getByText('AI 更新了 2 个字段').waitFor({ timeout: 30000 })
    await parseDialog.locator('.parse-diff-line', { hasText: '身高' }).locator('.diff-insert', { hasText: '168' }).waitFor()
    await parseDialog.locator('.parse-diff-line', { hasText: '现住地' }).locator('.diff-insert', { hasText: '杭州' }).waitFor()
    await page.screenshot({ path: screenshotPath('client-detail-4-ai-parse.png') })
    await parseDialog.getByRole('button', { name: '确认解析结果' }).click()
    // The client form opens with the merged profile; its save updates the client and marks the
    // material the parse read as read.
    await page.waitForURL(new RegExp(`#/onboarding\\?id=${id}&taskId=[0-9a-f-]{36}$`))
    const form = page.locator('.member-form')
    const residence = form.locator('.el-form-item', { hasText: '现住地' }).locator('textarea')
    await untilValue(residence, /杭州/)
    assert.equal(await form.locator('.el-form-item', { hasText: /^身高/ }).locator('input').first().inputValue(), '168')
    assert.equal(await form.locator('.el-form-item', { hasText: /^姓名/ }).locator('input').first().inputValue(), '李雪')
    await page.screenshot({ path: screenshotPath('client-detail-5-parse-form.png') })
    await form.getByRole('button', { name: '保存修改' }).click()
    await page.waitForURL(new RegExp(`#/crm/client/${id}$`))
    await page.locator('#section-basic .info-row', { hasText: '168 cm' }).waitFor({ timeout: 20000 })
    await page.locator('#section-basic .info-row', { hasText: '杭州' }).waitFor()
    await page.locator('#section-basic .info-row', { hasText: '13900001111' }).waitFor()
    // The note and its picture are read now: the bridge names the data folder the attachment lies
    // in, so the parse sent the picture with the text.
    const unparsedArgs = { entityType: 'member', entityId: Number(id) }
    await page.locator('.timeline-card', { hasText: '见面后补充' }).waitFor()
    await page.locator('.timeline-parse-badge').waitFor({ state: 'detached' })
    assert.deepEqual(await ipc(page, corvalen.token, 'get_unparsed_activity_logs', unparsedArgs), [])
    assert.deepEqual(await ipc(page, corvalen.token, 'get_unparsed_attachments', unparsedArgs), [])
    const modelRequests = cloud.cli('ai-log').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    assert.ok(modelRequests.some((r) => r.images?.length === 1 && r.images[0].mediaType === 'image/png'), JSON.stringify(modelRequests))
    const parsedCard = page.locator('.timeline-card', { hasText: 'AI增量解析' })
    await parsedCard.locator('.el-tag', { hasText: 'AI增量解析' }).waitFor()
    await parsedCard.getByText('更新了 2 个字段').waitFor()
    await page.screenshot({ path: screenshotPath('client-detail-6-parse-saved.png') })

    // A file is added, described and deleted.
    const files = page.locator('#section-files')
    await files.waitFor({ timeout: 20000 })
    await files.scrollIntoViewIfNeeded()
    await chooseFiles(page, files.getByRole('button', { name: '添加文件' }), [
      { name: 'contract.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n% agreement\n') },
    ])
    await message(page, '已添加 1 个文件').waitFor()
    const row = files.locator('.el-table__row', { hasText: 'contract.pdf' })
    await row.locator('.el-tag', { hasText: '本机可用' }).waitFor()
    await row.getByRole('button', { name: '编辑' }).click()
    await row.locator('.attachment-description-input input').fill('服务合同')
    await row.locator('.attachment-description-input input').press('Enter')
    await message(page, '描述已更新').waitFor()
    await row.locator('.attachment-description', { hasText: '服务合同' }).waitFor()
    await page.screenshot({ path: screenshotPath('client-detail-7-attachment.png') })
    await row.getByRole('button', { name: '删除' }).click()
    const confirm = page.locator('.el-message-box', { hasText: '确定要删除文件 "contract.pdf" 吗？' })
    await confirm.getByRole('button', { name: '确定' }).click()
    await message(page, '文件删除成功').waitFor()
    await row.waitFor({ state: 'detached' })
    // The note's picture stays among the client's files.
    await files.locator('.el-table__row', { hasText: 'meeting.png' }).waitFor()
    await page.screenshot({ path: screenshotPath('client-detail-8-attachment-deleted.png') })
  } finally {
    await page?.close()
    const code = await corvalen?.stop()
    await cloud.stop()
    if (corvalen) assert.equal(code, 0, corvalen.output())
  }
})
