// The page in a real browser against `corvalen --serve`: it takes the token from the address, and
// its own start-up calls go over the loopback bridge and come back with the core's replies.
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

// The first command reply the page receives from the bridge. Which command the page calls first,
// and whether it succeeds, is the page's business: any reply of the core proves the round trip.
function firstCommandReply(page) {
  return page.waitForResponse((r) => new URL(r.url()).pathname.startsWith('/ipc/'), { timeout: 20000 })
}

test('the page reaches the core over the bridge, also after a reload', async () => {
  const page = await browser.context.newPage()
  const failures = []
  page.on('pageerror', (e) => failures.push(e.message))

  const replied = firstCommandReply(page)
  await page.goto(corvalen.url)
  const reply = await replied
  assert.ok([200, 400, 404].includes(reply.status()), `status ${reply.status()}`)
  assert.equal(reply.request().headers().authorization, `Bearer ${corvalen.token}`)
  JSON.parse(await reply.text())  // the core answers in JSON
  assert.ok(!page.url().includes('token='), `the token leaves the address: ${page.url()}`)
  assert.equal(await page.title(), 'Corvalen 砚澄AI智能匹配系统')
  await page.waitForLoadState('networkidle')
  await page.screenshot({ path: screenshotPath('e2e-bridge.png') })

  // The token lives on in session storage.
  const again = firstCommandReply(page)
  await page.reload()
  assert.equal((await again).request().headers().authorization, `Bearer ${corvalen.token}`)
  assert.deepEqual(failures, [])
  await page.close()
})
