// The team pages walked in Chromium against `corvalen --serve` and the cloud stand-in: the
// administrator's team dashboard with its charts, a matchmaker's performance page, the edit form
// with a confirmed quota that reaches the cloud, an invitation whose link a second browser opens to
// register (the link issued before it stops working), the new row active, a resignation refused
// while the matchmaker holds clients. (A staff member's own view is covered by the page's unit
// test: a staff login on a fresh device first pulls the staff data, which this build lacks.)
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { chartsStill, launchBrowser, screenshotPath, startCorvalen, ipc } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const ADMIN_EMAIL = 'team-admin@hongniang.cn'
const NEW_EMAIL = 'team-new@hongniang.cn'

let browser
let stranger
before(async () => {
  browser = await launchBrowser()
  stranger = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await stranger?.close()
})


async function cloudGet(cloud, path, token) {
  const res = await fetch(cloud.url + path, { headers: { Authorization: `Bearer ${token}` } })
  return res.json()
}

const clients = (n, prefix) =>
  Array.from({ length: n }, (_, i) => ({
    name: `${prefix}${i + 1}`,
    gender: i % 2 ? 'female' : 'male',
    birthDate: `${1988 + i}-05-10`,
    currentResidence: '上海',
    highestEducation: i % 2 ? '本科' : '硕士',
  }))

const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash)
const teamRow = (page, name) => page.locator('.matchmaker-table .el-table__row', { hasText: name })
const message = (page, text) => page.locator('.el-message', { hasText: text }).first().waitFor({ timeout: 20000 })

