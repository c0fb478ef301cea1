// Two devices of one agency in sync, in two Chromium contexts against two `corvalen --serve`
// processes and one cloud stand-in: the staff member's first login on her own device lands in the
// hall; a client she creates reaches the administrator's hall after "立即同步"; a work-order move
// on the administrator's device reaches hers; the sync lamp shows healthy with the time of the last
// completed round, syncing and offline; a kick pushed by the cloud's notification stream returns
// her page to the login. Beside it, the sync section of the settings page as the administrator
// uses it: key fingerprint, key set-up and the cloud reconciliation. A screenshot of each step
// goes to build/screenshots/.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { eventually, launchBrowser, screenshotPath, startCorvalen, ipc } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const ADMIN_EMAIL = 'sync-admin@hongniang.cn'
const STAFF_EMAIL = 'sync-li@hongniang.cn'
const CLIENT = '同步测试李小雨'
const TRANSFERRED = '转交测试周若兰'

// The commands the walk cannot do without, with those the sync bring-up after login runs.
const NEEDED = [
  'pull_all_staff_data', 'get_sync_status', 'trigger_manual_sync', 'get_conflict_history',
  'backfill_client_downsync', 'backfill_client_uplink', 'republish_pending_sensitive',
]

let adminBrowser
let staffBrowser
before(async () => {
  adminBrowser = await launchBrowser()
  staffBrowser = await launchBrowser()
})
after(async () => {
  await adminBrowser?.close()
  await staffBrowser?.close()
})

async function missingCommands(corvalen, names) {
  const missing = []
  for (const name of names) {
    const res = await fetch(`${corvalen.origin}ipc/${name}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${corvalen.token}`, 'Content-Type': 'application/json' },
      body: '{}',
    })
    if (res.status === 404) missing.push(name)
  }
  return missing
}

const shot = (page, name) => page.screenshot({ path: screenshotPath(`sync-walk-${name}.png`) })
const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash)
const lamp = (page) => page.locator('.sync-lamp')
const lampState = (page, state, timeout = 20000) => page.locator(`.sync-lamp[data-lamp="${state}"]`).waitFor({ timeout })
const rowNames = (page) => page.locator('.client-table .name-text').allInnerTexts()

// "立即同步" from the lamp's popover; resolves once the sync has ended.
async function syncNow(page) {
  await lamp(page).click()
  const button = page.locator('.sync-popover .sync-now')
  await button.waitFor()
  await button.click()
  await page.locator('.sync-popover .sync-now.is-loading').waitFor({ state: 'detached', timeout: 30000 })
  await closePopover(page)
}

// The detail page of the client named `name` as `matchmakerId`'s device holds it.
async function openDetail(page, device, matchmakerId, name) {
  const found = await ipc(page, device.token, 'get_members', { filter: { keyword: name }, page: 1, pageSize: 5, matchmakerId })
  const client = found.data.find((m) => m.name === name)
  assert.ok(client, JSON.stringify(found))
  await go(page, `#/crm/client/${client.id}`)
  await page.locator('.detail-name', { hasText: name }).waitFor({ timeout: 20000 })
}

// "停止自动同步" then "启动自动同步" on the settings page: the started polling task runs its first
// round (pull, apply, the deferred queue's drain) at once, instead of at its next 30 s tick.
async function restartPolling(page) {
  await go(page, '#/settings/sync')
  const state = page.locator('#section-sync .polling-state')
  await state.filter({ hasText: '运行中' }).waitFor({ timeout: 20000 })
  await page.locator('#section-sync .toggle-polling').click()
  // While the tag changes, the leaving and the entering one are both in the page: the entering one is the last.
  await state.filter({ hasText: '已停止' }).last().waitFor()
  await page.locator('#section-sync .toggle-polling').click()
  await state.filter({ hasText: '运行中' }).last().waitFor()
  // The section read the status before that round: leave it, so that the next visit reads anew.
  await go(page, '#/crm')
}

async function closePopover(page) {
  await page.locator('.page-title').click()
  await page.locator('.sync-popover').waitFor({ state: 'hidden' })
}

// Syncs until `check` holds: the other device's upload may still be under way.
async function syncUntil(page, check, what, timeout = 30000) {
  await eventually(
    async () => {
      await syncNow(page)
      return check()
    },
    { timeout, what: `${what} to arrive by a sync` },
  )
}

