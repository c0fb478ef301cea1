// The page in a real browser against `corvalen --serve`: it takes the token from the address,
// calls a command over the loopback bridge and shows the reply.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser, screenshotPath, startCorvalen } from './harness.js'

let corvalen
let browser

before(async () => {
  corvalen = await startCorvalen()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  if (corvalen) assert.equal(await corvalen.stop(), 0, corvalen.output())
})

// The text of #shell-reply once the page has an answer: the placeholder "…" is gone.
async function shownReply(page) {
  const reply = page.locator('#shell-reply')
  await page.waitForFunction(() => {
    const text = document.getElementById('shell-reply')?.textContent
    return text && text !== '…'
  }, null, { timeout: 20000 })
  return reply.textContent()
}

test('the page shows the reply of its call over the bridge, also after a reload', async () => {
  const page = await browser.context.newPage()
  const failures = []
  page.on('pageerror', (e) => failures.push(e.message))

  await page.goto(corvalen.url)
  const reply = await shownReply(page)
  // Any command result or rejection came through the bridge; the page without a shell says so.
  assert.notEqual(reply, '未在 Corvalen 外壳中运行')
  assert.ok(reply.length > 0)
  assert.ok(!page.url().includes('token='), `the token leaves the address: ${page.url()}`)
  assert.equal(await page.title(), 'Corvalen 砚澄AI智能匹配系统')
  await page.screenshot({ path: screenshotPath('e2e-bridge.png') })

  // The token lives on in session storage.
  await page.reload()
  assert.equal(await shownReply(page), reply)
  assert.deepEqual(failures, [])
  await page.close()
})
