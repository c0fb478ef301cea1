// The page's login in a real browser: Debian's Chromium against `corvalen --serve` and the cloud
// stand-in, both started for each test and stopped after it. The code is read from the stand-in's
// outbox, as a user would read the mail.
import assert from 'node:assert/strict'
import { readdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { eventually, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail, openEmailLogin, requestCode } from './login_walk.js'

const ADMIN_EMAIL = 'wang@hongniang.cn'
const STAFF_EMAIL = 'li@hongniang.cn'

// One browser for the file; every test opens its own page on its own origin (a new port), so no
// storage is shared between tests.
let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

async function hasCommand(corvalen, name) {
  const res = await fetch(`${corvalen.origin}ipc/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${corvalen.token}`, 'Content-Type': 'application/json' },
    body: '{}',
  })
  return res.status !== 404
}

// The commands of `names` that this build's core does not answer (the bridge answers 404).
async function missingCommands(corvalen, names) {
  const missing = []
  for (const name of names) if (!(await hasCommand(corvalen, name))) missing.push(name)
  return missing
}

// The account database lifecycle the login walks need; without it the walks fail.
const DATABASE_COMMANDS = ['init_user_db', 'close_user_db']

// One command on a core that no page drives (a second device of the walk); a refusal throws.
async function call(corvalen, name, args = {}) {
  const res = await fetch(`${corvalen.origin}ipc/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${corvalen.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  })
  const body = await res.json()
  if (!res.ok) throw new Error(`${name}: ${JSON.stringify(body)}`)
  return body
}

// Runs `body` with a fresh agency (admin 王主管, staff 李红娘), the app and a browser page. A command
// of `needs` that the core does not answer (a renamed or dropped one) fails the test.
async function withApp(t, needs, body) {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    cloud.bindEmail(tenant.admin.matcherDbId, ADMIN_EMAIL)
    cloud.bindEmail(tenant.staff[0].matcherDbId, STAFF_EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    const missing = await missingCommands(corvalen, needs)
    assert.deepEqual(missing, [], 'commands the walk needs and the core does not answer')
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1280, height: 800 })
    const failures = []
    page.on('pageerror', (e) => failures.push(e.message))
    await page.goto(corvalen.url)
    await body({ page, cloud, corvalen, tenant })
    assert.deepEqual(failures, [], 'the page raised no uncaught error')
  } finally {
    await page?.close()
    const code = await corvalen?.stop()
    await cloud.stop()
    if (corvalen) assert.equal(code, 0, corvalen.output())
  }
}

// Waits until the passing messages are gone, so a screenshot shows the screen as it stays.
async function settled(page) {
  await page.waitForFunction(() => document.querySelectorAll('.el-message').length === 0, null, { timeout: 8000 })
}

const menuLabels = (page) => page.locator('.side-label').allInnerTexts()

test('an administrator logs in with an e-mail code and lands in the layout with the admin menu', async (t) => {
  await withApp(t, DATABASE_COMMANDS, async ({ page, cloud }) => {
    await loginWithEmail(page, cloud, ADMIN_EMAIL)
    assert.deepEqual(await menuLabels(page), ['客户大厅', '红娘业绩', '工单管理', '智能建档', 'AI 匹配引擎', '个人中心', '系统设置'])
    assert.equal(await page.locator('.user-name').innerText(), '王主管')
    assert.equal(await page.locator('.page-title').innerText(), '客户大厅')
    assert.equal(await page.locator('.side-item.active .side-label').innerText(), '客户大厅')
    assert.equal(await page.locator('.user-quota').count(), 0)
    await settled(page)
    await page.screenshot({ path: screenshotPath('layout-admin.png') })
  })
})

test('a staff member sees the staff menu, and a notification pushed by the cloud rings the bell', async (t) => {
  await withApp(t, DATABASE_COMMANDS, async ({ page, cloud, tenant }) => {
    // The notification stream has its cursor once the cloud's answer has begun.
    const streamOpened = page.waitForResponse((res) => new URL(res.url()).pathname === '/api/v1/notifications/sse')
    await loginWithEmail(page, cloud, STAFF_EMAIL)
    const labels = await menuLabels(page)
    assert.ok(labels.includes('我的业绩'), labels.join())
    assert.ok(!labels.includes('红娘业绩'), labels.join())
    assert.equal(await page.locator('.user-name').innerText(), '李红娘')

    await page.locator('.side-item', { hasText: '工单管理' }).click()
    await page.waitForURL(/#\/work-orders$/)
    assert.equal(await page.locator('.page-title').innerText(), '工单管理')
    // A notice sent once the stream is open arrives on it.
    await streamOpened
    cloud.notify(tenant.staff[0].matcherDbId, '新客户分配', '管理员为你分配了 1 位新客户，请及时跟进。')
    await page.locator('.bell-badge .el-badge__content', { hasText: '1' }).waitFor({ timeout: 10000 })
    await page.locator('.bell-button').click()
    await page.getByText('管理员为你分配了 1 位新客户，请及时跟进。').waitFor()
    await settled(page)
    await page.screenshot({ path: screenshotPath('layout-staff-notifications.png') })
  })
})

test('a staff member\'s first login on a device without clients pulls what the administrator shared and lands in the hall with it', async (t) => {
  await withApp(t, DATABASE_COMMANDS, async ({ page, cloud, corvalen, tenant }) => {
    const adminId = tenant.admin.matcherDbId
    const staff = tenant.staff[0]
    // This device holds the staff account's sync keys, published on the relay, and no client yet.
    await call(corvalen, 'set_auth_token', { token: staff.token, matcherDbId: staff.matcherDbId })
    await call(corvalen, 'init_user_db', { userId: staff.matcherDbId, parentMatcherDbId: adminId })
    await call(corvalen, 'init_sync_keys', { matchmakerId: staff.matcherDbId })
    await call(corvalen, 'close_user_db')

    // On the administrator's own device: 李红娘's team row, two clients imported for her, each
    // saved once more, which sends the client down to her account.
    const names = ['陈晓雯', '周若兰']
    const adminDevice = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    try {
      await call(adminDevice, 'set_auth_token', { token: tenant.admin.token, matcherDbId: adminId })
      await call(adminDevice, 'init_user_db', { userId: adminId })
      await call(adminDevice, 'init_sync_keys', { matchmakerId: adminId })
      await call(adminDevice, 'ensure_matchmaker_rows', {
        rows: [{ id: staff.matcherDbId, name: staff.name }],
        apiBaseUrl: cloud.url,
        authToken: tenant.admin.token,
      })
      const members = names.map((name) => ({ name, gender: 'female' }))
      assert.equal(await call(adminDevice, 'bulk_add_members', { members, matchmakerId: staff.matcherDbId }), names.length)
      const listed = await call(adminDevice, 'get_members', { filter: {}, page: 1, pageSize: 10, matchmakerId: adminId })
      for (const m of listed.data) {
        await call(adminDevice, 'update_member', { id: m.id, data: { matchmakerId: staff.matcherDbId, name: m.name, gender: 'female' } })
      }
      // The deliveries run in the background; wait until the relay holds both for her.
      let pending = []
      await eventually(
        async () => {
          const res = await fetch(`${cloud.url}/api/sync/events?receiver_id=${staff.matcherDbId}&processed=false&limit=50&page=1`, {
            headers: { Authorization: `Bearer ${staff.token}` },
          })
          pending = (await res.json()).events
          return pending.length >= names.length
        },
        { timeout: 10000, what: 'both clients on the relay for the staff account' },
      )
      assert.equal(pending.length, names.length, 'both clients reached the relay for the staff account')
      // Another device of hers took them in already: only the whole history brings them here.
      const ack = await fetch(`${cloud.url}/api/sync/events/batch`, {
        method: 'PATCH',
        headers: { Authorization: `Bearer ${staff.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ event_ids: pending.map((e) => e.event_id) }),
      })
      assert.equal((await ack.json()).updated, names.length)
    } finally {
      assert.equal(await adminDevice.stop(), 0, adminDevice.output())
    }

    await loginWithEmail(page, cloud, STAFF_EMAIL)
    const rows = page.locator('.client-table .name-text')
    await rows.first().waitFor({ timeout: 20000 })
    assert.deepEqual((await rows.allInnerTexts()).sort(), [...names].sort())
    assert.equal(await page.locator('.user-name').innerText(), '李红娘')
    assert.match(corvalen.output(), /\[ColdBootSync\] Cold boot sync complete: 2 applied, 0 skipped/)
    await settled(page)
    await page.screenshot({ path: screenshotPath('staff-first-login-hall.png') })
  })
})

