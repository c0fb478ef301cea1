// Two clients moved from one matchmaker to her colleague and back, walked in three Chromium pages
// against three `corvalen --serve` devices and one cloud stand-in: the first matchmaker keeps the
// clients with a work order and its follow-up, the administrator hands both to the colleague in the
// hall's transfer dialog, the colleague sees them once in her hall with the work order's follow-up
// and adds one of her own, and the administrator takes them back to the first matchmaker. Each
// hall then lists them once under their holder, the first matchmaker's work order shows both
// follow-ups, the colleague lists neither the clients nor the work order, and the administrator's
// hall filtered by holder (its chip naming her) and her team page count them for the first
// matchmaker only. The devices
// pull and drain with 立即同步's command; what the people see is read from their pages.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { eventually, launchBrowser, screenshotPath, startCorvalen, ipc } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const EMAILS = ['back-admin@hongniang.cn', 'back-li@hongniang.cn', 'back-zhao@hongniang.cn']
const CLIENTS = ['林晓雨', '陈志远']

let browsers = []
before(async () => {
  browsers = await Promise.all(EMAILS.map(() => launchBrowser()))
})
after(async () => {
  await Promise.all(browsers.map((b) => b?.close()))
})

const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash)
const shot = (page, name) => page.screenshot({ path: screenshotPath(`transfer-back-${name}.png`) })
const row = (page, name) => page.locator('.client-table .table-row', { hasText: name })
const dialog = (page) => page.locator('.transfer-dialog')
const teamRow = (page, name) => page.locator('.matchmaker-table .el-table__row', { hasText: name })

// The hall shown again from the core, as a person sees it after coming back to it.
async function openHall(page, query = '') {
  await go(page, '#/settings')
  await go(page, `#/crm${query}`)
  await page.locator('.client-table').waitFor()
  await page.locator('.client-table .el-loading-mask').waitFor({ state: 'hidden' })
}

// Comes back to the hall until it lists exactly `expected` (by name, each as often as listed).
async function hallShows(page, expected, query = '') {
  let names
  try {
    await eventually(async () => {
      await openHall(page, query)
      names = (await page.locator('.client-table .name-text').allInnerTexts()).map((n) => n.trim()).sort()
      return JSON.stringify(names) === JSON.stringify([...expected].sort())
    }, { timeout: 20000, what: `the hall${query} to list ${expected.join(', ') || 'nobody'}` })
  } catch (e) {
    throw new Error(`${e.message}; it lists ${JSON.stringify(names)}`)
  }
}

// The client rows a device lists for its own account, by name.
async function held(who) {
  const found = await ipc(who.page, who.device.token, 'get_members', { filter: {}, page: 1, pageSize: 50, matchmakerId: who.id })
  return Object.fromEntries(found.data.map((m) => [m.name, m]))
}

// Every device pulls and drains its queue until `check` holds.
async function syncUntil(team, check, what) {
  await eventually(
    async () => {
      for (const who of team) await ipc(who.page, who.device.token, 'trigger_manual_sync', { matchmakerId: who.id })
      return check()
    },
    { timeout: 90000, what },
  )
}

// The administrator hands both clients to `label` in the hall's dialog, as she would.
async function transferBoth(page, label) {
  await openHall(page)
  for (const name of CLIENTS) await row(page, name).locator('.row-check').click()
  await row(page, CLIENTS[0]).click({ button: 'right' })
  await page.locator('.ctx-menu .ctx-item', { hasText: '转交红娘（2 人）' }).click()
  await dialog(page).waitFor()
  await dialog(page).locator('.transfer-target').click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: label }).click()
  await dialog(page).getByRole('button', { name: '确认转交' }).click()
  await dialog(page).locator('.transfer-result').waitFor({ timeout: 30000 })
  assert.deepEqual((await dialog(page).locator('.receipt-row .receipt-name').allInnerTexts()).sort(), [...CLIENTS].sort())
  await shot(page, `report-${label}`)
  await dialog(page).getByRole('button', { name: '完成' }).click()
  await dialog(page).waitFor({ state: 'hidden' })
}

