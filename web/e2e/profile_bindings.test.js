// The profile page's login channels and avatar in a real browser against `corvalen --serve` and the
// cloud stand-in: binding a phone number, unbinding the e-mail address with the code sent to it,
// binding another address, each with the code the stand-in "sent"; and the avatar's multipart
// upload to the stand-in's object store.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { buildDir, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const ADMIN_EMAIL = 'wang@hongniang.cn'
const NEW_EMAIL = 'wang.zhuguan@hongniang.cn'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// The code the stand-in wrote for `target` after `count` earlier entries.
async function codeFor(cloud, count, target) {
  const sent = cloud.outbox()
  assert.equal(sent.length, count + 1)
  assert.equal(sent.at(-1).target, target)
  return sent.at(-1).code
}

test('the profile page binds a phone number, swaps the e-mail address, uploads the avatar, and the cloud keeps them', async () => {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    cloud.bindEmail(tenant.admin.matcherDbId, ADMIN_EMAIL)
    // The page uploads to the bucket hosts of the endpoint the core would use.
    const endpoint = `http://localhost:${new URL(cloud.url).port}`
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url, CORVALEN_OSS_ENDPOINT: endpoint } })
    page = await browser.context.newPage()
    await page.setViewportSize({ width: 1280, height: 800 })
    const failures = []
    page.on('pageerror', (e) => failures.push(e.message))
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, ADMIN_EMAIL)
    await page.locator('.side-item', { hasText: '个人中心' }).click()
    await page.locator('.profile-settings').waitFor()
    const phone = page.locator('.channel-phone')
    const email = page.locator('.channel-email')
    assert.equal(await phone.locator('.channel-state').innerText(), '未绑定')

    // A phone number typed with blanks and dashes.
    await phone.locator('.bind-open').click()
    await phone.locator('input[name="bind-phone"]').fill('138 0013-8000')
    let count = cloud.outbox().length
    await phone.getByRole('button', { name: '发送验证码' }).click()
    // The login's own "验证码已发送" may still be showing; the channel's countdown starts once the
    // cloud took this request.
    await phone.getByRole('button', { name: /^\d+s$/ }).waitFor()
    await phone.locator('input[name="bind-phone-code"]').fill(await codeFor(cloud, count, '+8613800138000'))
    await phone.getByRole('button', { name: '确认' }).click()
    await page.getByText('手机号绑定成功').waitFor()
    assert.equal(await phone.locator('.channel-state').innerText(), '138****8000')

    // Two channels now: the address may go, confirmed by a code sent to it.
    assert.equal(await email.locator('.unbind').isDisabled(), false)
    count = cloud.outbox().length
    await email.locator('.unbind').click()
    await email.getByText('验证码已发送至 w***@hongniang.cn').waitFor()
    await email.locator('input[name="unbind-email-code"]').fill(await codeFor(cloud, count, ADMIN_EMAIL))
    await email.getByRole('button', { name: '确认解绑' }).click()
    await page.getByText('邮箱已解绑').waitFor()
    assert.equal(await email.locator('.channel-state').innerText(), '未绑定')
    assert.equal(await phone.locator('.unbind').isDisabled(), true, 'the last channel cannot be unbound')

    await email.locator('.bind-open').click()
    await email.locator('input[name="bind-email"]').fill(` ${NEW_EMAIL.toUpperCase()} `)
    count = cloud.outbox().length
    await email.getByRole('button', { name: '发送验证码' }).click()
    await email.getByRole('button', { name: /^\d+s$/ }).waitFor()
    await email.locator('input[name="bind-email-code"]').fill(await codeFor(cloud, count, NEW_EMAIL))
    await email.getByRole('button', { name: '确认' }).click()
    await page.getByText('邮箱绑定成功').waitFor()
    assert.equal(await email.locator('.channel-state').innerText(), 'w***@hongniang.cn')
    await page.screenshot({ path: screenshotPath('profile-bindings.png') })

    // The cloud's own record agrees, and the new address signs the administrator in.
    const profile = await fetch(`${cloud.url}/api/user/profile`, { headers: { Authorization: `Bearer ${tenant.admin.token}` } })
    const record = await profile.json()
    assert.equal(record.verified_email, NEW_EMAIL)
    assert.equal(record.phone, '13800138000')
    const post = (path, body) =>
      fetch(`${cloud.url}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
    assert.equal((await post('/api/v1/auth/verification-code', { channel: 'email', target: NEW_EMAIL, purpose: 'login' })).status, 200)
    const login = await (await post('/api/v1/auth/verify', { channel: 'email', target: NEW_EMAIL, code: cloud.outbox().at(-1).code })).json()
    assert.equal(login.status, 'LOGIN_SUCCESS')
    assert.equal(login.user.matcherDbId, tenant.admin.matcherDbId)

    // The avatar: 1.5 MB, so two parts, under "avatars", its key stored in the profile.
    const picture = Buffer.alloc(1536 * 1024, 7)
    picture.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
    const chooser = page.waitForEvent('filechooser')
    await page.locator('.profile-avatar').click()
    await (await chooser).setFiles({ name: 'me.png', mimeType: 'image/png', buffer: picture })
    await page.getByText('头像更新成功').waitFor({ timeout: 20000 })
    const key = (await (await fetch(`${cloud.url}/api/user/profile`, { headers: { Authorization: `Bearer ${tenant.admin.token}` } })).json()).avatar
    assert.match(key, new RegExp(`^avatars/${tenant.admin.matcherDbId}/[0-9a-f-]{36}/me\\.png$`))
    const stored = JSON.parse(
      execFileSync(join(buildDir, 'corvalen-cloud'), ['oss-object', '--key', key, '--data', cloud.data], { encoding: 'utf8', maxBuffer: 8 << 20 }),
    )
    assert.equal(stored.size, picture.length)
    assert.equal(stored.contentType, 'image/png')
    assert.ok(Buffer.from(stored.contentBase64, 'base64').equals(picture))
    // Two parts of at most 1 MiB, between the upload's start and its completion.
    assert.equal(cloud.output().match(/^PUT \/avatars\/\S+ -> 200$/gm)?.length, 2)
    assert.equal(cloud.output().match(/^POST \/avatars\/\S+ -> 200$/gm)?.length, 2)
    assert.deepEqual(failures, [], 'the page raised no uncaught error')
  } finally {
    await page?.close()
    const code = await corvalen?.stop()
    await cloud.stop()
    if (corvalen) assert.equal(code, 0, corvalen.output())
  }
})
