// The page benchmark: how long an agency of 1,000 clients (600 of the administrator's, 400 of a
// staff member's) waits in Chromium against `corvalen --serve` and the cloud stand-in for a login,
// the client hall, a reload and a cold open (a new window with an empty browser cache and a kept
// session), each until the hall shows its rows (the end of the last command the step started is
// printed beside it). It prints each run ("page step ...") and a summary per step ("page bench
// ...": median, best and worst of the runs) against the goals (hall 300 ms, login and cold open
// 1,000 ms). It asserts nothing: the figures depend on the machine and its load.
//   cd web && CORVALEN_BUILD_DIR=$PWD/../build node e2e/bench_page.js [runs]
// (CORVALEN_PROGRAM names another `corvalen` to time, e.g. one built from an earlier commit.)
import { launchBrowser, startCorvalen, ipc } from './harness.js'
import { startCloud } from './cloud.js'
import { openEmailLogin, requestCode, answerTelemetryQuestion } from './login_walk.js'
import { recordCommands, clients, go } from './timing.js'

const RUNS = Number(process.argv[2] || 5)
const EMAIL = 'bench-admin@hongniang.cn'
const GOALS = { login: 1000, hall: 300, reload: 1000, 'cold open': 1000 }

// The hall is usable: its total, its rows, no loading mask.
function hallShown() {
  const total = [...document.querySelectorAll('.el-pagination__total')].some((e) => e.textContent.includes('共 1000 条'))
  const masked = [...document.querySelectorAll('.client-table .el-loading-mask')].some(
    (m) => m.getClientRects().length > 0 && getComputedStyle(m).visibility !== 'hidden',
  )
  return total && !masked && document.querySelectorAll('.client-table .table-row').length > 0 && !document.querySelector('.db-loading') && performance.now()
}

// A step that loads the document: the new document's clock runs from the navigation's start. Its
// time is when the hall is shown and usable; the end of the last command the load started (the
// sync bring-up among them, which the page does not wait for) is printed beside it.
async function loadStep(page, name, navigate) {
  await navigate()
  const shown = await (await page.waitForFunction(hallShown, null, { timeout: 30000, polling: 'raf' })).jsonValue()
  return report(page, name, shown)
}

// A step started by an action on the page already loaded: from the action until the hall is shown
// (`shown` answers the page's time once it is), with the end of the last command it started.
async function actionStep(page, name, action, shown = hallShown) {
  const begin = await page.evaluate(() => {
    window.__commands.log.length = 0
    return performance.now()
  })
  await action()
  const at = await (await page.waitForFunction(shown, null, { timeout: 30000, polling: 'raf' })).jsonValue()
  return report(page, name, at - begin, begin)
}

// Waits for the commands of a step to settle and prints the step: its time, when its last command
// ended, and its slowest commands before it was shown. `begin` is the step's start on the page clock.
async function report(page, name, ms, begin = 0) {
  await page.waitForFunction(
    () => {
      const c = window.__commands
      const last = Math.max(0, ...c.log.map((e) => e.end ?? Infinity))
      return !c.busy() && performance.now() - last > 200
    },
    null,
    { timeout: 60000, polling: 50 },
  )
  const log = await page.evaluate(() => window.__commands.log.map((e) => ({ name: e.name, start: e.start, end: e.end })))
  const settled = Math.max(ms, ...log.map((e) => e.end - begin))
  const before = log.filter((e) => e.start - begin < ms).sort((a, b) => b.end - b.start - (a.end - a.start)).slice(0, 4)
  console.log(
    `page step ${name}: ${ms.toFixed(0)} ms to the hall (${log.length} commands, the last ending at ${settled.toFixed(0)} ms; ` +
      `slowest before the hall: ${before.map((e) => `${e.name} ${(e.end - e.start).toFixed(0)} ms`).join(', ')}) ` +
      `${ms <= GOALS[name] ? 'ok' : `OVER ${GOALS[name]} ms`}`,
  )
  return ms
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function main() {
  const cloud = await startCloud()
  const browser = await launchBrowser()
  let corvalen
  const figures = {}
  const keep = (name, ms) => (figures[name] ||= []).push(ms)
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    const li = tenant.staff[0]
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url }, program: process.env.CORVALEN_PROGRAM || null })
    let page = await browser.context.newPage()
    await page.addInitScript(recordCommands)
    await page.setViewportSize({ width: 1400, height: 900 })
    await page.goto(corvalen.url)

    const login = async (shown) => {
      await openEmailLogin(page)
      const code = await requestCode(page, cloud, EMAIL)
      await page.locator('input[name="code"]').fill(code)
      const ms = await actionStep(page, 'login', () => page.locator('.login-button').click(), shown)
      await answerTelemetryQuestion(page, 3000)
      return ms
    }
    // The agency's first login, which lands on an empty hall: its clients come after it. (The
    // stand-in sends one code a minute to an address, so the login is timed once.)
    keep('login', await login(() => /#\/crm$/.test(location.hash) && !document.querySelector('.db-loading') && performance.now()))
    // The staff member's row comes from the cloud's invitation list on the team page's first visit.
    await go(page, '#/matchmaker-dashboard')
    await page.locator('.matchmaker-table .el-table__row', { hasText: '李红娘' }).waitFor({ timeout: 20000 })
    for (let i = 0; i < 2; i++) await ipc(page, corvalen.token, 'bulk_add_members', { members: clients(200, `李的客户${i}-`), matchmakerId: li.matcherDbId })
    for (let i = 0; i < 3; i++) await ipc(page, corvalen.token, 'bulk_add_members', { members: clients(200, `店里客户${i}-`), matchmakerId: tenant.admin.matcherDbId })

    for (let run = 0; run < RUNS; run++) {
      await go(page, '#/onboarding')
      await page.locator('.mode-choice').waitFor()
      keep('hall', await actionStep(page, 'hall', () => go(page, '#/crm')))
    }
    for (let run = 0; run < RUNS; run++) keep('reload', await loadStep(page, 'reload', () => page.reload()))
    for (let run = 0; run < RUNS; run++) {
      await page.close()
      page = await browser.context.newPage()
      await page.addInitScript(recordCommands)
      await page.setViewportSize({ width: 1400, height: 900 })
      const cdp = await browser.context.newCDPSession(page)
      await cdp.send('Network.clearBrowserCache')
      await cdp.detach()
      keep('cold open', await loadStep(page, 'cold open', () => page.goto(corvalen.url)))
    }
  } finally {
    await browser.close()
    await corvalen?.stop()
    await cloud.stop()
  }
  for (const [name, list] of Object.entries(figures)) {
    const m = median(list)
    console.log(
      `page bench ${name}: median ${m.toFixed(0)} ms, best ${Math.min(...list).toFixed(0)}, worst ${Math.max(...list).toFixed(0)} ` +
        `(${list.length} runs; goal ${GOALS[name]} ms) ${m <= GOALS[name] ? 'ok' : 'over'}`,
    )
  }
}

main().catch((e) => {
  console.error(e)
  process.exitCode = 1
})
