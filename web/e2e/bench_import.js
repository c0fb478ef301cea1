// The import benchmark: how long an administrator waits in Chromium against `corvalen --serve` and
// the cloud stand-in for the preview of a client workbook (choosing the file until the preview
// shows its count) and for its import (from the click on 确认导入, timed in the page, until the
// first frame that shows the summary), for 20,000 and
// 100,000 rows of ten columns, each run into a fresh account database. Each run prints one
// "import bench ..." line with both times against their goals (preview 3 s and import 6 s for
// 20,000 rows; 100,000 rows without a failure), the preview's steps as the dialog marks them, the
// core's own time for its bulk calls (CORVALEN_COMMAND_TIMES; its CPU is that of the calling
// threads only, not of the workers that work the rows out beside them) and the load average it ran under; beside the first run's preview, the
// same workbook read in this process by the page's own reader and by ExcelJS's full model, which the
// preview used to build. Each size runs three times (CORVALEN_BENCH_RUNS) and ends with a line of
// its figures side by side. It asserts nothing but that every row was stored: the times depend on
// the machine and its load.
//   cd web && CORVALEN_BUILD_DIR=$PWD/../build node e2e/bench_import.js [sizes...]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import ExcelJS from 'exceljs'
import { ipc, launchBrowser, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loggedInPage } from './login_walk.js'
import { fullModelSheets } from '../src/utils/excelImport.js'
import { readXlsxSheets } from '../src/utils/xlsxSheets.js'

const SIZES = process.argv.slice(2).map(Number).filter(Boolean)
const RUNS = Number(process.env.CORVALEN_BENCH_RUNS) || 3
const GOALS = { 20000: { preview: 3000, import: 6000 } }
const MAPPING_LINE = /\[IPC\] 命令 map_excel_headers 排队 ([\d.]+) ms，执行 ([\d.]+) ms/
const CORE_LINE = /\[IPC\] 命令 bulk_add_members 排队 ([\d.]+) ms，执行 ([\d.]+) ms，CPU ([\d.]+) ms/g

async function workbook(rows) {
  const book = new ExcelJS.Workbook()
  const sheet = book.addWorksheet('客户')
  sheet.addRow(['姓名', '性别', '出生日期', '手机', '微信', '学历', '现居城市', '职业', '年收入', '备注'])
  for (let i = 0; i < rows; i++) {
    sheet.addRow([`客户${i}`, i % 2 ? '女' : '男', `19${80 + (i % 15)}-0${1 + (i % 9)}-1${i % 10}`, `139${String(i).padStart(8, '0')}`, `wx_b${i}`, '本科', '上海', '工程师', '30万', '老客户'])
  }
  return Buffer.from(await book.xlsx.writeBuffer())
}

// The preview's steps as the dialog marks them on the page's timeline, each timed from the mark
// before it: the file read, the workbook opened (its sheets' rows), the chosen sheet's table, the
// header mapping (the call to the core and the stand-in's model), the records built with their
// checks, and the preview drawn.
const PREVIEW_STEPS = [['read', 'chosen'], ['open', 'read', 'opened'], ['table', 'opened'], ['mapping', 'table', 'mapped'], ['build', 'mapped', 'built'], ['draw', 'built', 'shown']]

// "choose 40, read 12, open 480, …, seen 30": the steps in ms, with the time from `start` (the
// file handed to the input, epoch ms) to the change event's mark, and from the preview drawn to
// `end` (the count seen by the driver).
async function previewSteps(page, start, end) {
  const marks = Object.fromEntries(
    await page.evaluate(() => performance.getEntriesByType('mark').filter((m) => m.name.startsWith('import-preview:')).map((m) => [m.name.slice(15), performance.timeOrigin + m.startTime])),
  )
  const span = (from, to) => (from !== undefined && to !== undefined ? Math.round(to - from) : '?')
  const steps = PREVIEW_STEPS.map(([name, from, to = name]) => `${name} ${span(marks[from], marks[to])}`)
  return [`choose ${span(start, marks.chosen)}`, ...steps, `seen ${span(marks.shown, end)}`].join(', ')
}

// How long each reader takes for the workbook's bytes here, in ms.
async function readers(buffer) {
  const bytes = buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + buffer.byteLength)
  const timed = async (read) => {
    const start = performance.now()
    await read(bytes)
    return Math.round(performance.now() - start)
  }
  return { direct: await timed(readXlsxSheets), full: await timed(fullModelSheets) }
}