test('a reload keeps the session, and logout seals the account database', async (t) => {
  await withApp(t, DATABASE_COMMANDS, async ({ page, cloud, corvalen, tenant }) => {
    await loginWithEmail(page, cloud, ADMIN_EMAIL)
    await page.reload()
    await page.locator('.side-menu').waitFor({ timeout: 20000 })
    await page.locator('.db-loading').waitFor({ state: 'detached', timeout: 20000 })
    assert.match(page.url(), /#\/crm$/)
    assert.equal(await page.locator('.user-name').innerText(), '王主管')
    const stored = await page.evaluate(() => [localStorage.getItem('auth_token'), localStorage.getItem('jwt_token')])
    assert.deepEqual(stored, [null, null], 'the token is not kept in local storage')

    await page.locator('.user-card .logout-button').click()
    await page.getByRole('button', { name: '退出' }).click()
    await page.waitForURL(/#\/login$/)
    await page.getByText('已退出登录').waitFor()
    await page.screenshot({ path: screenshotPath('logout.png') })
    const files = readdirSync(join(corvalen.dataDir, 'pb_data'))
    assert.deepEqual(files, [`matchmaker_${tenant.admin.matcherDbId}.db.enc`])

    // Without a session every page leads back to the login page.
    await page.goto(corvalen.url.replace(/#.*/, '#/work-orders'))
    await page.waitForURL(/#\/login$/)
  })
})

test('a code never sent and a wrong code each show the text of the cloud\'s code and keep the user on the login page', async (t) => {
  await withApp(t, [], async ({ page, cloud }) => {
    await page.getByText('欢迎登录 砚澄AI智能匹配系统').waitFor()
    await page.screenshot({ path: screenshotPath('login-page.png') })
    await openEmailLogin(page)
    // The stand-in answers CODE_NOT_FOUND for an address that was sent no code.
    await page.locator('input[name="target"]').fill(ADMIN_EMAIL)
    await page.locator('input[name="code"]').fill('123456')
    await page.locator('.login-button').click()
    await page.locator('.el-message--error', { hasText: '验证码不存在或已过期，请重新发送' }).waitFor()
    assert.match(page.url(), /#\/login$/)
    const code = await requestCode(page, cloud, ADMIN_EMAIL)
    await page.locator('input[name="code"]').fill(code === '123456' ? '654321' : '123456')
    await page.locator('.login-button').click()
    await page.locator('.el-message--error .el-message__content', { hasText: /^验证码错误$/ }).waitFor()
    assert.match(page.url(), /#\/login$/)
    await page.screenshot({ path: screenshotPath('login-wrong-code.png') })
  })
})

test('a QR code scanned on the phone logs the user in', async (t) => {
  await withApp(t, DATABASE_COMMANDS, async ({ page, cloud, tenant }) => {
    const created = page.waitForResponse((r) => r.url().endsWith('/api/v1/auth/wechat-qr') && r.status() === 200)
    await page.locator('.agreement .el-checkbox').click()
    const { scene_str: scene } = await (await created).json()
    await page.locator('img[alt="微信二维码"]').waitFor()
    await page.screenshot({ path: screenshotPath('login-qr.png') })
    cloud.qrScan(scene, tenant.admin.matcherDbId)
    await page.locator('.side-menu').waitFor({ timeout: 20000 })
    assert.equal(await page.locator('.user-name').innerText(), '王主管')
  })
})
