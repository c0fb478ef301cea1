// The e-mail login walk of the page, shared by the browser tests that need a logged-in page.
import assert from 'node:assert/strict'

export async function openEmailLogin(page) {
  await page.locator('.agreement .el-checkbox').click()
  await page.getByRole('tab', { name: '邮箱登录' }).click()
  await page.locator('input[name="target"]').fill('')
}

// Asks for a code for `email` and returns the one the stand-in "sent".
export async function requestCode(page, cloud, email) {
  await page.locator('input[name="target"]').fill(email)
  const before = cloud.outbox().length
  await page.getByRole('button', { name: '获取验证码' }).click()
  await page.getByText('验证码已发送').waitFor()
  const sent = cloud.outbox()
  assert.equal(sent.length, before + 1)
  assert.equal(sent.at(-1).target, email)
  return sent.at(-1).code
}

export async function loginWithEmail(page, cloud, email) {
  await openEmailLogin(page)
  const code = await requestCode(page, cloud, email)
  await page.locator('input[name="code"]').fill(code)
  const settings = settingsRead(page)
  await page.locator('.login-button').click()
  await page.locator('.side-menu').waitFor({ timeout: 20000 })
  await page.waitForURL(/#\/crm$/)
  await page.locator('.db-loading').waitFor({ state: 'detached', timeout: 20000 })
  await answerTelemetryQuestion(page, await settings)
}

// A new page of 1360 × 900 on a running `corvalen --serve`, logged in with `email` (bound to an
// account of the stand-in `cloud`).
export async function loggedInPage(browser, cloud, corvalen, email) {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1360, height: 900 })
  await page.goto(corvalen.url)
  await loginWithEmail(page, cloud, email)
  return page
}

// The settings the page reads from now on (the first get_settings it has answered): after a login
// it reads them once the account database is open, and asks the telemetry question by them.
export function settingsRead(page, timeout = 60000) {
  return page
    .waitForResponse((r) => new URL(r.url()).pathname === '/ipc/get_settings' && r.ok(), { timeout })
    .then((r) => r.json())
    .catch(() => null)
}

// The one-time telemetry question after the first login of an account database: "以后再说". The
// page asks it only when the settings it read (`settings`, from settingsRead) hold no answer yet,
// and then whenever it gets round to it, so the question is waited for as long as it takes. Given
// a number instead (or no read settings), the question is looked for that long and its absence is
// no failure.
export async function answerTelemetryQuestion(page, settings = 8000) {
  if (settings === null) settings = 8000
  const dialog = page.locator('.telemetry-onboarding')
  const answer = dialog.getByRole('button', { name: '以后再说' })
  if (typeof settings === 'number') {
    try {
      await answer.click({ timeout: settings })
    } catch {
      return false
    }
  } else {
    if (settings?.telemetryOnboardingCompleted) return false
    await answer.click({ timeout: 60000 })
  }
  await dialog.waitFor({ state: 'hidden' })
  return true
}
