// How long the page keeps a new administrator waiting, timed in Chromium against `corvalen --serve`
// and the cloud stand-in on an agency of 1,000 clients (600 of the administrator's, 400 of a staff
// member's): logging in (the sync polling start, the notifications, the client hall), the client
// hall, the team dashboard's rows, a client's detail and the detail of a staff member's client.
// A step lasts from its action until what it shows is there and no command it started is still
// running. Each step's time and its slowest commands are printed as "page step ..." lines; a step
// after the login over its budget fails the walk.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser, startCorvalen, ipc } from './harness.js'
import { startCloud } from './cloud.js'
import { openEmailLogin, requestCode, answerTelemetryQuestion, settingsRead } from './login_walk.js'
import { recordCommands, clients, go, timedStep } from './timing.js'

const EMAIL = 'steps-admin@hongniang.cn'
// What a step may take here: the goal is 300 ms. The core answers each command of these steps in a
// few milliseconds; what is left is the browser drawing the page, which a machine shared with other
// builds and browsers slows several times over. The budget leaves room for that, so that only a
// step that takes seconds again fails.
const GOAL_MS = 300
const BUDGET_MS = Number(process.env.CORVALEN_PAGE_STEP_BUDGET_MS || 6000)

const step = (...a) => timedStep(GOAL_MS, ...a)

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

test('the page steps of an agency of 1,000 clients', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  const steps = []
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    const li = tenant.staff[0]
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    for (let i = 0; i < 3; i++) cloud.notify(tenant.admin.matcherDbId, `通知${i + 1}`, '本周有新的匹配推荐')
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.addInitScript(recordCommands)
    await page.setViewportSize({ width: 1400, height: 900 })
    await page.goto(corvalen.url)

    await openEmailLogin(page)
    const code = await requestCode(page, cloud, EMAIL)
    await page.locator('input[name="code"]').fill(code)
    const settings = settingsRead(page)
    steps.push(
      await step(
        page,
        'log in to the client hall',
        () => page.locator('.login-button').click(),
        () => /#\/crm$/.test(location.hash) && !document.querySelector('.db-loading') && performance.now(),
        null,
        ['start_sync_polling', 'get_unread_notifications', 'get_dashboard_data'],
      ),
    )
    await answerTelemetryQuestion(page, await settings)
    // The staff member's row comes from the cloud's invitation list on the team page's first visit.
    await go(page, '#/matchmaker-dashboard')
    await page.locator('.matchmaker-table .el-table__row', { hasText: '李红娘' }).waitFor({ timeout: 20000 })

    for (let i = 0; i < 2; i++) {
      await ipc(page, corvalen.token, 'bulk_add_members', { members: clients(200, `李的客户${i}-`), matchmakerId: li.matcherDbId })
    }
    for (let i = 0; i < 3; i++) {
      await ipc(page, corvalen.token, 'bulk_add_members', { members: clients(200, `店里客户${i}-`), matchmakerId: tenant.admin.matcherDbId })
    }
    // The administrator sees every client.
    const pages = []
    for (const n of [1, 2]) {
      pages.push(await ipc(page, corvalen.token, 'get_members', { filter: {}, page: n, pageSize: 500, matchmakerId: tenant.admin.matcherDbId }))
    }
    const all = { total: pages[0].total, data: pages.flatMap((p) => p.data) }
    assert.equal(all.total, 1000)
    assert.equal(all.data.length, 1000)
    const mine = { data: all.data.filter((m) => m.matchmakerId === tenant.admin.matcherDbId) }
    const theirs = { data: all.data.filter((m) => m.matchmakerId === li.matcherDbId) }
    assert.ok(mine.data.length && theirs.data.length)

    for (const visit of ['the client hall', 'the client hall again']) {
      await go(page, '#/onboarding')
      await page.locator('.mode-choice').waitFor()
      steps.push(
        await step(
          page,
          visit,
          () => go(page, '#/crm'),
          () => {
            const total = [...document.querySelectorAll('.el-pagination__total')].some((e) => e.textContent.includes('共 1000 条'))
            const masked = [...document.querySelectorAll('.client-table .el-loading-mask')].some(
              (m) => m.getClientRects().length > 0 && getComputedStyle(m).visibility !== 'hidden',
            )
            return total && !masked && document.querySelectorAll('.client-table .table-row').length > 0 && performance.now()
          },
          null,
          ['get_dashboard_data', 'get_unread_notifications'],
        ),
      )
    }

    steps.push(
      await step(
        page,
        'the team dashboard rows',
        () => go(page, '#/matchmaker-dashboard'),
        () =>
          [...document.querySelectorAll('.matchmaker-table .el-table__row')].some(
            (row) => row.textContent.includes('李红娘') && [...row.querySelectorAll('td')].some((td) => td.textContent.trim() === '400'),
          ) && performance.now(),
        null,
        ['get_dashboard_stats', 'get_unified_charts_data'],
      ),
    )

    for (const [name, member] of [
      ["a client's detail", mine.data[0]],
      ["a staff member's client's detail", theirs.data[0]],
    ]) {
      await go(page, '#/onboarding')
      await page.locator('.mode-choice').waitFor()
      steps.push(
        await step(
          page,
          `open ${name}`,
          () => go(page, `#/crm/client/${member.id}`),
          (name) => [...document.querySelectorAll('.detail-name')].some((e) => e.textContent.includes(name)) && performance.now(),
          member.name,
          ['list_client_attachments'],
        ),
      )
    }
  } finally {
    await page?.close()
    await corvalen?.stop()
    await cloud.stop()
  }
  // Logging in waits for the key derivation of the cloud salt, which is slow by design.
  const over = steps.filter((s) => s.name !== 'log in to the client hall' && s.ms > BUDGET_MS)
  assert.deepEqual(over, [], `steps over ${BUDGET_MS} ms`)
})
