// Browser-test harness: starts `corvalen --serve` on a free port with its own data folders, and
// Debian's Chromium through playwright-core with a fresh profile.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = fileURLToPath(new URL('.', import.meta.url))

export const buildDir = resolve(process.env.CORVALEN_BUILD_DIR || join(here, '..', '..', 'build'))

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
]

// The folder for screenshots of the browser tests.
export function screenshotPath(name) {
  const dir = join(buildDir, 'screenshots')
  mkdirSync(dir, { recursive: true })
  return join(dir, name)
}

const SERVING = /Corvalen serving on (http:\/\/127\.0\.0\.1:(\d+)\/)#token=([0-9A-Fa-f]+)/

// Starts `corvalen --serve --port 0` and resolves once it printed its address:
// { url (with the token), origin, port, token, output(), stop() }. With `program`, that copy of the
// executable runs instead of the build's (a test that installs an update over it); without it,
// CORVALEN_PROGRAM when set (a walk run against a binary of another commit). With `home`, the
// process runs on that folder (a restart of the same installation) and the caller removes it.
export async function startCorvalen({
  timeoutMs = 30000,
  env: extraEnv = {},
  program = process.env.CORVALEN_PROGRAM || null,
  home: given = null,
} = {}) {
  const home = given ?? mkdtempSync(join(tmpdir(), 'corvalen-e2e-'))
  const removeHome = () => {
    if (!given) rmSync(home, { recursive: true, force: true })
  }
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    // No single-instance claim: walks run side by side, each with its own data folder.
    CORVALEN_INSTANCE_PORT: '0',
    ...extraEnv,
  }
  delete env.CORVALEN_DIALOG_ANSWER
  delete env.CORVALEN_BRIDGE_TOKEN
  const child = spawn(program || join(buildDir, 'corvalen'), ['--serve', '--port', '0'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let stdout = ''
  let stderr = ''
  child.stderr.on('data', (d) => (stderr += d))
  const exited = new Promise((resolveExit) => child.once('exit', (code, signal) => resolveExit({ code, signal })))

  const address = await new Promise((resolveAddress, reject) => {
    const timer = setTimeout(() => reject(new Error(`corvalen printed no address in ${timeoutMs} ms:\n${stdout}${stderr}`)), timeoutMs)
    child.stdout.on('data', (d) => {
      stdout += d
      const m = SERVING.exec(stdout)
      if (m) {
        clearTimeout(timer)
        resolveAddress({ url: `${m[1]}#token=${m[3]}`, origin: m[1], port: Number(m[2]), token: m[3] })
      }
    })
    child.once('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    exited.then(({ code, signal }) => {
      clearTimeout(timer)
      reject(new Error(`corvalen ended (${code ?? signal}) before serving:\n${stdout}${stderr}`))
    })
  }).catch(async (e) => {
    child.kill('SIGKILL')
    removeHome()
    throw e
  })

  return {
    ...address,
    dataDir: join(home, 'data', 'com.vantlor.engine'),
    output: () => stdout + stderr,
    // Ends the process as a signal would and resolves with its exit code.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
      const killer = setTimeout(() => child.kill('SIGKILL'), 20000)
      const { code, signal } = await exited
      clearTimeout(killer)
      removeHome()
      return code ?? signal
    },
  }
}

// Debian's Chromium with a fresh profile folder; close() also removes the folder.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'corvalen-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// A command of the running core, called from the page the way the page calls it.
export function ipc(page, token, name, args) {
  return page.evaluate(
    async ({ token, name, args }) => {
      const res = await fetch(`/ipc/${name}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      })
      const body = await res.json()
      if (!res.ok) throw new Error(`${name}: ${JSON.stringify(body)}`)
      return body
    },
    { token, name, args },
  )
}

// Waits until the field of `locator` holds `expected` (a text, or a pattern it must match): a form
// is shown before the record it edits has been filled in. Fails with what the field last held.
export async function untilValue(locator, expected, { timeout = 30000 } = {}) {
  const matches = (v) => (expected instanceof RegExp ? expected.test(v) : v === expected)
  let value
  try {
    await eventually(async () => matches((value = await locator.inputValue({ timeout }))), { timeout })
  } catch {
    throw new Error(`the field holds ${JSON.stringify(value)}, not ${expected}`)
  }
  return value
}

// The one poll of the browser tests: calls `condition` (it may be async) until it gives a truthy
// value and returns that value; fails after `timeout` ms, naming `what`. The polls come 10 ms apart
// at first and at most 100 ms apart later. Tests wait on a state this way or through a locator,
// never for a fixed time.
export async function eventually(condition, { timeout = 30000, what = 'the condition' } = {}) {
  const deadline = Date.now() + timeout
  for (let poll = 10; ; poll = Math.min(poll * 2, 100)) {
    const value = await condition()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`${what} did not come about within ${timeout} ms`)
    await new Promise((resolve) => setTimeout(resolve, poll))
  }
}

// Watches the requests the page makes from now on that `counted` picks (by default its bridge
// calls, /ipc/...). settled() resolves once every such request that started has been answered and
// the page's event loop has gone idle with no new one started meanwhile, so that requests the page
// chains onto answers are waited for too. stop() ends the watching.
const bridgeCall = (req) => new URL(req.url()).pathname.startsWith('/ipc/')
export function watchRequests(page, counted = bridgeCall) {
  const pending = new Set()
  const started = (req) => {
    if (counted(req)) pending.add(req)
  }
  const ended = (req) => pending.delete(req)
  page.on('request', started)
  page.on('requestfinished', ended)
  page.on('requestfailed', ended)
  return {
    async settled({ timeout = 30000 } = {}) {
      await eventually(
        async () => {
          if (pending.size) return false
          // The idle callback runs once the page has nothing left to do right now; a call the
          // page started before it is reported before the evaluation's answer.
          try {
            await page.evaluate(() => new Promise((resolve) => requestIdleCallback(() => resolve())))
          } catch {
            return false // the page was navigating: ask again on the page it arrived at
          }
          return pending.size === 0
        },
        { timeout, what: 'the page\'s requests to be answered' },
      )
    },
    stop() {
      page.off('request', started)
      page.off('requestfinished', ended)
      page.off('requestfailed', ended)
    },
  }
}

// Waits until the canvases `selector` picks show the same picture on three animation frames in a
// row: the charts' entry animation is over, so a screenshot shows them as they stay.
export async function chartsStill(page, selector, { timeout = 20000 } = {}) {
  await page.waitForFunction(
    (sel) => {
      const canvases = [...document.querySelectorAll(sel)].filter((c) => c instanceof HTMLCanvasElement)
      const pictures = canvases.map((c) => c.toDataURL()).join('|')
      const seen = (window.__chartsStill ??= {})
      const last = seen[sel]
      seen[sel] = { pictures, frames: last && last.pictures === pictures ? last.frames + 1 : 0 }
      return canvases.length > 0 && seen[sel].frames >= 3
    },
    selector,
    { timeout, polling: 'raf' },
  )
}

// The colours of a shown <img> at fractions of its natural size ([[fx, fy], ...]), read back
// through a canvas: {width, height, colours: [[r, g, b], ...]}.
export function pixelsOf(image, points) {
  return image.evaluate((img, points) => {
    const c = document.createElement('canvas')
    c.width = img.naturalWidth
    c.height = img.naturalHeight
    const g = c.getContext('2d')
    g.drawImage(img, 0, 0)
    return {
      width: img.naturalWidth,
      height: img.naturalHeight,
      colours: points.map(([fx, fy]) => [...g.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data.slice(0, 3)]),
    }
  }, points)
}
