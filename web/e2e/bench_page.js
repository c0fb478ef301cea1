// The page benchmark: how long an agency of 1,000 clients (600 of the administrator's, 400 of a
// staff member's) waits in Chromium against `corvalen --serve` and the cloud stand-in for a login,
// the client hall, a reload and a cold open (a new window with an empty browser cache and a kept
// session), each until the hall shows its rows.
//
// Wall-clock times on a machine shared with other builds say more about the machine than about the
// page, so each step also prints what does not depend on the load: the commands the page sent
// before the hall was shown and how many of them it waited for one after another, the core's own
// time for them (CORVALEN_COMMAND_TIMES: its run and CPU time per command), the page's main-thread
// time (script, style and layout) and, for the steps that load the document, the bytes of script
// and style the first screen loaded. Each run prints a "page step ..." line, each step a
// "page bench ..." summary (median, best and worst) against its goal (hall 300 ms, login and cold
// open 1,000 ms; the reload is shown beside them), with the load average it ran under. It asserts
// nothing: the figures depend on the machine and its load.
//   cd web && CORVALEN_BUILD_DIR=$PWD/../build node e2e/bench_page.js [runs]
// (CORVALEN_PROGRAM names another `corvalen` to time, e.g. one built from an earlier commit;
// BENCH_TIMELINE=1 prints every step's commands in the order they were sent.)
import { loadavg } from 'node:os'
import { launchBrowser, startCorvalen, ipc } from './harness.js'
import { startCloud } from './cloud.js'
import { openEmailLogin, requestCode, answerTelemetryQuestion } from './login_walk.js'
import { recordCommands, clients, go } from './timing.js'

const RUNS = Number(process.argv[2] || 5)
const EMAIL = 'bench-admin@hongniang.cn'
const GOALS = { login: 1000, hall: 300, reload: null, 'cold open': 1000 }
const TIMELINE = !!process.env.BENCH_TIMELINE

// The hall is usable: its total, its rows, no loading mask.
function hallShown() {
  const total = [...document.querySelectorAll('.el-pagination__total')].some((e) => e.textContent.includes('共 1000 条'))
  const masked = [...document.querySelectorAll('.client-table .el-loading-mask')].some(
    (m) => m.getClientRects().length > 0 && getComputedStyle(m).visibility !== 'hidden',
  )
  return total && !masked && document.querySelectorAll('.client-table .table-row').length > 0 && !document.querySelector('.db-loading') && performance.now()
}

// The core's line for each command it ran (CORVALEN_COMMAND_TIMES), in the order they ended.
const CORE_LINE = /\[IPC\] 命令 (\S+) 排队 ([\d.]+) ms，执行 ([\d.]+) ms，CPU ([\d.]+) ms/g
function coreTimes(corvalen) {
  return [...corvalen.output().matchAll(CORE_LINE)].map((m) => ({ name: m[1], queued: +m[2], run: +m[3], cpu: +m[4] }))
}

// The page's main-thread time so far, in ms (Chromium's performance metrics).
async function mainThread(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics')
  const m = Object.fromEntries(metrics.map((e) => [e.name, e.value * 1000]))
  return { task: m.TaskDuration, script: m.ScriptDuration, style: m.RecalcStyleDuration + m.LayoutDuration }
}

async function metricsSession(context, page) {
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' })
  return cdp
}

// How many of `commands` (each {start, end}, sorted by start) ran one after another: the longest
// chain in which each starts after the one before it ended.
function serialDepth(commands) {
  const depth = []
  for (let i = 0; i < commands.length; i++) {
    let best = 0
    for (let j = 0; j < i; j++) if (commands[j].end <= commands[i].start) best = Math.max(best, depth[j])
    depth.push(best + 1)
  }
  return Math.max(0, ...depth)
}

// The scripts and style sheets the document loaded before `until` (its clock): count and bytes.
function loadedAssets(until) {
  const files = performance
    .getEntriesByType('resource')
    .filter((e) => e.responseEnd <= until && /\.(js|css)(\?|$)/.test(e.name))
    .map((e) => ({ name: e.name.split('/').pop(), kind: e.name.includes('.css') ? 'css' : 'js', bytes: e.decodedBodySize }))
  const sum = (kind) => files.filter((f) => f.kind === kind).reduce((a, f) => a + f.bytes, 0)
  const largest = files.filter((f) => f.kind === 'js').sort((a, b) => b.bytes - a.bytes)[0]
  return { files: files.length, js: sum('js'), css: sum('css'), largest: largest ? `${largest.name} ${(largest.bytes / 1024).toFixed(0)} kB` : '-' }
}

