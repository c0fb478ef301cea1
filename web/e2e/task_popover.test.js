// The top bar's task popover with a real background task, walked in Chromium against
// `corvalen --serve` and the cloud stand-in: pasted text is parsed in the background, the AI dialog
// is closed before its result is confirmed, the popover lists the task as waiting for confirmation,
// and a click on it fills the new-record form on the page already shown; a place is then picked
// into the form's 籍贯 field with the province/city picker.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser, screenshotPath, startCorvalen, untilValue } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const EMAIL = 'tasks-admin@hongniang.cn'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

test('a background extraction in the task popover, opened into the form, and a place picked', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('王主管')
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1360, height: 860 })
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, EMAIL)

    const popover = page.locator('.task-popover')
    await page.locator('.task-button').click()
    await popover.getByText('暂无任务').waitFor()
    await page.locator('.task-button').click()
    await popover.waitFor({ state: 'hidden' })

    await page.evaluate(() => (location.hash = '#/onboarding'))
    await page.locator('.mode-card.card-ai').click()
    await page.locator('textarea[placeholder^="将红娘收集"]').fill('姓名：孙雅琴，女，1992年3月9日出生，身高163cm，现居杭州，手机13812340001')
    await page.locator('.start-parse:not(.is-disabled)').click()
    await page.locator('.confirm-parse').waitFor({ timeout: 30000 })
    // Leave the result unconfirmed: the task keeps it.
    await page.locator('.el-dialog__headerbtn').click()
    await page.locator('.confirm-parse').waitFor({ state: 'detached' })

    await page.locator('.task-button').click()
    const item = popover.locator('.task-item', { hasText: '正在解析新建客户资料...' })
    await item.waitFor()
    assert.match(await item.innerText(), /待确认[\s\S]*点击查看 →/)
    assert.equal(await page.locator('.task-badge .el-badge__content').isVisible(), false)
    // the popover's opening transition has ended
    await page.waitForFunction(() => {
      const el = document.querySelector('.task-popover')
      return el && getComputedStyle(el).opacity === '1' && !el.getAnimations().length
    })
    await page.screenshot({ path: screenshotPath('task-popover.png') })

    // The message shows for three seconds: it is looked for from the click on, not after the
    // waits below, which a loaded machine can make longer than that.
    const restoredMessage = page.getByText('已从后台任务恢复解析结果').waitFor()
    restoredMessage.catch(() => {})
    await item.click()
    await popover.waitFor({ state: 'hidden' })
    await page.waitForURL(/#\/onboarding\?taskId=[0-9a-f-]{36}$/)
    await restoredMessage
    const nameInput = page.locator('input[placeholder="请输入姓名"]')
    await untilValue(nameInput, '孙雅琴')

    const nativePlace = page.locator('.city-textarea', { has: page.locator('textarea[placeholder^="如：浙江省杭州市"]') })
    await nativePlace.locator('textarea').fill('祖籍 ')
    await nativePlace.locator('.city-button').click()
    const picker = page.locator('.city-picker:visible')
    await picker.getByText('选中后将自动追加到文本框末尾').waitFor()
    await picker.locator('.el-cascader-node', { hasText: '浙江省' }).click()
    await picker.locator('.el-cascader-node', { hasText: '杭州市' }).waitFor()
    await page.screenshot({ path: screenshotPath('city-picker.png') })
    await picker.locator('.el-cascader-node', { hasText: '杭州市' }).click()
    await picker.waitFor({ state: 'hidden' })
    assert.equal(await nativePlace.locator('textarea').inputValue(), '祖籍浙江省杭州市')
  } finally {
    await page?.close()
    const code = await corvalen?.stop()
    await cloud.stop()
    if (corvalen) assert.equal(code, 0, corvalen.output())
  }
})