test('the team pages as administrator', async () => {
  const cloud = await startCloud()
  let admin
  let page
  let guest
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    const li = tenant.staff[0]
    cloud.bindEmail(tenant.admin.matcherDbId, ADMIN_EMAIL)
    admin = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1400, height: 900 })
    await page.goto(admin.url)
    await loginWithEmail(page, cloud, ADMIN_EMAIL)

    // The staff member's row comes back from the cloud's invitation list on the first visit.
    await go(page, '#/matchmaker-dashboard')
    await teamRow(page, '李红娘').waitFor({ timeout: 20000 })
    await ipc(page, admin.token, 'bulk_add_members', { members: clients(3, '李的客户'), matchmakerId: li.matcherDbId })
    await ipc(page, admin.token, 'bulk_add_members', { members: clients(2, '店里客户'), matchmakerId: tenant.admin.matcherDbId })
    await go(page, '#/crm')
    await go(page, '#/matchmaker-dashboard')
    await page.locator('.card-members .card-value', { hasText: /^5$/ }).waitFor()
    await page.locator('.chart-education canvas').waitFor()
    await page.locator('.chart-funnel canvas').waitFor()
    assert.equal(await teamRow(page, '李红娘').locator('td').nth(3).innerText(), '3')
    assert.equal((await teamRow(page, '李红娘').locator('.quota-chip').innerText()).trim(), '共享')
    await chartsStill(page, '.chart-education canvas, .chart-funnel canvas')
    await page.screenshot({ path: screenshotPath('team-dashboard.png') })

    // A matchmaker's performance page, and from it the edit form.
    await teamRow(page, '李红娘').click()
    await page.getByText('红娘业绩详情 · 李红娘').waitFor()
    assert.equal(await page.locator('.fig-members .mini-stat-value').innerText(), '3')
    assert.ok((await page.locator('.quota-line').innerText()).includes('共享池'))
    assert.equal(await page.locator('.fig-today').count(), 0)
    await page.locator('.chart-education canvas').waitFor()
    await chartsStill(page, '.chart-education canvas')
    await page.screenshot({ path: screenshotPath('matchmaker-detail.png') })

    await page.locator('.fig-edit').click()
    await page.getByText('编辑红娘 · 李红娘').waitFor()
    const quota = page.locator('.quota-input input')
    await quota.fill('100')
    await quota.blur()
    await page.getByText('本机 100（未确认）').waitFor()
    await page.screenshot({ path: screenshotPath('matchmaker-edit.png') })
    await page.locator('.save-button').click()
    await page.locator('.el-message-box', { hasText: '这个额度还没有生效过（本机 100）' }).waitFor()
    await page.getByRole('button', { name: '应用' }).click()
    await message(page, '红娘信息已更新')
    const identity = await cloudGet(cloud, `/api/v1/matchmakers/${li.matcherDbId}/identity`, tenant.admin.token)
    assert.equal(identity.energy_quota, 100)
    assert.equal(identity.energy_quota_configured, true)
    const row = await ipc(page, admin.token, 'get_matchmaker_by_id', { id: li.matcherDbId })
    assert.equal(row.allocatedEnergy, 100)
    assert.equal(row.allocatedEnergyConfigured, 1)

    // An invitation: a new link voids the first one.
    await go(page, '#/matchmaker-dashboard')
    await page.locator('.invite-button').click()
    const dialog = page.locator('.invitation-dialog')
    const link = dialog.locator('.invite-url input')
    await link.waitFor({ timeout: 20000 })
    const firstUrl = await link.inputValue()
    await dialog.getByRole('button', { name: '重新生成' }).click()
    await page.waitForFunction((first) => document.querySelector('.invitation-dialog .invite-url input')?.value !== first, firstUrl)
    const url = await link.inputValue()
    assert.ok(url.startsWith(`${admin.origin}#/invite-matchmaker?token=`), url)
    const firstToken = firstUrl.split('token=')[1]
    const voided = await (await fetch(`${cloud.url}/api/v1/matchmaker-invitations/${firstToken}/verify`)).json()
    assert.equal(voided.code, 'INVITATION_VOIDED')
    await dialog.locator('.invite-qr').waitFor()
    await dialog.getByText(/有效期剩余 \d\d\d?:\d\d:\d\d/).waitFor()
    await page.screenshot({ path: screenshotPath('invitation-dialog.png') })

    // The invitee opens the link in a browser of their own and registers with an e-mail code.
    guest = await stranger.context.newPage()
    await guest.setViewportSize({ width: 1000, height: 800 })
    await guest.goto(firstUrl)
    await guest.getByText('邀请无效').waitFor()
    await guest.getByText('邀请已作废').waitFor()
    await guest.close()
    guest = await stranger.context.newPage()
    await guest.setViewportSize({ width: 1000, height: 800 })
    await guest.goto(url)
    await guest.getByText('您被邀请注册为红娘：新红娘').waitFor({ timeout: 20000 })
    await guest.getByText(/邀请有效期至 \d{4}\/\d\d\/\d\d \d\d:\d\d/).waitFor()
    await guest.screenshot({ path: screenshotPath('invite-registration.png') })
    await guest.getByRole('tab', { name: '邮箱' }).click()
    const send = guest.locator('.send-code')
    await guest.locator('input[name="target"]').fill('team-new@hongniang')
    assert.equal(await send.isDisabled(), true)
    await guest.locator('input[name="target"]').fill(NEW_EMAIL)
    await send.click()
    await guest.getByText('验证码已发送').waitFor()
    const code = cloud.outbox().filter((e) => e.target === NEW_EMAIL).at(-1).code
    await guest.locator('input[name="code"]').fill(code.slice(0, 5))
    await guest.locator('.register-button').click()
    await guest.getByText('验证码为 6 位数字').waitFor()
    await guest.locator('input[name="code"]').fill(code)
    await guest.locator('.register-button').click()
    await guest.getByText('请打开 Corvalen 客户端，登录后即可使用。').waitFor({ timeout: 20000 })
    await guest.screenshot({ path: screenshotPath('invite-registered.png') })

    // Closing the dialog reconciles the rows: the new row shows the registration, and the next
    // visit makes it active.
    await dialog.getByRole('button', { name: '关闭', exact: true }).click()
    const fresh = teamRow(page, '新红娘')
    await fresh.locator('.el-tag', { hasText: '已注册' }).waitFor({ timeout: 20000 })
    await go(page, '#/crm')
    await go(page, '#/matchmaker-dashboard')
    await page.waitForFunction(() => {
      const r = [...document.querySelectorAll('.matchmaker-table .el-table__row')].find((x) => x.textContent.includes('新红娘'))
      return r && !r.textContent.includes('未激活') && !r.textContent.includes('已注册')
    }, null, { timeout: 20000 })
    assert.equal(await fresh.locator('td').nth(3).innerText(), '0')
    const invited = (await ipc(page, admin.token, 'list_matchmakers', { page: 1, pageSize: 50 })).data.find((m) => m.name === '新红娘')
    assert.equal(invited.status, '在职')

    // Resigning a matchmaker who still holds clients is refused with the counts.
    await teamRow(page, '李红娘').click({ button: 'right' })
    await page.locator('.ctx-item', { hasText: '设为已离职' }).click()
    await page.locator('.el-message-box', { hasText: '确认设置「李红娘」为已离职' }).waitFor()
    await page.getByRole('button', { name: '确定离职' }).click()
    await message(page, '该红娘名下还有 3 位客户、0 个进行中工单，请先转移处理后再设为已离职')
    await page.screenshot({ path: screenshotPath('team-resign-refused.png') })
    assert.equal((await ipc(page, admin.token, 'get_matchmaker_by_id', { id: li.matcherDbId })).status, '在职')
    assert.equal((await cloudGet(cloud, `/api/v1/matchmakers/${li.matcherDbId}/identity`, tenant.admin.token)).account_status, 'active')

  } catch (e) {
    await page?.screenshot({ path: screenshotPath('team-walk-failure.png') }).catch(() => {})
    await guest?.screenshot({ path: screenshotPath('team-walk-guest-failure.png') }).catch(() => {})
    throw e
  } finally {
    await page?.close()
    await guest?.close()
    const code = await admin?.stop()
    await cloud.stop()
    if (admin) assert.equal(code, 0, admin.output())
  }
})