test('two devices of one agency in sync', async (t) => {
  const cloud = await startCloud()
  let admin
  let staff
  let adminPage
  let staffPage
  const failures = []
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    const li = tenant.staff[0]
    cloud.bindEmail(tenant.admin.matcherDbId, ADMIN_EMAIL)
    cloud.bindEmail(li.matcherDbId, STAFF_EMAIL)
    admin = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    staff = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    const missing = await missingCommands(admin, NEEDED)
    assert.deepEqual(missing, [], 'commands the walk needs and the core does not answer')

    adminPage = await adminBrowser.context.newPage()
    staffPage = await staffBrowser.context.newPage()
    for (const page of [adminPage, staffPage]) {
      await page.setViewportSize({ width: 1360, height: 860 })
      page.on('pageerror', (e) => failures.push(e.message))
    }

    // The administrator's device: logged in, the staff member's row known from the cloud.
    await adminPage.goto(admin.url)
    await loginWithEmail(adminPage, cloud, ADMIN_EMAIL)
    await go(adminPage, '#/matchmaker-dashboard')
    await adminPage.locator('.matchmaker-table .el-table__row', { hasText: '李红娘' }).waitFor({ timeout: 20000 })
    await go(adminPage, '#/crm')

    await t.test('the staff member\'s first login on her own device pulls her data and lands in the hall', async () => {
      await staffPage.goto(staff.url)
      await loginWithEmail(staffPage, cloud, STAFF_EMAIL)
      assert.equal(await staffPage.locator('.page-title').innerText(), '客户大厅')
      await lamp(staffPage).waitFor()
      await shot(staffPage, '01-staff-first-login')
    })

    await t.test('a client she creates reaches the administrator\'s hall after 立即同步', async () => {
      await staffPage.getByRole('button', { name: '添加客户' }).click()
      await staffPage.locator('.mode-card.card-manual').click()
      await staffPage.locator('input[placeholder="请输入姓名"]').fill(CLIENT)
      await staffPage.locator('.el-radio-button', { hasText: '女' }).first().click()
      await staffPage.locator('input[placeholder="选择出生日期（必填）"]').fill('1994-08-08')
      await staffPage.keyboard.press('Enter')
      await staffPage.locator('input[placeholder="请输入手机号"]').fill('13600000077')
      await staffPage.locator('textarea[placeholder^="如：常驻上海"]').fill('杭州')
      await staffPage.locator('.save-button').click()
      await staffPage.waitForURL(/#\/crm$/)
      await staffPage.locator('.client-table .name-text', { hasText: CLIENT }).waitFor()
      await shot(staffPage, '02-staff-client-created')
      await syncUntil(adminPage, async () => (await rowNames(adminPage)).includes(CLIENT), `the client ${CLIENT}`)
      await shot(adminPage, '03-admin-hall-synced')
    })

    // The contact values cross in the plaintext form of the sealed event (the agency's switch
    // "sensitive_plaintext_v2", on for a new agency): each side reads the other's number.
    await t.test('the phone of her client shows on the administrator\'s detail, and of a transferred one on hers', async () => {
      await openDetail(adminPage, admin, tenant.admin.matcherDbId, CLIENT)
      await adminPage.locator('#section-basic .info-row', { hasText: '13600000077' }).waitFor({ timeout: 20000 })
      await shot(adminPage, '03b-admin-detail-phone')

      const given = await ipc(adminPage, admin.token, 'add_member', {
        data: { name: TRANSFERRED, gender: 'female', birthDate: '1993-05-05', phone: '13700000066', currentResidence: '杭州', status: '服务中', matchmakerId: tenant.admin.matcherDbId },
      })
      const report = await ipc(adminPage, admin.token, 'batch_transfer_clients', { clientIds: [given], targetMatchmakerId: li.matcherDbId, operatorName: '王主管' })
      assert.equal(report.length, 1, JSON.stringify(report))
      await go(staffPage, '#/crm')
      await syncUntil(staffPage, async () => (await rowNames(staffPage)).includes(TRANSFERRED), `the transferred client ${TRANSFERRED}`)
      await openDetail(staffPage, staff, li.matcherDbId, TRANSFERRED)
      await staffPage.locator('#section-basic .info-row', { hasText: '13700000066' }).waitFor({ timeout: 20000 })
      await shot(staffPage, '03c-staff-transferred-detail-phone')
      await go(adminPage, '#/crm')
      await go(staffPage, '#/crm')
    })

    await t.test('a work-order move on the administrator\'s device reaches hers', async () => {
      const found = await ipc(adminPage, admin.token, 'get_members', { filter: { keyword: CLIENT }, page: 1, pageSize: 5, matchmakerId: tenant.admin.matcherDbId })
      const theirs = found.data.find((m) => m.name === CLIENT)
      assert.ok(theirs, JSON.stringify(found))
      const ours = await ipc(adminPage, admin.token, 'add_member', {
        data: { name: '周明', gender: 'male', birthDate: '1992-03-08', currentResidence: '杭州', status: '服务中', matchmakerId: tenant.admin.matcherDbId },
      })
      const orderId = await ipc(adminPage, admin.token, 'create_work_order', { initiatorId: ours, targetId: theirs.id })
      await go(adminPage, `#/work-orders/${orderId}`)
      await adminPage.locator('.pair-card').getByText(CLIENT).waitFor()
      await adminPage.locator('.status-tag.clickable').click()
      await adminPage.getByRole('menuitem', { name: '约见排期中' }).click()
      await adminPage.getByText('状态已更新').waitFor()
      await adminPage.locator('.status-tag', { hasText: '约见排期中' }).waitFor()
      await shot(adminPage, '04-admin-work-order-moved')

      // The move's leg leaves the administrator's device with its polling task's drain of the
      // deferred queue, every 30 s; restarting the automatic sync runs that round at once.
      await restartPolling(adminPage)
      const staffRow = staffPage.locator('.work-order-table .el-table__row', { hasText: CLIENT })
      await syncUntil(
        staffPage,
        async () => {
          await go(staffPage, '#/crm')
          await go(staffPage, '#/work-orders')
          await staffPage.locator('.work-order-table .el-loading-mask').waitFor({ state: 'detached' }).catch(() => {})
          return (await staffRow.count()) > 0 && /约见排期中/.test(await staffRow.first().innerText())
        },
        'the work-order move',
      )
      await shot(staffPage, '05-staff-work-order-state')
    })

    await t.test('the lamp shows healthy, and spins while a slowed sync runs', async () => {
      await go(adminPage, '#/settings/sync')
      await adminPage.locator('#section-sync .polling-state', { hasText: '运行中' }).waitFor()
      await lampState(adminPage, 'active').catch(async (e) => {
        const status = await ipc(adminPage, admin.token, 'get_sync_status', { matchmakerId: tenant.admin.matcherDbId }).catch((x) => String(x))
        throw new Error(`${e.message}\nlamp: ${await lamp(adminPage).getAttribute('data-lamp')} ${await lamp(adminPage).getAttribute('aria-label')}\nstatus: ${JSON.stringify(status)}`)
      })
      await shot(adminPage, '06-lamp-healthy-settings-sync')
      cloud.fault('/api/sync/events', { delayMs: 2500, count: 2 })
      await lamp(adminPage).click()
      await adminPage.locator('.sync-popover .sync-now').click()
      await adminPage.locator('.sync-lamp .is-loading').waitFor({ timeout: 5000 })
      assert.equal(await lamp(adminPage).getAttribute('aria-label'), '同步中...')
      await shot(adminPage, '07-lamp-syncing')
      await adminPage.locator('.sync-lamp .is-loading').waitFor({ state: 'detached', timeout: 30000 })
      // A completed round is a sync, also one that applied nothing: the lamp names its time.
      await adminPage.locator('.sync-lamp[aria-label^="上次同步: "]').waitFor({ timeout: 10000 })
      assert.match(await lamp(adminPage).getAttribute('aria-label'), /^上次同步: (刚刚|\d+ 分钟前)$/)
      await closePopover(adminPage)
      cloud.cli('fault', '--clear')
    })

    await t.test('a kick pushed through her notification stream returns her page to the login', async () => {
      cloud.kick(li.matcherDbId, 'admin_kick')
      await staffPage.waitForURL(/#\/login/, { timeout: 20000 })
      await staffPage.locator('.force-logout-dialog', { hasText: '账号已被停用' }).waitFor()
      await shot(staffPage, '08-staff-kicked')
    })

    // A client given to her cannot leave the device and a sync finds no cloud, so the lamp
    // leaves its healthy green for amber: offline, or changes waiting to be sent.
    await t.test('the lamp shows offline once the stand-in stopped', async () => {
      await lampState(adminPage, 'active')
      await cloud.halt()
      await ipc(adminPage, admin.token, 'add_member', {
        data: { name: '离线转交客户', gender: 'female', birthDate: '1995-01-01', currentResidence: '杭州', status: '服务中', matchmakerId: li.matcherDbId },
      })
      await lamp(adminPage).click()
      await adminPage.locator('.sync-popover .sync-now').click()
      await adminPage
        .locator('.sync-lamp:is([data-lamp="offline"], [data-lamp="pending"])')
        .waitFor({ timeout: 60000 })
        .catch(async (e) => {
          await shot(adminPage, 'failure-offline')
          const status = await ipc(adminPage, admin.token, 'get_sync_status', { matchmakerId: tenant.admin.matcherDbId }).catch((x) => String(x))
          throw new Error(`${e.message}\nlamp: ${await lamp(adminPage).getAttribute('aria-label')}\nstatus: ${JSON.stringify(status)}`)
        })
      // The lamp's colour can turn while the manual sync still runs and its text says 同步中...:
      // the text is read once that sync has ended.
      const offline = await eventually(
        async () => {
          const label = await lamp(adminPage).getAttribute('aria-label')
          return label !== '同步中...' && label
        },
        { timeout: 60000, what: 'the manual sync to end' },
      )
      assert.match(offline, /离线：无法连接云端|待发送|待送达/)
      await shot(adminPage, '09-lamp-offline')
      await closePopover(adminPage)
    })

    assert.deepEqual(failures, [], 'the pages raised no uncaught error')
  } catch (e) {
    await adminPage?.screenshot({ path: screenshotPath('sync-walk-failure-admin.png') }).catch(() => {})
    await staffPage?.screenshot({ path: screenshotPath('sync-walk-failure-staff.png') }).catch(() => {})
    throw e
  } finally {
    await adminPage?.close()
    await staffPage?.close()
    const codes = [await admin?.stop(), await staff?.stop()]
    await cloud.stop()
    if (admin) assert.deepEqual(codes, [0, 0], `${admin.output()}\n----\n${staff?.output()}`)
  }
})

test('the sync section of the settings page as the administrator uses it', async () => {
  const cloud = await startCloud()
  let admin
  let page
  const failures = []
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘', '赵红娘'])
    cloud.bindEmail(tenant.admin.matcherDbId, ADMIN_EMAIL)
    admin = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await adminBrowser.context.newPage()
    await page.setViewportSize({ width: 1360, height: 900 })
    page.on('pageerror', (e) => failures.push(e.message))
    await page.goto(admin.url)
    await loginWithEmail(page, cloud, ADMIN_EMAIL)
    await go(page, '#/matchmaker-dashboard')
    await page.locator('.matchmaker-table .el-table__row', { hasText: '赵红娘' }).waitFor({ timeout: 20000 })
    // Disabled in the cloud after this device took its roster in: the two now differ.
    cloud.cli('set-status', '--account', String(tenant.staff[1].matcherDbId), '--status', 'disabled')

    await go(page, '#/settings/sync')
    const section = page.locator('#section-sync')
    await section.locator('h3', { hasText: '同步' }).waitFor()
    await page.waitForURL(/section=sync/)
    // The account's sync keys are made by the bring-up after the login, before it starts polling:
    // the fingerprint is there once the section shows polling running.
    await section.locator('.polling-state', { hasText: '运行中' }).waitFor({ timeout: 30000 })

    // The fingerprint of this account, checked against itself and against a wrong one.
    await section.locator('.verify-fingerprint').click()
    const dialog = page.locator('.fingerprint-dialog')
    await dialog.locator('.fp-qr').waitFor()
    const fingerprint = (await dialog.locator('.fp-text').innerText()).trim()
    assert.ok(fingerprint.length >= 16, fingerprint)
    await dialog.locator('textarea').fill(`  ${fingerprint}  `)
    await dialog.locator('.fp-verify').click()
    await dialog.getByText('指纹验证通过 ✓').waitFor()
    await shot(page, '10-settings-fingerprint')
    await dialog.locator('textarea').fill('00'.repeat(16))
    await dialog.locator('.fp-verify').click()
    await dialog.getByText('指纹不匹配 ✗').waitFor()
    await dialog.locator('.el-dialog__headerbtn').click()
    await dialog.waitFor({ state: 'hidden' })

    await section.locator('.init-keys').click()
    await section.locator('.key-outcome', { hasText: /^密钥初始化成功，指纹: [0-9A-Za-z:]{16}\.\.\.$/ }).waitFor()

    // The cloud reconciliation: the quota scan, and the account states with 赵红娘 disabled in the
    // cloud while active here.
    await section.locator('.scan-quota').click()
    await section.locator('.quota-outcome', { hasText: /共 \d+ 位|额度意图位列/ }).waitFor({ timeout: 30000 })
    await section.locator('.reconcile-status').click()
    await section.locator('.status-outcome', { hasText: '发现 1 处状态分歧' }).waitFor({ timeout: 30000 })
    const row = section.locator('.status-difference', { hasText: '赵红娘' })
    await row.getByText('本地「在职」· 云端「已停用」').waitFor()
    await row.scrollIntoViewIfNeeded()
    await shot(page, '11-settings-reconciliation')
    await row.getByRole('button', { name: '恢复云端账号' }).click()
    await page.getByText('已恢复「赵红娘」的云端账号').waitFor({ timeout: 20000 })
    await row.waitFor({ state: 'detached' })
    await section.locator('.reconcile-status').click()
    await section.locator('.status-outcome', { hasText: /本地与云端账号状态一致/ }).waitFor({ timeout: 30000 })
    assert.deepEqual(failures, [], 'the page raised no uncaught error')
  } catch (e) {
    await page?.screenshot({ path: screenshotPath('sync-walk-failure-settings.png') }).catch(() => {})
    throw e
  } finally {
    await page?.close()
    const code = await admin?.stop()
    await cloud.stop()
    if (admin) assert.equal(code, 0, admin.output())
  }
})
