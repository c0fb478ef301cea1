// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'
import { createRouter, createMemoryHistory } from 'vue-router'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
const { core, resetFakeShell } = await import('../testing/fakeShell.js')
const { apiClient } = await import('../api/client.js')
const { default: LoginPage } = await import('./LoginPage.vue')

// The cloud answers the code check with `reply`: {status, data} (a status of 400 and above fails).
let reply
function answerVerify() {
  apiClient.getClient().defaults.adapter = async (config) => {
    expect(config.url).toBe('/api/v1/auth/verify')
    const response = { status: reply.status, data: reply.data, headers: {}, config, statusText: String(reply.status) }
    if (reply.status < 400) return response
    const err = new Error(`Request failed with status code ${reply.status}`)
    err.response = response
    err.config = config
    throw err
  }
}

// The code form stands in as a component that reports a filled form.
const VerificationCodeForm = { emits: ['verify'], template: '<div class="fake-code-form" />', methods: { submit() {} } }

async function failedLoginShows() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  await router.push('/login')
  const w = mount(LoginPage, {
    global: { plugins: [ElementPlus, router], stubs: { VerificationCodeForm, QrScanPanel: true, ParticleBackground: true, ContactDialog: true } },
    attachTo: document.body,
  })
  await flushPromises()
  w.findComponent(VerificationCodeForm).vm.$emit('verify', 'wang@hongniang.cn', '123456')
  await flushPromises()
  const shown = [...document.querySelectorAll('.el-message--error .el-message__content')].map((n) => n.textContent)
  w.unmount()
  return shown
}

beforeEach(() => {
  setActivePinia(createPinia())
  resetFakeShell()
  core.get_device_id = () => 'device-1'
  document.body.innerHTML = ''
  answerVerify()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('LoginPage: a failed code login', () => {
  // The stand-in's replies carry the code as "code" and "error"; other clouds may send one of the two.
  it.each([
    ['a wrong code', 400, { code: 'INVALID_CODE', error: 'INVALID_CODE', message: 'the code does not match' }, '验证码错误'],
    ['no open code', 400, { code: 'CODE_NOT_FOUND', error: 'CODE_NOT_FOUND', message: 'no valid code' }, '验证码不存在或已过期，请重新发送'],
    ['a disabled account', 403, { code: 'ACCOUNT_DISABLED', message: 'account is not active' }, '账号已被停用。如需帮助，请联系你的管理员或平台客服。'],
    ['a bad channel, the code in "error" only', 400, { error: 'INVALID_CHANNEL', message: 'channel must be email or sms' }, '请求参数错误'],
    ['a bad address', 400, { code: 'INVALID_TARGET', error: 'INVALID_TARGET' }, '请求参数错误'],
    // A cloud that names these two only in words, with no code.
    ['no account, in words only', 404, { error: 'No account found with this email' }, '该邮箱未注册，新用户请使用微信或手机号注册'],
    ['an expired code, in words only', 400, { error: 'Invalid or expired verification code', message: 'x' }, '验证码错误或已过期'],
    // A code decides over words: an unknown code shows the reply's message, not the words' text.
    ['an unknown code beside known words', 400, { code: 'SERVICE_PAUSED', error: 'No account found with this email', message: '服务维护中' }, '服务维护中'],
    ['words of no known failure', 400, { error: 'Something else went wrong', message: '请稍后再试' }, '请稍后再试'],
    ['a code that is a property name of objects', 400, { code: 'constructor' }, 'Request failed with status code 400'],
    ['no body at all', 502, '', 'Request failed with status code 502'],
  ])('shows its text for %s', async (kind, status, data, text) => {
    reply = { status, data }
    expect(await failedLoginShows()).toEqual([text])
  })

  it('shows the wrong-code text for a check the cloud answers as not verified', async () => {
    reply = { status: 200, data: { verified: false } }
    expect(await failedLoginShows()).toEqual(['验证码错误'])
  })
})
