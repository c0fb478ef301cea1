// A backup restored across a restart, and clients found by their whole phone number, in a real
// browser against `corvalen --serve` and the cloud stand-in.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const ADMIN_EMAIL = 'wang@hongniang.cn'
// A second address of the same account: the stand-in sends one code a minute per address.
const ADMIN_SECOND_EMAIL = 'wang.office@hongniang.cn'
const KEPT = { name: '备份前客户', phone: '13912345678' }
const LATER = { name: '备份后客户', phone: '13687654321' }

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

async function ipc(corvalen, name, args = {}) {
  const res = await fetch(`${corvalen.origin}ipc/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${corvalen.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  })
  return { ok: res.status === 200 && !(await res.clone().json().catch(() => null))?.error, value: await res.json().catch(() => null) }
}

async function addClient(corvalen, tenant, client) {
  const r = await ipc(corvalen, 'add_member', {
    data: { ...client, gender: 'female', status: '服务中', matchmakerId: tenant.admin.matcherDbId },
  })
  assert.ok(r.ok, JSON.stringify(r.value))
}

async function answerPath(page, path) {
  const box = page.locator('.file-path-dialog')
  await box.waitFor()
  await box.locator('input').fill(path)
  await box.getByRole('button', { name: '确定' }).click()
}

async function openSecurity(page, corvalen) {
  await page.goto(`${corvalen.origin}#/settings?section=security`)
  const section = page.locator('.security-section')
  await section.waitFor()
  await section.scrollIntoViewIfNeeded()
  return section
}

// The hall's rows are drawn only while in view; a search narrows them to what is looked for.
async function hallSearch(page, corvalen, keyword) {
  await page.goto(`${corvalen.origin}#/crm`)
  const box = page.locator('.filter-keyword input')
  await box.fill(keyword)
  await box.press('Enter')
}

test('a restored backup is what the next login opens, and a whole phone number finds its client', async () => {
  const cloud = await startCloud()
  const home = mkdtempSync(join(tmpdir(), 'corvalen-restore-e2e-'))
  const out = mkdtempSync(join(tmpdir(), 'corvalen-restore-backup-'))
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    cloud.bindEmail(tenant.admin.matcherDbId, ADMIN_EMAIL)
    cloud.bindEmail(tenant.admin.matcherDbId, ADMIN_SECOND_EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url }, home })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1280, height: 800 })
    const failures = []
    page.on('pageerror', (e) => failures.push(e.message))
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, ADMIN_EMAIL)
    await addClient(corvalen, tenant, KEPT)

    // Export, then change the database.
    let section = await openSecurity(page, corvalen)
    await section.locator('input[name="backup-password"]').fill('secret-pass-1')
    await section.locator('input[name="backup-password-confirm"]').fill('secret-pass-1')
    await section.locator('.export-button').click()
    const backup = join(out, 'agency.qvx_bak')
    await answerPath(page, backup)
    await page.getByText('数据库已加密导出', { exact: false }).first().waitFor({ timeout: 20000 })
    assert.ok(existsSync(backup))
    await addClient(corvalen, tenant, LATER)

    // Restore: the page says the next login of this account puts it in place.
    section = await openSecurity(page, corvalen)
    await section.locator('input[name="restore-password"]').fill('secret-pass-1')
    await section.locator('.restore-button').click()
    await page.locator('.el-message-box').getByRole('button', { name: '确认覆盖' }).click()
    await answerPath(page, backup)
    await page.getByText('恢复已就绪，请重新登录').waitFor({ timeout: 20000 })
    await page.screenshot({ path: screenshotPath('restore-ready.png') })
    await page.locator('.el-message-box').getByRole('button', { name: '我知道了' }).click()
    assert.ok(existsSync(join(corvalen.dataDir, 'matchmaker_restore.db.enc')))
    assert.ok(!existsSync(join(corvalen.dataDir, 'matchmaker_restore.db')))
    assert.deepEqual(failures, [], 'the page raised no uncaught error')
    await page.close()

    // Restart the application and log in again: the backup's state.
    assert.equal(await corvalen.stop(), 0, corvalen.output())
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url }, home })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1280, height: 800 })
    page.on('pageerror', (e) => failures.push(e.message))
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, ADMIN_SECOND_EMAIL)
    assert.ok(!existsSync(join(corvalen.dataDir, 'matchmaker_restore.db.enc')), 'the restore file was used up')
    const all = await ipc(corvalen, 'get_members', { filter: {}, page: 1, pageSize: 20, matchmakerId: tenant.admin.matcherDbId })
    assert.deepEqual(all.value.data.map((m) => m.name), [KEPT.name])

    // The hall finds the client by her whole phone number, and not by a part of it.
    await hallSearch(page, corvalen, KEPT.phone)
    await page.locator('.client-table .name-text', { hasText: KEPT.name }).waitFor()
    await page.locator('.el-pagination__total', { hasText: '共 1 条' }).waitFor()
    await page.screenshot({ path: screenshotPath('hall-phone-search.png') })
    await hallSearch(page, corvalen, KEPT.phone.slice(0, 7))
    await page.locator('.el-pagination__total', { hasText: '共 0 条' }).waitFor()

    // The match engine's initiator search finds her the same way.
    await page.goto(`${corvalen.origin}#/match`)
    const select = page.locator('.initiator-select')
    await select.click()
    await select.locator('input').fill(KEPT.phone)
    await page.locator('.el-select-dropdown__item', { hasText: KEPT.name }).waitFor()
    await page.screenshot({ path: screenshotPath('match-phone-search.png') })
    assert.deepEqual(failures, [], 'the page raised no uncaught error')
  } finally {
    await page?.close()
    const code = await corvalen?.stop()
    await cloud.stop()
    rmSync(home, { recursive: true, force: true })
    rmSync(out, { recursive: true, force: true })
    if (corvalen) assert.equal(code, 0, corvalen.output())
  }
})
