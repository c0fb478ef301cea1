// The settings page, its data-security section, the profile page and the update walk in a real
// browser against `corvalen --serve` and the cloud stand-in.
import assert from 'node:assert/strict'
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, chmodSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { buildDir, eventually, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const ADMIN_EMAIL = 'wang@hongniang.cn'
const STAFF_EMAIL = 'li@hongniang.cn'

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
  return { status: res.status, value: await res.json().catch(() => null) }
}

// Runs `body` with a fresh agency, the app and a page; `beforeApp(cloud, tenant)` runs before the
// app starts, `program` runs a copy of the executable.
async function withApp(body, { beforeApp, program, expectCleanExit = true } = {}) {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    cloud.bindEmail(tenant.admin.matcherDbId, ADMIN_EMAIL)
    cloud.bindEmail(tenant.staff[0].matcherDbId, STAFF_EMAIL)
    if (beforeApp) beforeApp(cloud, tenant)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url }, program })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1280, height: 800 })
    const failures = []
    page.on('pageerror', (e) => failures.push(e.message))
    await page.goto(corvalen.url)
    await body({ page, cloud, corvalen, tenant })
    assert.deepEqual(failures, [], 'the page raised no uncaught error')
  } finally {
    await page?.close()
    const code = await corvalen?.stop()
    await cloud.stop()
    if (corvalen && expectCleanExit) assert.equal(code, 0, corvalen.output())
  }
}

async function settled(page) {
  await page.waitForFunction(() => document.querySelectorAll('.el-message').length === 0, null, { timeout: 8000 })
}

