// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'
import { createRouter, createMemoryHistory } from 'vue-router'

vi.mock('../shell/index.js', () => ({ isInShell: () => false, listen: vi.fn(), invoke: vi.fn() }))
const cloud = { verify: vi.fn(), accept: vi.fn(), sendCode: vi.fn() }
vi.mock('../api/staff.js', () => ({
  verifyInvitation: (...a) => cloud.verify(...a),
  acceptInvitation: (...a) => cloud.accept(...a),
}))
vi.mock('../api/auth.js', async (importOriginal) => ({
  ...(await importOriginal()),
  sendVerificationCode: (...a) => cloud.sendCode(...a),
}))

const { default: InviteMatchmakerPage } = await import('./InviteMatchmakerPage.vue')

// The QR panel stands in as a button that reports a confirmed scene.
const QrScanPanel = { props: ['purpose', 'invitationToken'], emits: ['success'], template: '<button class="fake-scan" @click="$emit(\'success\', \'scene-1\')">scan</button>' }

async function mountPage(query) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  await router.push({ path: '/invite-matchmaker', query })
  const w = mount(InviteMatchmakerPage, { global: { plugins: [ElementPlus, router], stubs: { QrScanPanel } }, attachTo: document.body })
  await flushPromises()
  return w
}
const later = (ms) => new Date(Date.now() + ms).toISOString()

beforeEach(() => {
  setActivePinia(createPinia())
  cloud.verify.mockReset().mockResolvedValue({ valid: true, matchmaker_name: '小周', expires_at: later(7 * 24 * 3600e3) })
  cloud.accept.mockReset().mockResolvedValue({ jwt: 'j', user: { id: 'u', matcherDbId: 9, role: 'staff' } })
  cloud.sendCode.mockReset().mockResolvedValue({ success: true })
  document.body.innerHTML = ''
})
afterEach(() => vi.useRealTimers())

describe('InviteMatchmakerPage', () => {
  it('shows an invalid invitation without asking the cloud when the link has no token', async () => {
    const w = await mountPage({})
    expect(w.text()).toContain('邀请无效')
    expect(w.text()).toContain('缺少邀请令牌')
    expect(cloud.verify).not.toHaveBeenCalled()
    cloud.verify.mockResolvedValue({ valid: false, error: '邀请已作废，请向管理员索取新的邀请链接' })
    const voided = await mountPage({ token: 't' })
    expect(voided.text()).toContain('邀请已作废')
  })

  it('sends a code only to a valid address and registers with it in a plain browser', async () => {
    const w = await mountPage({ token: 'tok' })
    expect(w.text()).toContain('您被邀请注册为红娘：小周')
    await w.findAll('.el-tabs__item').find((t) => t.text() === '邮箱').trigger('click')
    await flushPromises()
    const send = () => w.find('.send-code')
    await w.find('input[name="target"]').setValue('zhou@hongniang')
    expect(send().attributes('disabled')).toBeDefined()
    await w.find('input[name="target"]').setValue('zhou@hongniang.cn')
    expect(send().attributes('disabled')).toBeUndefined()
    await send().trigger('click')
    await flushPromises()
    expect(cloud.sendCode).toHaveBeenCalledWith('email', 'zhou@hongniang.cn', 'login')
    expect(send().text()).toBe('60s')

    await w.find('input[name="code"]').setValue('123456')
    await w.find('.register-button').trigger('click')
    await flushPromises()
    expect(cloud.accept).toHaveBeenCalledWith({ token: 'tok', channel: 'email', target: 'zhou@hongniang.cn', verification_code: '123456' })
    expect(w.text()).toContain('请打开 Corvalen 客户端，登录后即可使用。')
  })

  it('sends one acceptance for two scan reports in a row', async () => {
    let answer
    cloud.accept.mockReturnValue(new Promise((r) => (answer = r)))
    const w = await mountPage({ token: 'tok' })
    await w.find('.fake-scan').trigger('click')
    await w.find('.fake-scan').trigger('click')
    answer({ jwt: 'j', user: { role: 'staff' } })
    await flushPromises()
    expect(cloud.accept).toHaveBeenCalledTimes(1)
    expect(cloud.accept).toHaveBeenCalledWith({ token: 'tok', qr_scene_str: 'scene-1' })
  })

  it('turns invalid within ten seconds once the invitation expires while open', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    cloud.verify.mockResolvedValue({ valid: true, matchmaker_name: '小周', expires_at: later(3000) })
    const w = await mountPage({ token: 'tok' })
    expect(w.text()).toContain('红娘注册')
    await vi.advanceTimersByTimeAsync(10000)
    await flushPromises()
    expect(w.text()).toContain('邀请无效')
    expect(w.text()).toContain('邀请已过期')
  })
})