// One run of a size: {preview, imported, load} in ms; `read` the in-process readers' times, or null.
async function benchRun(browser, rows, file, read) {
  const cloud = await startCloud()
  let corvalen
  try {
    const tenant = cloud.createTenant('周主管')
    const email = `bench-import-${rows}@hongniang.cn`
    cloud.bindEmail(tenant.admin.matcherDbId, email)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url, CORVALEN_COMMAND_TIMES: '1' }, program: process.env.CORVALEN_PROGRAM || null })
    const page = await loggedInPage(browser, cloud, corvalen, email)
    await page.evaluate(() => (location.hash = '#/onboarding'))
    await page.locator('.mode-card.card-excel').click()
    const load = loadavg()[0]

    const start = Date.now()
    // Chosen by its path, as a file picked on the disk: a file handed over as bytes is first built
    // in the page by the test driver, on the page's own thread.
    await page.locator('input.excel-input').setInputFiles(file)
    await page.getByText(`共 ${rows} 条记录待导入`).waitFor({ timeout: 600000 })
    const preview = Date.now() - start
    const steps = await previewSteps(page, start, start + preview)

    // The import is timed in the page, from the click's event to the first frame that shows the
    // summary: Playwright's own wait polls ever more slowly (up to 500 ms apart) and its click
    // first checks the button, and a user waits for neither.
    const confirm = page.getByRole('button', { name: `确认导入全部 ${rows} 条` })
    await confirm.evaluate((button) =>
      document.addEventListener('click', (e) => button.contains(e.target) && (window.__importClickedAt = performance.now()), { capture: true }),
    )
    await confirm.click()
    const summary = await page.waitForFunction(
      () => {
        const title = document.querySelector('.excel-import .state .state-title')
        if (!title || !/成功导入|未导入任何档案|操作失败/.test(title.textContent)) return false
        return { ms: Math.round(performance.now() - window.__importClickedAt), title: title.textContent.trim() }
      },
      null,
      { polling: 'raf', timeout: 600000 },
    )
    const { ms: imported, title } = await summary.jsonValue()

    const calls = [...corvalen.output().matchAll(CORE_LINE)].map((m) => ({ queue: +m[1], run: +m[2], cpu: +m[3] }))
    const core = calls.reduce((a, c) => ({ queue: a.queue + c.queue, run: a.run + c.run, cpu: a.cpu + c.cpu }), { queue: 0, run: 0, cpu: 0 })
    const stored = (await ipc(page, corvalen.token, 'get_members', { filter: {}, page: 1, pageSize: 1, matchmakerId: tenant.admin.matcherDbId })).total
    const mapping = MAPPING_LINE.exec(corvalen.output())
    const goal = GOALS[rows]
    const against = (ms, g) => (g ? ` (goal ${g} ms${ms <= g ? '' : ', missed'})` : '')
    console.log(
      `import bench ${rows} rows: preview ${preview} ms${against(preview, goal?.preview)} (steps in the page: ${steps}; ${read ? `the workbook read here: ${read.direct} ms, ${read.full} ms by the full model; ` : ''}the header mapping's call ${mapping ? Math.round(+mapping[1] + +mapping[2]) : '?'} ms in the core), ` +
        `import ${imported} ms${against(imported, goal?.import)}; ` +
        `${calls.length} bulk calls, core queue ${core.queue.toFixed(0)} ms, run ${core.run.toFixed(0)} ms, CPU of the calling threads ${core.cpu.toFixed(0)} ms; stored ${stored}; "${title}"; load ${load.toFixed(1)}`,
    )
    if (stored !== rows) process.exitCode = 1
    await page.close()
    return { preview, imported, load }
  } finally {
    await corvalen?.stop()
    await cloud.stop()
  }
}

async function benchSize(browser, rows) {
  const buffer = await workbook(rows)
  const dir = mkdtempSync(join(tmpdir(), 'corvalen-bench-import-'))
  const file = join(dir, `客户${rows}.xlsx`)
  writeFileSync(file, buffer)
  const runs = []
  try {
    for (let i = 0; i < RUNS; i++) runs.push(await benchRun(browser, rows, file, i === 0 ? await readers(buffer) : null))
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
  const list = (key, digits = 0) => runs.map((r) => r[key].toFixed(digits)).join(', ')
  console.log(`import bench ${rows} rows, ${RUNS} runs: preview ${list('preview')} ms; import ${list('imported')} ms; load ${list('load', 1)}`)
}

const browser = await launchBrowser()
try {
  for (const rows of SIZES.length ? SIZES : [20000, 100000]) await benchSize(browser, rows)
} finally {
  await browser.close()
}
