// A background task's events reach a page connected over the loopback bridge: the logged-in page
// listens on the bridge's event stream, starts a background profile extraction, and receives the
// task's "task-progress" 100 of 100 and its "task-done" with the extracted profile.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const EMAIL = 'wang@hongniang.cn'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

test('the events of a background extraction reach the page over the bridge', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('王主管')
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, EMAIL)

    const events = await page.evaluate(
      async ({ bridgeToken, jwtToken }) => {
        const source = new EventSource(`/events?token=${bridgeToken}`)
        await new Promise((resolve, reject) => {
          source.onopen = resolve
          source.onerror = reject
        })
        const seen = []
        const ended = new Promise((resolve) => {
          for (const name of ['task-progress', 'task-done', 'task-error']) {
            source.addEventListener(name, (e) => {
              seen.push({ name, payload: JSON.parse(e.data) })
              if (name !== 'task-progress') resolve()
            })
          }
        })
        const res = await fetch('/ipc/spawn_background_ai_parse', {
          method: 'POST',
          headers: { Authorization: `Bearer ${bridgeToken}`, 'Content-Type': 'application/json' },
          body: JSON.stringify({ request: { jwtToken, text: '张三，男，身高175，在杭州工作' } }),
        })
        const taskId = await res.json()
        if (!res.ok) return { taskId, seen }
        await Promise.race([ended, new Promise((r) => setTimeout(r, 20000))])
        source.close()
        return { taskId, seen: seen.filter((e) => e.payload.taskId === taskId) }
      },
      { bridgeToken: corvalen.token, jwtToken: tenant.admin.token },
    )

    assert.match(events.taskId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/, JSON.stringify(events))
    const last = events.seen.at(-1)
    assert.equal(last?.name, 'task-done', JSON.stringify(events.seen))
    assert.deepEqual(events.seen.at(-2)?.payload, { taskId: events.taskId, progress: 100, total: 100 })
    assert.equal(JSON.parse(last.payload.parsedData).name, '张三')
  } finally {
    await page?.close()
    const code = await corvalen?.stop()
    await cloud.stop()
    if (corvalen) assert.equal(code, 0, corvalen.output())
  }
})
