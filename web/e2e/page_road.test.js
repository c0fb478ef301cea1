// The road of a new agency's two devices in Chromium against `corvalen --serve` and the cloud
// stand-in: a cold open, a login, a reload and a logout of the administrator and of a staff member
// answer no request with a 4xx and print no console error; a parse on a client's timeline whose
// edit is cancelled leaves the blank form blank; a parsed new client, once saved, ends its task.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser, screenshotPath, startCorvalen, ipc, untilValue, watchRequests } from './harness.js'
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

// Watches a page: every answer of status 400 or above ("status method url body"), every console
// error and every uncaught exception; `settled` resolves once every request the page started has
// been answered, those it chains onto answers too (the calls a step starts without waiting for
// them).
function watch(page) {
  const refused = []
  const errors = []
  const bodies = []
  // The notification stream stays open for the whole session: it is no call a step waits for.
  const requests = watchRequests(page, (req) => req.resourceType() !== 'eventsource')
  page.on('response', (res) => {
    if (res.status() < 400) return
    const req = res.request()
    bodies.push(res.text().then(
      (body) => refused.push(`${res.status()} ${req.method()} ${new URL(res.url()).pathname} ${body.slice(0, 200)}`),
      () => refused.push(`${res.status()} ${req.method()} ${new URL(res.url()).pathname}`),
    ))
  })
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text())
  })
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`))
  return {
    async settled() {
      await requests.settled()
      await Promise.all(bodies)
    },
    refused,
    errors,
  }
}

async function logout(page) {
  await page.locator('.logout-button').first().click()
  await page.locator('.el-message-box').getByRole('button', { name: '退出' }).click()
  await page.waitForURL(/#\/login$/)
  await page.getByText('已退出登录').waitFor()
}

test('a cold open, a login, a reload and a logout of both roles: no 4xx answer, no console error', async () => {
  const cloud = await startCloud()
  const devices = []
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    const people = [
      ['administrator', tenant.admin, 'road-admin@hongniang.cn'],
      ['staff member', tenant.staff[0], 'road-staff@hongniang.cn'],
    ]
    for (const [role, person, email] of people) {
      cloud.bindEmail(person.matcherDbId, email)
      const corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
      devices.push(corvalen)
      const page = await browser.context.newPage()
      await page.setViewportSize({ width: 1360, height: 860 })
      const seen = watch(page)
      const steps = []
      const stepDone = async (name) => {
        await seen.settled()
        steps.push({ name, refused: seen.refused.splice(0), errors: seen.errors.splice(0) })
      }

      await page.goto(corvalen.url)
      await page.locator('.login-card').waitFor()
      await stepDone('cold open')
      await loginWithEmail(page, cloud, email)
      await page.locator('.client-table').waitFor({ timeout: 20000 })
      await stepDone('login')
      await page.reload()
      await page.locator('.side-menu').waitFor({ timeout: 20000 })
      await page.locator('.client-table').waitFor({ timeout: 20000 })
      await stepDone('reload')
      await logout(page)
      await stepDone('logout')

      const faults = steps.filter((s) => s.refused.length || s.errors.length)
      assert.deepEqual(faults, [], `${role}: ${JSON.stringify(faults, null, 1)}`)
      await page.close()
    }
  } finally {
    for (const d of devices) await d.stop()
    await cloud.stop()
  }
})

test('a cancelled AI edit leaves the blank form blank; a saved parsed client ends its task', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('王主管')
    cloud.bindEmail(tenant.admin.matcherDbId, 'road-form@hongniang.cn')
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1360, height: 860 })
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, 'road-form@hongniang.cn')

    // A client with a note the AI has not read.
    const id = await ipc(page, corvalen.token, 'add_member', {
      data: { name: '周敏', gender: 'female', birthDate: '1991-06-01', phone: '13900002222', status: '服务中', matchmakerId: tenant.admin.matcherDbId },
    })
    await ipc(page, corvalen.token, 'add_activity_log', {
      entityType: 'member', entityId: id, actionType: '添加记录', content: '见面后补充：身高165，现居苏州', actorId: null, metadata: null, parsedAt: null,
    })
    await go(page, `#/crm/client/${id}`)
    await page.locator('.detail-name', { hasText: '周敏' }).waitFor({ timeout: 20000 })
    await page.getByRole('button', { name: 'AI解析' }).click()
    const parseDialog = page.locator('.parse-preview-dialog')
    await parseDialog.getByText('文本记录: 1').waitFor()
    await parseDialog.getByRole('button', { name: '确认解析' }).click()
    await parseDialog.getByRole('button', { name: '确认解析结果' }).click({ timeout: 30000 })
    await page.waitForURL(new RegExp(`#/onboarding\\?id=${id}&taskId=[0-9a-f-]{36}$`))
    const form = page.locator('.member-form')
    const name = form.locator('input[placeholder="请输入姓名"]')
    const phone = form.locator('input[placeholder="请输入手机号"]')
    await untilValue(name, '周敏')
    await form.getByRole('button', { name: '取消' }).click()
    await page.waitForURL(/#\/crm$/)

    await go(page, '#/onboarding')
    await page.locator('.mode-card.card-manual').click()
    await name.waitFor()
    assert.equal(await name.inputValue(), '')
    assert.equal(await phone.inputValue(), '')
    await page.screenshot({ path: screenshotPath('blank-form-after-cancelled-edit.png') })

    // A new client from pasted text, saved: its task ends.
    await form.getByRole('button', { name: '返回选择' }).click()
    await page.locator('.mode-card.card-ai').click()
    await page.locator('textarea[placeholder^="将红娘收集"]').fill('姓名：吴佳怡，女，1993年4月2日出生，身高160cm，现居南京，手机13812340002')
    await page.locator('.start-parse:not(.is-disabled)').click()
    await page.locator('.confirm-parse').click({ timeout: 30000 })
    await untilValue(name, '吴佳怡')
    await form.getByRole('button', { name: '确认建档' }).click()
    await page.waitForURL(/#\/crm$/)
    await page.locator('.task-button').click()
    const popover = page.locator('.task-popover')
    const item = popover.locator('.task-item', { hasText: '正在解析新建客户资料...' })
    await item.filter({ hasText: '已完成' }).waitFor()
    assert.doesNotMatch(await item.innerText(), /待确认/)
    const stored = await page.evaluate(() => localStorage.getItem('ai-tasks') || '')
    assert.ok(!stored.includes('13812340002') && !stored.includes('13900002222'), stored)
  } finally {
    await page?.close()
    await corvalen?.stop()
    await cloud.stop()
  }
})
