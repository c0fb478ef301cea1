// The hall's batch transfer walked in Chromium as the administrator against `corvalen --serve` and
// the cloud stand-in: two of a matchmaker's clients selected and handed to a colleague who has
// logged in on a desktop (keys in the relay), with the per-client report; the dialog leaves the
// clients' current holder out and shows a colleague who never logged in disabled with the reason;
// the last client taken back to the own account.
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { after, before, test } from 'node:test'
import { launchBrowser, screenshotPath, startCorvalen, ipc } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const EMAIL = 'transfer-admin@hongniang.cn'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// What a desktop login of the account leaves in the relay: its published public keys.
async function publishKeys(cloud, account) {
  const identity = randomBytes(32)
  const res = await fetch(`${cloud.url}/api/sync/public-keys`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${account.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({
      matchmaker_id: account.matcherDbId,
      identity_public_key: identity.toString('hex'),
      ephemeral_public_key: randomBytes(32).toString('hex'),
      key_fingerprint: createHash('sha256').update(identity).digest('hex'),
    }),
  })
  assert.equal(res.status, 200, await res.text())
}

const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash)
const row = (page, name) => page.locator('.client-table .table-row', { hasText: name })
const dialog = (page) => page.locator('.transfer-dialog')
const settled = (page) => page.locator('.client-table .el-loading-mask').waitFor({ state: 'hidden' })

async function openTransfer(page, name, entry) {
  await row(page, name).click({ button: 'right' })
  await page.locator('.ctx-menu .ctx-item', { hasText: entry }).click()
  await dialog(page).waitFor()
}
async function chooseTarget(page, label) {
  await dialog(page).locator('.transfer-target').click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: label }).click()
}

test('the batch transfer of the client hall', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘', '张红娘', '赵红娘'])
    const [li, zhang] = tenant.staff
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    await publishKeys(cloud, li)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1360, height: 860 })
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, EMAIL)

    // The colleagues' rows come back from the cloud's invitation list on the team page.
    await go(page, '#/matchmaker-dashboard')
    await page.locator('.matchmaker-table .el-table__row', { hasText: '赵红娘' }).waitFor({ timeout: 20000 })
    const clients = ['林晓雨', '陈志远', '周若兰'].map((name, i) => ({ name, gender: i % 2 ? 'male' : 'female', birthDate: '1992-03-0' + (i + 1), phone: `1370000000${i}` }))
    assert.equal(await ipc(page, corvalen.token, 'bulk_add_members', { members: clients, matchmakerId: zhang.matcherDbId }), 3)
    // This device's own sync keys, as the sync section sets them up after login.
    await ipc(page, corvalen.token, 'ensure_sync_keys', { matchmakerId: tenant.admin.matcherDbId })
    await go(page, '#/crm')
    await row(page, '周若兰').waitFor()
    await settled(page)

    // Two selected, handed to 李红娘 in one step.
    for (const name of ['林晓雨', '陈志远']) await row(page, name).locator('.row-check').click()
    await openTransfer(page, '林晓雨', '转交红娘（2 人）')
    await dialog(page).getByText('将 2 位客户转交给：').waitFor()
    await chooseTarget(page, '李红娘')
    await dialog(page).getByText('转交后，对方下次同步即可看到这些客户。').waitFor()
    await page.screenshot({ path: screenshotPath('client-transfer-choose.png') })
    await dialog(page).getByRole('button', { name: '确认转交' }).click()
    await dialog(page).locator('.transfer-result').waitFor({ timeout: 30000 })
    const lines = await dialog(page).locator('.receipt-row .receipt-name').allInnerTexts()
    assert.deepEqual(lines.sort(), ['林晓雨', '陈志远'].sort())
    assert.equal(await dialog(page).locator('.transfer-summary').innerText(), '2 条已上传云端待接收')
    assert.deepEqual(await dialog(page).locator('.receipt-row .el-tag').allInnerTexts(), ['已上传云端待接收', '已上传云端待接收'])
    await page.screenshot({ path: screenshotPath('client-transfer-report.png') })
    await dialog(page).getByRole('button', { name: '完成' }).click()
    await dialog(page).waitFor({ state: 'hidden' })

    const owners = await ipc(page, corvalen.token, 'get_members', { filter: {}, page: 1, pageSize: 10, matchmakerId: tenant.admin.matcherDbId })
    const ownerOf = Object.fromEntries(owners.data.map((m) => [m.name, m.matchmakerId]))
    assert.deepEqual(ownerOf, { 林晓雨: li.matcherDbId, 陈志远: li.matcherDbId, 周若兰: zhang.matcherDbId })

    // 周若兰's holder is not offered; a colleague who never logged in on a desktop stands disabled
    // with the reason, so that no transfer to her is tried.
    await openTransfer(page, '周若兰', '转交红娘')
    await dialog(page).getByText('将 1 位客户转交给：').waitFor()
    await dialog(page).locator('.transfer-target').click()
    const never = page.locator('.el-select-dropdown__item:visible', { hasText: '赵红娘' })
    await never.waitFor()
    assert.match(await never.getAttribute('class'), /is-disabled/)
    assert.match(await never.innerText(), /该红娘还没登录过桌面端，登录后即可分配/)
    const offered = await page.locator('.el-select-dropdown__item:visible > span:first-child').allInnerTexts()
    assert.deepEqual(offered, ['王主管（收回给自己）', '李红娘', '赵红娘'])
    await dialog(page).locator('.transfer-target').click()

    // Taken back to the own account instead.
    await chooseTarget(page, '王主管（收回给自己）')
    await dialog(page).getByText('收回后，客户立即回到您名下').waitFor()
    await dialog(page).getByRole('button', { name: '确认转交' }).click()
    await dialog(page).getByText('已收回 1 位客户').waitFor({ timeout: 20000 })
    await dialog(page).locator('.receipt-row', { hasText: '周若兰' }).getByText('已收回').waitFor()
    await page.screenshot({ path: screenshotPath('client-transfer-recall.png') })
    await dialog(page).getByRole('button', { name: '完成' }).click()
    const mine = await ipc(page, corvalen.token, 'get_members', { filter: { keyword: '周若兰' }, page: 1, pageSize: 5, matchmakerId: tenant.admin.matcherDbId })
    assert.equal(mine.data[0].matchmakerId, tenant.admin.matcherDbId)
  } catch (e) {
    await page?.screenshot({ path: screenshotPath('client-transfer-failure.png') }).catch(() => {})
    throw e
  } finally {
    await page?.close()
    const code = await corvalen?.stop()
    await cloud.stop()
    if (corvalen) assert.equal(code, 0, corvalen.output())
  }
})
