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
  await page.locator('.login-button').click()
  await page.locator('.side-menu').waitFor({ timeout: 20000 })
  await page.waitForURL(/#\/crm$/)
  await page.locator('.db-loading').waitFor({ state: 'detached', timeout: 20000 })
  await answerTelemetryQuestion(page)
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

// The one-time telemetry question after the first login of an account database: "以后再说".
// A database that was asked before does not ask again, so its absence is no failure.
export async function answerTelemetryQuestion(page, timeout = 8000) {
  const dialog = page.locator('.telemetry-onboarding')
  try {
    await dialog.getByRole('button', { name: '以后再说' }).click({ timeout })
  } catch {
    return false
  }
  await dialog.waitFor({ state: 'hidden' })
  return true
}
