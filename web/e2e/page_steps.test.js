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
import { openEmailLogin, requestCode, answerTelemetryQuestion } from './login_walk.js'

const EMAIL = 'steps-admin@hongniang.cn'
// What a step may take here: the goal is 300 ms. The core answers each command of these steps in a
// few milliseconds; what is left is the browser drawing the page, which a machine shared with other
// builds and browsers slows several times over. The budget leaves room for that, so that only a
// step that takes seconds again fails.
const GOAL_MS = 300
const BUDGET_MS = Number(process.env.CORVALEN_PAGE_STEP_BUDGET_MS || 6000)

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// Every command the page sends over the bridge, with its start, its end and the commands in flight.
function recordCommands() {
  const log = []
  let inFlight = 0
  const plain = window.fetch.bind(window)
  window.fetch = async (url, options) => {
    const path = typeof url === 'string' ? url : url?.url || ''
    if (!path.startsWith('/ipc/')) return plain(url, options)
    const entry = { name: decodeURIComponent(path.slice(5)), start: performance.now(), end: null }
    log.push(entry)
    inFlight++
    try {
      const res = await plain(url, options)
      await res.clone().arrayBuffer()
      return res
    } finally {
      entry.end = performance.now()
      inFlight--
    }
  }
  window.__commands = { log, busy: () => inFlight > 0 }
}

const clients = (n, prefix) =>
  Array.from({ length: n }, (_, i) => ({
    name: `${prefix}${i + 1}`,
    gender: i % 2 ? 'female' : 'male',
    birthDate: `${1980 + (i % 20)}-0${1 + (i % 9)}-12`,
    currentResidence: ['上海', '杭州', '北京'][i % 3],
    highestEducation: i % 3 ? '本科' : '硕士',
  }))

const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash)

// Runs `action`, waits for `shown` and for the page's commands to settle (none in flight for
// 200 ms), and returns the step's time and its commands. `shown` runs in the page with `arg` on
// every animation frame and answers the page's time once what the step shows is there (false
// before), so that the time is the page's and not that of a poll's back-off.
async function step(page, name, action, shown, arg, named = []) {
  const begin = await page.evaluate(() => {
    window.__commands.log.length = 0
    return performance.now()
  })
  await action()
  const seen = await page.waitForFunction(shown, arg, { timeout: 20000, polling: 'raf' })
  const shownAt = await seen.jsonValue()
  await page.waitForFunction(
    () => {
      const c = window.__commands
      const last = Math.max(0, ...c.log.map((e) => e.end ?? Infinity))
      return !c.busy() && performance.now() - last > 200
    },
    null,
    { timeout: 30000, polling: 50 },
  )
  const commands = await page.evaluate(() => window.__commands.log.map((e) => ({ name: e.name, start: e.start, ms: e.end - e.start })))
  const lastEnd = Math.max(shownAt, ...commands.map((c) => c.start + c.ms))
  const ms = lastEnd - begin
  const slowest = [...commands].sort((a, b) => b.ms - a.ms).slice(0, 4)
  const text = (list) => list.map((c) => `${c.name} ${c.ms.toFixed(0)} ms`).join(', ')
  const picked = commands.filter((c) => named.includes(c.name))
  console.log(
    `page step ${name}: ${ms.toFixed(0)} ms (${commands.length} commands; slowest ${text(slowest)}` +
      `${picked.length ? `; ${text(picked)}` : ''}) ${ms <= GOAL_MS ? 'ok' : 'OVER 300 ms'}`,
  )
  return { name, ms }
}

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
    await answerTelemetryQuestion(page)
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
