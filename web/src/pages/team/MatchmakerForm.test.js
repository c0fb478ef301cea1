// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'
import { createRouter, createMemoryHistory } from 'vue-router'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))
const cloud = { identity: vi.fn(), patch: vi.fn() }
vi.mock('../../api/staff.js', async (importOriginal) => ({
  ...(await importOriginal()),
  getMatchmakerIdentity: (...a) => cloud.identity(...a),
  patchMatchmakerIdentity: (...a) => cloud.patch(...a),
  setMatchmakerAccountStatus: vi.fn(),
}))
const uploads = vi.fn()
vi.mock('../../composables/useOssUpload.js', () => ({ useOssUpload: () => ({ uploadFile: (...a) => uploads(...a) }) }))

const { core, calls, resetFakeShell } = await import('../../testing/fakeShell.js')
const { default: MatchmakerForm } = await import('./MatchmakerForm.vue')
const { useAuthStore } = await import('../../stores/auth.js')
const { MatchmakerNotRegisteredError } = await import('../../api/client.js')
const { quotaDelivery } = await import('../../services/quotaDelivery.js')

const AvatarUpload = { props: ['modelValue'], template: '<div class="avatar-stub" />' }

function matchmaker(extra = {}) {
  return { id: 5, name: '李红娘', phone: '13800000000', role: '红娘', allocatedEnergy: -1, allocatedEnergyConfigured: 0, status: '在职', avatarUrl: '', ...extra }
}

async function mountForm(role, me, id) {
  useAuthStore().userInfo = { id: 'u', matcherDbId: me, role, nickname: 'x' }
  // The application binds the quota delivery to a signed-in administrator (App.vue).
  quotaDelivery.bind(role === 'admin' ? { adminId: 'u', tenantId: 'u', dbInstance: String(me) } : null)
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/staff/edit/:id', component: { template: '<div />' } }, { path: '/:p(.*)*', component: { template: '<div />' } }] })
  await router.push(`/staff/edit/${id}`)
  const w = mount(MatchmakerForm, { global: { plugins: [ElementPlus, router], stubs: { AvatarUpload } }, attachTo: document.body })
  await flushPromises()
  return w
}

beforeEach(() => {
  setActivePinia(createPinia())
  resetFakeShell()
  cloud.identity.mockReset().mockResolvedValue({ energy_quota: -1, energy_quota_configured: false, account_status: 'active' })
  cloud.patch.mockReset().mockResolvedValue('ok')
  document.body.innerHTML = ''
})