async function openSettings(page) {
  await page.locator('.side-item', { hasText: '系统设置' }).click()
  await page.waitForURL(/#\/settings/)
  await page.locator('#section-general').waitFor()
}

async function answerPath(page, path) {
  const box = page.locator('.file-path-dialog')
  await box.waitFor()
  await box.locator('input').fill(path)
  await box.getByRole('button', { name: '确定' }).click()
}

async function settingsSave(page, corvalen, { admin }) {
  await openSettings(page)
  const sections = await page.locator('.settings-page').innerText()
  assert.equal(sections.includes('数据安全与防飞单备份'), admin)
  await page.locator('.usage-switch').click()
  await page.locator('.shortcut-back input').focus()
  await page.keyboard.press('Control+Shift+KeyK')
  assert.equal(await page.locator('.shortcut-back input').inputValue(), 'Ctrl+Shift+K')
  await page.waitForFunction(async () => true)
  // The save runs 100 ms after the last change.
  let stored
  await eventually(
    async () => {
      stored = (await ipc(corvalen, 'get_settings')).value
      return stored?.allowUsageStats === true && stored?.shortcutBack === 'Ctrl+Shift+K'
    },
    { timeout: 10000, what: 'the changed settings to be stored' },
  ).catch(() => {})
  assert.equal(stored.allowUsageStats, true)
  assert.equal(stored.shortcutBack, 'Ctrl+Shift+K')
  assert.equal(await page.locator('.el-message--error').count(), 0, 'no save failure shown')
}

test('an administrator changes preferences on the settings page and they are stored', async () => {
  await withApp(async ({ page, cloud, corvalen }) => {
    await loginWithEmail(page, cloud, ADMIN_EMAIL)
    await settingsSave(page, corvalen, { admin: true })
    await settled(page)
    await page.screenshot({ path: screenshotPath('settings-admin.png') })
    // The start-up ping reached the cloud, carrying the version and nothing of the session.
    const received = JSON.parse(cloud.cli('telemetry'))
    const ping = received.find((r) => r.kind === 'ping')
    assert.ok(ping, JSON.stringify(received))
    assert.equal(ping.body.app_version, '0.9.0')
    assert.ok(!JSON.stringify(received).includes('eyJ'), 'no token in what was reported')
  })
})

test('a staff member changes preferences without the administrator sections', async () => {
  await withApp(async ({ page, cloud, corvalen }) => {
    await loginWithEmail(page, cloud, STAFF_EMAIL)
    await settingsSave(page, corvalen, { admin: false })
    await page.goto(`${corvalen.origin}#/settings?section=security`)
    await page.locator('#section-general').waitFor()
    assert.equal(await page.locator('#section-security').count(), 0)
    await settled(page)
    await page.screenshot({ path: screenshotPath('settings-staff.png') })
  })
})

test('the data-security section writes an encrypted backup with its escrow credential and restores it', async () => {
  const out = mkdtempSync(join(tmpdir(), 'corvalen-backup-e2e-'))
  try {
    await withApp(async ({ page, cloud, corvalen }) => {
      await loginWithEmail(page, cloud, ADMIN_EMAIL)
        await openSettings(page)
      const section = page.locator('.security-section')
      await section.scrollIntoViewIfNeeded()
      // The escrow switch starts as stored (off in a new database) and is saved when changed.
      await section.locator('.escrow-switch').click()
      await eventually(async () => (await ipc(corvalen, 'get_settings')).value?.enableEscrow === true, { timeout: 10000 }).catch(() => {})
      assert.equal((await ipc(corvalen, 'get_settings')).value.enableEscrow, true)
      await section.locator('input[name="backup-password"]').fill('secret-pass-1')
      await section.locator('input[name="backup-password-confirm"]').fill('secret-pass-2')
      await section.locator('.export-button').click()
      await page.getByText('两次输入的密码不一致，请重新确认').waitFor()
      await settled(page)
      await section.locator('input[name="backup-password-confirm"]').fill('secret-pass-1')
      await section.locator('.export-button').click()
      const backup = join(out, 'agency.qvx_bak')
      await answerPath(page, backup)
      await page.getByText('数据库已加密导出！已同步生成密钥托管凭证文件，请妥善保管两个文件。').waitFor({ timeout: 20000 })
      assert.ok(existsSync(backup))
      const escrow = readdirSync(out).filter((f) => f.endsWith('.escrow_key'))
      assert.equal(escrow.length, 1, readdirSync(out).join(', '))
      assert.equal(await section.locator('input[name="backup-password"]').inputValue(), '')
      await page.screenshot({ path: screenshotPath('settings-security-exported.png') })

      await section.locator('input[name="restore-password"]').fill('secret-pass-1')
      await section.locator('.restore-button').click()
      await page.locator('.el-message-box').getByRole('button', { name: '确认覆盖' }).click()
      await answerPath(page, backup)
      await page.getByText('备份文件解密成功！').waitFor({ timeout: 20000 })
      assert.ok(existsSync(join(corvalen.dataDir, 'matchmaker_restore.db.enc')))
      assert.ok(!existsSync(join(corvalen.dataDir, 'matchmaker_restore.db')), 'no plain copy waits on disk')
      await page.screenshot({ path: screenshotPath('settings-security-restored.png') })
      await page.locator('.el-message-box').getByRole('button', { name: '我知道了' }).click()
    })
  } finally {
    rmSync(out, { recursive: true, force: true })
  }
})

test('the profile page shows the account and renames the administrator', async () => {
  await withApp(async ({ page, cloud, tenant }) => {
    await loginWithEmail(page, cloud, ADMIN_EMAIL)
    await page.locator('.side-item', { hasText: '个人中心' }).click()
    await page.waitForURL(/#\/user-profile/)
    await page.locator('.profile-settings').waitFor()
    assert.equal(await page.locator('.profile-name').innerText(), '王主管')
    assert.equal(await page.locator('.account-id').innerText(), tenant.admin.userId)
    assert.match(await page.locator('.channel-email .channel-state').innerText(), /^w\*\*\*@hongniang\.cn$/)
    assert.equal(await page.locator('.channel-email .unbind').isDisabled(), true, 'the only channel cannot be unbound')
    await page.locator('.edit-name').click()
    await page.locator('.nickname-input input').fill('王总')
    await page.getByRole('button', { name: '确认' }).click()
    await page.getByText('昵称修改成功').waitFor()
    assert.equal(await page.locator('.profile-name').innerText(), '王总')
    await settled(page)
    await page.screenshot({ path: screenshotPath('profile-admin.png') })
  })
})

// A stand-in for the next version: a program that notes how it was started.
function fakeRelease(dir) {
  const file = join(dir, 'corvalen-next')
  writeFileSync(file, `#!/bin/sh\necho "started: $*" > "${join(dir, 'marker')}"\nexec sleep 600\n`)
  chmodSync(file, 0o755)
  return file
}

async function acceptOffer(page, version) {
  const dialog = page.locator('.update-dialog')
  await dialog.getByText(`发现新版本 v${version}`).waitFor({ timeout: 20000 })
  await dialog.getByRole('button', { name: '立即更新' }).click()
}

test('an offered update is downloaded, verified, installed over the program and started', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'corvalen-update-e2e-'))
  try {
    const program = join(dir, 'corvalen')
    copyFileSync(join(buildDir, 'corvalen'), program)
    chmodSync(program, 0o755)
    const release = fakeRelease(dir)
    await withApp(
      async ({ page, cloud }) => {
        await loginWithEmail(page, cloud, ADMIN_EMAIL)
        await acceptOffer(page, '0.9.1')
        await eventually(() => existsSync(join(dir, 'marker')), { timeout: 20000 }).catch(() => {})
        assert.equal(readFileSync(join(dir, 'marker'), 'utf8'), 'started: --serve --port 0\n')
        assert.deepEqual(readFileSync(program), readFileSync(release))
      },
      {
        program,
        expectCleanExit: false,
        beforeApp: (cloud) => cloud.cli('release', '--version', '0.9.1', '--file', release, '--notes', '修复若干问题'),
      },
    )
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})

test('an update whose signature was altered is refused and nothing is installed', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'corvalen-update-e2e-'))
  try {
    const program = join(dir, 'corvalen')
    copyFileSync(join(buildDir, 'corvalen'), program)
    chmodSync(program, 0o755)
    const before = readFileSync(program)
    const release = fakeRelease(dir)
    await withApp(
      async ({ page, cloud }) => {
        await loginWithEmail(page, cloud, ADMIN_EMAIL)
        await acceptOffer(page, '0.9.1')
        const dialog = page.locator('.update-dialog')
        await dialog.getByText('更新包签名校验失败，已拒绝安装').waitFor({ timeout: 20000 })
        await page.screenshot({ path: screenshotPath('update-signature-refused.png') })
        assert.ok(!existsSync(join(dir, 'marker')), 'the package never ran')
        assert.ok(readFileSync(program).equals(before), 'the program is unchanged')
        assert.deepEqual(readdirSync(dir).sort(), ['corvalen', 'corvalen-next'])
        await dialog.getByRole('button', { name: '关闭', exact: true }).click()
        await dialog.waitFor({ state: 'hidden' })
      },
      {
        program,
        beforeApp: (cloud) =>
          cloud.cli('release', '--version', '0.9.1', '--file', release, '--alter', 'signature'),
      },
    )
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})
