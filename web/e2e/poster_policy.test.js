// The client poster under the page's own Content-Security-Policy, in Chromium against
// `corvalen --serve` and the cloud stand-in: opening it, giving it a QR address and saving it as a
// PNG applies no inline style the policy refuses, the poster shows the client's facts, and the
// saved picture is drawn with the poster's own colours.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { after, before, test } from 'node:test'
import { ipc, launchBrowser, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loggedInPage } from './login_walk.js'

const EMAIL = 'poster@hongniang.cn'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// The colour of the saved picture at the centre of each poster element named, as [r, g, b]. The
// points are taken from the preview relative to the poster, so the dialog's zoom does not matter.
async function pictureColours(page, png, selectors) {
  return page.evaluate(
    async ({ dataUrl, selectors }) => {
      const image = new Image()
      await new Promise((resolve, reject) => {
        image.onload = resolve
        image.onerror = reject
        image.src = dataUrl
      })
      const canvas = document.createElement('canvas')
      canvas.width = image.width
      canvas.height = image.height
      const context = canvas.getContext('2d')
      context.drawImage(image, 0, 0)
      const root = document.querySelector('.el-dialog .member-poster').getBoundingClientRect()
      return selectors.map(({ selector, dx = 0.5, dy = 0.5 }) => {
        const box = document.querySelector(`.el-dialog ${selector}`).getBoundingClientRect()
        const x = Math.floor(((box.left - root.left + box.width * dx) / root.width) * image.width)
        const y = Math.floor(((box.top - root.top + box.height * dy) / root.height) * image.height)
        return Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3))
      })
    },
    { dataUrl: `data:image/png;base64,${png.toString('base64')}`, selectors },
  )
}

const near = (actual, hex, what) => {
  const expected = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16))
  assert.ok(
    actual.every((v, i) => Math.abs(v - expected[i]) <= 12),
    `${what}: the saved picture has rgb(${actual}) where the poster has ${hex}`,
  )
}

test('the poster opens and saves without an inline style the page policy refuses', async () => {
  const cloud = await startCloud()
  let corvalen
  try {
    const tenant = cloud.createTenant('海报红娘')
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    const page = await loggedInPage(browser, cloud, corvalen, EMAIL)
    const id = await ipc(page, corvalen.token, 'add_member', {
      data: {
        matchmakerId: tenant.admin.matcherDbId,
        name: '周敏',
        gender: 'female',
        birthDate: '1993-03-08',
        height: 163,
        weight: 50,
        currentResidence: '杭州',
        highestEducation: '硕士',
        occupation: '建筑师',
        annualIncome: 40,
        maritalStatus: '未婚',
        hasHouse: true,
        hasCar: false,
        certRealName: true,
        certEducation: true,
        selfIntro: '周末爬山，平时画图',
        mateAgeMin: 30,
        mateAgeMax: 36,
        mateHeightMin: 175,
        mateCity: '杭州',
        coreRequirements: '有责任心',
        phone: '13900002222',
      },
    })

    // Every refusal the policy reports, from the console and from the page's violation events.
    const refusals = []
    page.on('console', (msg) => {
      if (msg.type() === 'error' && /Content Security Policy/i.test(msg.text())) refusals.push(msg.text())
    })
    await page.exposeFunction('reportRefusal', (text) => refusals.push(text))
    await page.evaluate(() =>
      document.addEventListener('securitypolicyviolation', (e) => window.reportRefusal(`${e.violatedDirective} ${e.sourceFile}:${e.lineNumber}:${e.columnNumber}`)),
    )

    await page.evaluate((id) => (location.hash = `#/crm/client/${id}`), id)
    await page.locator('.detail-name', { hasText: '周敏' }).waitFor({ timeout: 20000 })
    await page.locator('.mini-stat-button', { hasText: '生成海报' }).click()
    const dialog = page.locator('.el-dialog', { hasText: '朋友圈相亲海报预览' })
    const poster = dialog.locator('.member-poster')
    await poster.locator('.poster-name', { hasText: '周敏' }).waitFor()

    // The poster shows its fields.
    const fact = async (label) =>
      (await poster.locator('.poster-fact', { has: page.locator('.poster-fact-label', { hasText: new RegExp(`^${label}$`) }) }).locator('.poster-fact-value').innerText()).trim()
    assert.equal(await fact('学历'), '硕士')
    assert.equal(await fact('职业'), '建筑师')
    assert.equal(await fact('年收入'), '40 万')
    assert.equal(await fact('婚姻状况'), '未婚')
    const tags = await poster.locator('.poster-tag').allInnerTexts()
    for (const text of ['163cm', '50kg', '📍 杭州']) assert.ok(tags.includes(text), `the tags ${tags} lack ${text}`)
    await poster.locator('.poster-badge.gold', { hasText: '有房' }).waitFor()
    await poster.locator('.poster-badge', { hasText: '暂无车' }).waitFor()
    assert.deepEqual(await poster.locator('.poster-cert').allInnerTexts(), ['✓ 实名', '✓ 学历'])
    await poster.locator('.poster-quote', { hasText: '周末爬山' }).waitFor()
    await poster.locator('.poster-mate', { hasText: '身高：175cm 以上' }).waitFor()
    await poster.locator('.poster-core', { hasText: '有责任心' }).waitFor()
    await poster.locator('.poster-brand', { hasText: 'Corvalen' }).waitFor()
    assert.equal(await poster.evaluate((el) => getComputedStyle(el).width), '750px')
    // the font the poster measures its lines in
    assert.match(await poster.evaluate((el) => getComputedStyle(el).fontFamily), /^"Noto Sans CJK SC"/)

    await dialog.locator('.el-form-item', { hasText: '二维码链接' }).locator('input').fill('https://mp.weixin.qq.com/s/poster')
    await poster.locator('.poster-qr img').waitFor()
    const [download] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: '保存图片到本地' }).click()])
    const png = readFileSync(await download.path())
    assert.equal(png.readUInt32BE(16), 1500)
    await page.locator('.el-message', { hasText: '海报已保存！' }).first().waitFor()

    // The saved picture carries the poster's styles: its dark ground, the gold badge, the gold head.
    const [ground, badge, rule] = await pictureColours(page, png, [
      { selector: '.poster-facts', dx: 0.5, dy: 0 },
      { selector: '.poster-badge.gold', dx: 0.04, dy: 0.5 },
      { selector: '.poster-quote', dx: 0.003, dy: 0.5 },
    ])
    near(ground, '#201b12', 'the ground')
    near(badge, '#d4af37', 'the gold badge')
    near(rule, '#d4af37', 'the quotation rule')

    assert.deepEqual(refusals, [])
  } finally {
    await corvalen?.stop()
    await cloud.stop()
  }
})
