// Timing of the page's steps in Chromium, shared by the page-step walk and the page benchmark:
// the commands the page sends over the bridge, clients to seed an agency with, and one timed step.
// Every command the page sends over the bridge, with its start, its end and the commands in flight.
export function recordCommands() {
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

export const clients = (n, prefix) =>
  Array.from({ length: n }, (_, i) => ({
    name: `${prefix}${i + 1}`,
    gender: i % 2 ? 'female' : 'male',
    birthDate: `${1980 + (i % 20)}-0${1 + (i % 9)}-12`,
    currentResidence: ['上海', '杭州', '北京'][i % 3],
    highestEducation: i % 3 ? '本科' : '硕士',
  }))

export const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash)

// Runs `action`, waits for `shown` and for the page's commands to settle (none in flight for
// 200 ms), and returns the step's time and its commands. `shown` runs in the page with `arg` on
// every animation frame and answers the page's time once what the step shows is there (false
// before), so that the time is the page's and not that of a poll's back-off.
export async function timedStep(goalMs, page, name, action, shown, arg, named = []) {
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
      `${picked.length ? `; ${text(picked)}` : ''}) ${ms <= goalMs ? 'ok' : `OVER ${goalMs} ms`}`,
  )
  return { name, ms }
}