const kB = (n) => `${(n / 1024).toFixed(0)} kB`

// One timed step. `start` runs the action; `shown` answers the page's time once the hall is usable.
// `begin` is the step's start on the page's clock (0 for a step that loads a new document).
async function timeStep(name, { page, cdp, corvalen }, start, { shown = hallShown, loadsDocument = false } = {}) {
  const coreBefore = coreTimes(corvalen).length
  // A new document starts its counters at zero.
  const threadBefore = loadsDocument ? { task: 0, script: 0, style: 0 } : await mainThread(cdp)
  let begin = 0
  if (!loadsDocument) {
    begin = await page.evaluate(() => {
      window.__commands.log.length = 0
      return performance.now()
    })
  }
  await start()
  const shownAt = await (await page.waitForFunction(shown, null, { timeout: 30000, polling: 'raf' })).jsonValue()
  const threadAtHall = await mainThread(cdp)
  const ms = shownAt - begin
  const assets = loadsDocument ? await page.evaluate(loadedAssets, shownAt) : null
  // The commands the step started are settled: none in flight, none ended in the last 200 ms.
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
  const beforeHall = log.filter((e) => e.start <= shownAt).sort((a, b) => a.start - b.start)
  const core = coreTimes(corvalen).slice(coreBefore)
  const coreOf = (names) => {
    const left = [...core]
    return names.map((n) => {
      const i = left.findIndex((c) => c.name === n)
      return i < 0 ? null : left.splice(i, 1)[0]
    })
  }
  const coreBeforeHall = coreOf(beforeHall.map((e) => e.name)).filter(Boolean)
  const coreRun = coreBeforeHall.reduce((a, c) => a + c.run, 0)
  const coreCpu = coreBeforeHall.reduce((a, c) => a + c.cpu, 0)
  const slowest = [...coreBeforeHall].sort((a, b) => b.run - a.run).slice(0, 3)
  const figure = {
    ms,
    commands: beforeHall.length,
    serial: serialDepth(beforeHall),
    coreRun,
    coreCpu,
    pageTask: threadAtHall.task - threadBefore.task,
    pageScript: threadAtHall.script - threadBefore.script,
    pageStyle: threadAtHall.style - threadBefore.style,
    assets,
    load: loadavg()[0],
  }
  const goal = GOALS[name]
  console.log(
    `page step ${name}: ${ms.toFixed(0)} ms to the hall ${goal == null ? '' : ms <= goal ? 'ok ' : `OVER ${goal} ms `}` +
      `(load ${figure.load.toFixed(1)}; ${figure.commands} commands before it, ${figure.serial} one after another, ` +
      `core ${coreRun.toFixed(0)} ms run / ${coreCpu.toFixed(0)} ms CPU, slowest ${slowest.map((c) => `${c.name} ${c.run.toFixed(0)}`).join(', ') || '-'}; ` +
      `page main thread ${figure.pageTask.toFixed(0)} ms: script ${figure.pageScript.toFixed(0)}, style and layout ${figure.pageStyle.toFixed(0)}` +
      `${assets ? `; loaded ${assets.files} files, script ${kB(assets.js)}, style ${kB(assets.css)}, largest ${assets.largest}` : ''})`,
  )
  if (TIMELINE) {
    const rest = [...core]
    for (const e of log.sort((a, b) => a.start - b.start)) {
      const i = rest.findIndex((c) => c.name === e.name)
      const c = i < 0 ? null : rest.splice(i, 1)[0]
      console.log(
        `    ${(e.start - begin).toFixed(0).padStart(6)} → ${(e.end - begin).toFixed(0).padStart(6)} ms  ${e.name}` +
          `${c ? ` (core: queued ${c.queued.toFixed(1)}, run ${c.run.toFixed(1)}, CPU ${c.cpu.toFixed(1)})` : ''}${e.start > shownAt ? '  [after the hall]' : ''}`,
      )
    }
  }
  return figure
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function newPage(context) {
  const page = await context.newPage()
  await page.addInitScript(recordCommands)
  await page.setViewportSize({ width: 1400, height: 900 })
  return { page, cdp: await metricsSession(context, page) }
}

async function main() {
  const cloud = await startCloud()
  const browser = await launchBrowser()
  let corvalen
  const figures = {}
  const keep = (name, f) => (figures[name] ||= []).push(f)
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    const li = tenant.staff[0]
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({
      env: { CLOUD_PROXY_URL: cloud.url, CORVALEN_COMMAND_TIMES: '1' },
      program: process.env.CORVALEN_PROGRAM || null,
    })
    let { page, cdp } = await newPage(browser.context)
    const at = () => ({ page, cdp, corvalen })
    await page.goto(corvalen.url)

    // The agency's first login, which lands on an empty hall: its clients come after it. (The
    // stand-in sends one code a minute to an address, so the login is timed once.)
    await openEmailLogin(page)
    const code = await requestCode(page, cloud, EMAIL)
    await page.locator('input[name="code"]').fill(code)
    keep(
      'login',
      await timeStep('login', at(), () => page.locator('.login-button').click(), {
        shown: () => /#\/crm$/.test(location.hash) && !document.querySelector('.db-loading') && !!document.querySelector('.client-table') && performance.now(),
      }),
    )
    await answerTelemetryQuestion(page, 3000)
    // The staff member's row comes from the cloud's invitation list on the team page's first visit.
    await go(page, '#/matchmaker-dashboard')
    await page.locator('.matchmaker-table .el-table__row', { hasText: '李红娘' }).waitFor({ timeout: 20000 })
    for (let i = 0; i < 2; i++) await ipc(page, corvalen.token, 'bulk_add_members', { members: clients(200, `李的客户${i}-`), matchmakerId: li.matcherDbId })
    for (let i = 0; i < 3; i++) await ipc(page, corvalen.token, 'bulk_add_members', { members: clients(200, `店里客户${i}-`), matchmakerId: tenant.admin.matcherDbId })

    for (let run = 0; run < RUNS; run++) {
      await go(page, '#/onboarding')
      await page.locator('.mode-choice').waitFor()
      keep('hall', await timeStep('hall', at(), () => go(page, '#/crm')))
    }
    for (let run = 0; run < RUNS; run++) keep('reload', await timeStep('reload', at(), () => page.reload(), { loadsDocument: true }))
    for (let run = 0; run < RUNS; run++) {
      await page.close()
      ;({ page, cdp } = await newPage(browser.context))
      await cdp.send('Network.clearBrowserCache')
      keep('cold open', await timeStep('cold open', at(), () => page.goto(corvalen.url), { loadsDocument: true }))
    }
  } finally {
    await browser.close()
    await corvalen?.stop()
    await cloud.stop()
  }
  for (const [name, list] of Object.entries(figures)) {
    const m = (key) => median(list.map((f) => f[key]))
    const ms = list.map((f) => f.ms)
    const goal = GOALS[name]
    const assets = list[0].assets
    console.log(
      `page bench ${name}: median ${m('ms').toFixed(0)} ms, best ${Math.min(...ms).toFixed(0)}, worst ${Math.max(...ms).toFixed(0)} ` +
        `(${list.length} runs at load ${Math.min(...list.map((f) => f.load)).toFixed(1)}–${Math.max(...list.map((f) => f.load)).toFixed(1)}) ` +
        `${goal == null ? '(no goal of its own)' : `goal ${goal} ms: ${m('ms') <= goal ? 'ok' : 'over'}`}; ` +
        `${m('commands')} commands before the hall, ${m('serial')} one after another, core ${m('coreRun').toFixed(0)} ms run / ${m('coreCpu').toFixed(0)} ms CPU, ` +
        `page main thread ${m('pageTask').toFixed(0)} ms (script ${m('pageScript').toFixed(0)}, style and layout ${m('pageStyle').toFixed(0)})` +
        `${assets ? `, first screen ${assets.files} files: script ${kB(assets.js)}, style ${kB(assets.css)}, largest ${assets.largest}` : ''}`,
    )
  }
}

main().catch((e) => {
  console.error(e)
  process.exitCode = 1
})