// The work order of the two clients as the device's detail page shows it: its timeline's count
// and the texts of its follow-ups.
async function workOrderPage(who) {
  const list = await ipc(who.page, who.device.token, 'get_work_orders', {})
  const order = list.find((o) => CLIENTS.includes(o.initiatorName) && CLIENTS.includes(o.targetName))
  assert.ok(order, `no work order of the two on ${who.name}'s device: ${JSON.stringify(list)}`)
  await go(who.page, '#/crm')
  await go(who.page, `#/work-orders/${order.id}`)
  await who.page.locator('.pair-card').getByText(CLIENTS[0]).waitFor({ timeout: 20000 })
  // The timeline, or the empty one's text while the follow-ups are still on their way.
  const timeline = who.page.locator('.progress-timeline')
  await who.page.locator('.progress-timeline, .timeline-empty').first().waitFor()
  return {
    count: (await who.page.locator('.section-head .count').innerText()).trim(),
    texts: (await timeline.count()) ? await timeline.innerText() : '',
  }
}

// The pair's work order on the device and how many follow-ups it holds (-1 without it).
async function followUpsHeld(who) {
  const order = (await ipc(who.page, who.device.token, 'get_work_orders', {})).find(
    (o) => CLIENTS.includes(o.initiatorName) && CLIENTS.includes(o.targetName),
  )
  if (!order) return -1
  return (await ipc(who.page, who.device.token, 'get_match_progress_records', { workOrderId: order.id })).length
}