describe('MatchmakerForm', () => {
  it('lets a staff member edit the own row without status or quota, and pushes nothing to the cloud', async () => {
    core.get_matchmaker_by_id = () => matchmaker()
    const w = await mountForm('staff', 5, 5)
    expect(w.text()).toContain('基本信息')
    expect(w.find('.status-select').exists()).toBe(false)
    expect(w.find('.quota-input').exists()).toBe(false)
    expect(w.text()).not.toContain('账号设置')
    expect(cloud.patch).not.toHaveBeenCalled()
    expect(cloud.identity).not.toHaveBeenCalled()
    w.unmount()
  })

  it('keeps a resigned row read-only for the administrator', async () => {
    core.get_matchmaker_by_id = () => matchmaker({ status: '已离职' })
    cloud.identity.mockResolvedValue({ energy_quota: -1, energy_quota_configured: false, account_status: 'active' })
    const w = await mountForm('admin', 1, 5)
    expect(w.text()).toContain('已离职（只读）')
    expect(w.find('.quota-input').exists()).toBe(false)
    expect(w.text()).toContain('云端账号仍处于启用状态')
    w.unmount()
  })

  it('shows an unregistered matchmaker as pending with a retry, and warns of a long name', async () => {
    core.get_matchmaker_by_id = () => matchmaker({ name: '一二三四五六七八九十一二三四五六七' })
    cloud.patch.mockResolvedValue('not_registered')
    cloud.identity.mockRejectedValue(new MatchmakerNotRegisteredError())
    const w = await mountForm('admin', 1, 5)
    expect(cloud.patch).toHaveBeenCalledWith(5, { nickname: '一二三四五六七八九十一二三四五六七', avatar_key: '' })
    expect(w.find('.quota-status').text()).toContain('本机：未确认 · 待生效（待红娘注册） · 保存时可一并应用')
    expect(w.text()).toContain('超过 16 字时云端会拒绝这次姓名同步（本地照常保存）')
    expect(w.find('.quota-status button').exists()).toBe(false) // a confirmation is still due

    core.get_matchmaker_by_id = () => matchmaker({ allocatedEnergy: 100, allocatedEnergyConfigured: 1 })
    const confirmed = await mountForm('admin', 1, 5)
    expect(confirmed.find('.quota-status').text()).toContain('待生效（待红娘注册）')
    expect(confirmed.find('.quota-status button').text()).toBe('重试')
    w.unmount()
    confirmed.unmount()
  })

  it('saves a quota without the confirmation on "仅保存", and uploads one avatar path once', async () => {
    let stored = matchmaker({ avatarUrl: '/data/avatars/li.png' })
    core.get_matchmaker_by_id = () => stored
    // As the core does: a changed quota counts as the administrator's intent.
    core.update_matchmaker = ({ payload }) => {
      const changed = payload.allocated_energy !== stored.allocatedEnergy
      stored = { ...stored, name: payload.name, allocatedEnergy: payload.allocated_energy, allocatedEnergyConfigured: changed ? 1 : stored.allocatedEnergyConfigured }
      return null
    }
    uploads.mockReset().mockResolvedValue('avatars/5/li.png')
    const w = await mountForm('admin', 1, 5)
    expect(uploads.mock.calls).toEqual([['/data/avatars/li.png', { prefix: 'avatars' }]])
    expect(cloud.patch).toHaveBeenLastCalledWith(5, { nickname: '李红娘', avatar_key: 'avatars/5/li.png' })

    await w.find('.quota-input input').setValue('100')
    await w.find('.quota-input input').trigger('change')
    await w.find('.save-button').trigger('click')
    await flushPromises()
    const box = document.body.querySelector('.el-message-box')
    expect(box.textContent).toContain('这个额度还没有生效过（本机 100）。要一并应用到云端吗？')
    ;[...box.querySelectorAll('button')].find((b) => b.textContent.trim() === '仅保存').click()
    // The save ends with the quota delivery, the third call to the cloud.
    await vi.waitFor(() => expect(cloud.patch).toHaveBeenCalledTimes(3))
    await flushPromises()

    expect(calls.find((c) => c.name === 'update_matchmaker').args).toEqual({
      id: 5,
      payload: { name: '李红娘', phone: '13800000000', allocated_energy: 100, avatar_url: '/data/avatars/li.png' },
    })
    expect(calls.some((c) => c.name === 'confirm_matchmaker_energy')).toBe(false)
    expect(uploads).toHaveBeenCalledTimes(1)
    // The identity push, then the quota delivery of the row the core marked configured.
    expect(cloud.patch.mock.calls.slice(1)).toEqual([[5, { nickname: '李红娘', avatar_key: 'avatars/5/li.png' }], [5, { energy_quota: 100 }]])
    expect(w.find('.quota-status').text()).toBe('云端：已生效 100')
    w.unmount()
  })

  it('warns instead of reporting success when the quota cannot reach an unregistered matchmaker', async () => {
    core.get_matchmaker_by_id = () => matchmaker({ allocatedEnergy: 100, allocatedEnergyConfigured: 1 })
    core.update_matchmaker = () => null
    cloud.patch.mockResolvedValue('not_registered')
    cloud.identity.mockRejectedValue(new MatchmakerNotRegisteredError())
    const w = await mountForm('admin', 1, 5)
    await w.find('.save-button').trigger('click')
    const shown = () => [...document.body.querySelectorAll('.el-message')].map((m) => m.textContent.trim())
    await vi.waitFor(() =>
      expect(shown()).toContain('红娘信息已保存，但同步到红娘账号失败：红娘尚未注册，额度待其注册后生效。重开本页会自动重试'),
    )
    const messages = shown()
    expect(messages).not.toContain('红娘信息已更新')
    expect(w.find('.quota-status').text()).toContain('待生效（待红娘注册）')
    w.unmount()
  })
})