test('two clients moved to a colleague and back, as each person sees them', async () => {
  const cloud = await startCloud()
  const team = []
  const failures = []
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘', '赵红娘'])
    const accounts = [tenant.admin, ...tenant.staff]
    const names = ['王主管', '李红娘', '赵红娘']
    for (let i = 0; i < 3; ++i) {
      cloud.bindEmail(accounts[i].matcherDbId, EMAILS[i])
      const device = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
      const page = await browsers[i].context.newPage()
      await page.setViewportSize({ width: 1360, height: 860 })
      page.on('pageerror', (e) => failures.push(`${names[i]}: ${e.message}`))
      team.push({ name: names[i], id: accounts[i].matcherDbId, device, page })
    }
    const [admin, li, zhao] = team
    // The administrator first, whose team page takes the staff rows from the cloud; then each
    // matchmaker's first login on her own device (her keys reach the relay).
    await admin.page.goto(admin.device.url)
    await loginWithEmail(admin.page, cloud, EMAILS[0])
    await go(admin.page, '#/matchmaker-dashboard')
    await teamRow(admin.page, '赵红娘').waitFor({ timeout: 20000 })
    for (const [i, who] of [[1, li], [2, zhao]]) {
      await who.page.goto(who.device.url)
      await loginWithEmail(who.page, cloud, EMAILS[i])
    }

    // 李红娘's two clients, a work order between them and its first follow-up.
    const ids = []
    for (const [i, name] of CLIENTS.entries()) {
      ids.push(await ipc(li.page, li.device.token, 'add_member', {
        data: { name, gender: i ? 'male' : 'female', birthDate: `199${i + 1}-04-0${i + 1}`, currentResidence: '杭州', status: '服务中', matchmakerId: li.id },
      }))
    }
    const order = await ipc(li.page, li.device.token, 'create_work_order', { initiatorId: ids[0], targetId: ids[1], score: 80 })
    await ipc(li.page, li.device.token, 'add_work_order_followup', { orderId: order, content: '双方同意见面', imagePaths: [] })
    await syncUntil(team, async () => {
      const there = await held(admin)
      const orders = await ipc(admin.page, admin.device.token, 'get_work_orders', {})
      return CLIENTS.every((n) => there[n]) && orders.length === 1 && (await ipc(admin.page, admin.device.token, 'get_match_progress_records', { workOrderId: orders[0].id })).length === 1
    }, 'her clients and work order to reach the administrator')

    // To 赵红娘.
    await transferBoth(admin.page, '赵红娘')
    await syncUntil(team, async () => {
      const hers = await held(zhao)
      const left = await held(li)
      // Her copy of the work order comes with them and its follow-up after it.
      return CLIENTS.every((n) => hers[n]) && CLIENTS.every((n) => !left[n]) && (await followUpsHeld(zhao)) === 1
    }, 'the clients, their work order and its follow-up to move to 赵红娘')
    await hallShows(zhao.page, CLIENTS)
    await shot(zhao.page, 'colleague-hall')
    await hallShows(li.page, [])
    const withColleague = await workOrderPage(zhao)
    assert.equal(withColleague.count, '1 条记录')
    assert.ok(withColleague.texts.includes('双方同意见面'), withColleague.texts)
    await shot(zhao.page, 'colleague-work-order')
    const zhaoOrder = (await ipc(zhao.page, zhao.device.token, 'get_work_orders', {}))[0]
    await ipc(zhao.page, zhao.device.token, 'add_work_order_followup', { orderId: zhaoOrder.id, content: '第二次约在西湖边', imagePaths: [] })
    await syncUntil(team, async () => {
      const orders = await ipc(admin.page, admin.device.token, 'get_work_orders', {})
      return (await ipc(admin.page, admin.device.token, 'get_match_progress_records', { workOrderId: orders[0].id })).length === 2
    }, 'her follow-up to reach the administrator')

    // And back to 李红娘.
    await transferBoth(admin.page, '李红娘')
    await syncUntil(team, async () => {
      const hers = await held(li)
      const left = await held(zhao)
      return CLIENTS.every((n) => hers[n]?.matchmakerId === li.id) && CLIENTS.every((n) => !left[n])
    }, 'the clients to come back to 李红娘')
    await hallShows(li.page, CLIENTS)
    await shot(li.page, 'back-hall')
    const back = await eventually(async () => {
      await ipc(li.page, li.device.token, 'trigger_manual_sync', { matchmakerId: li.id })
      const shown = await workOrderPage(li)
      return shown.count === '2 条记录' && shown
    }, { timeout: 60000, what: 'both follow-ups on her work order' })
    assert.ok(back.texts.includes('双方同意见面') && back.texts.includes('第二次约在西湖边'), back.texts)
    await shot(li.page, 'back-work-order')
    await hallShows(zhao.page, [])
    await go(zhao.page, '#/work-orders')
    await zhao.page.locator('.work-order-table').waitFor()
    await zhao.page.locator('.work-order-table .el-loading-mask').waitFor({ state: 'hidden' })
    assert.equal(await zhao.page.locator('.work-order-table .el-table__row', { hasText: CLIENTS[0] }).count(), 0)

    // The administrator's hall lists each once, under 李红娘 and not under 赵红娘, and her team
    // page counts them for 李红娘.
    await hallShows(admin.page, CLIENTS)
    await hallShows(admin.page, CLIENTS, `?matchmakerId=${li.id}`)
    const holderChip = admin.page.locator('.filter-chip', { hasText: '跟进红娘' })
    assert.equal((await holderChip.locator('.el-select__placeholder').innerText()).trim(), '李红娘')
    await shot(admin.page, 'admin-hall-by-holder')
    await hallShows(admin.page, [], `?matchmakerId=${zhao.id}`)
    await go(admin.page, '#/matchmaker-dashboard')
    await admin.page.locator('.card-members .card-value', { hasText: /^2$/ }).waitFor({ timeout: 20000 })
    await eventually(async () => (await teamRow(admin.page, '李红娘').locator('td').nth(3).innerText()) === '2', { what: "李红娘's count" })
    assert.equal(await teamRow(admin.page, '赵红娘').locator('td').nth(3).innerText(), '0')
    await shot(admin.page, 'admin-team')
    assert.deepEqual(failures, [], 'the pages raised no uncaught error')
  } catch (e) {
    for (const who of team) await who.page?.screenshot({ path: screenshotPath(`transfer-back-failure-${who.id}.png`) }).catch(() => {})
    throw e
  } finally {
    for (const who of team) await who.page?.close()
    const codes = []
    for (const who of team) codes.push(await who.device.stop())
    await cloud.stop()
    assert.deepEqual(codes, team.map(() => 0), team.map((who) => who.device.output()).join('\n----\n'))
  }
})
