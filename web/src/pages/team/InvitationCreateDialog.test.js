// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))
// The cloud's invitations as the dialog sees them: issued ones, and which were voided.
const cloud = { issued: [], revoked: [], failCreate: null, failRevoke: null }
vi.mock('../../api/staff.js', () => ({
  createInvitation: vi.fn(async (body) => {
    if (cloud.failCreate) throw new Error(cloud.failCreate)
    const token = `tok-${cloud.issued.length + 1}`
    cloud.issued.push({ token, ...body })
    return { invitation_url: `http://127.0.0.1:9/#/invite-matchmaker?token=${token}`, invitation_token: token, expires_at: cloud.expiresAt }
  }),
  revokeInvitation: vi.fn(async (token) => {
    if (cloud.failRevoke) throw Object.assign(new Error(cloud.failRevoke.message), { status: cloud.failRevoke.status })
    cloud.revoked.push(token)
  }),
}))

const { core, calls, resetFakeShell } = await import('../../testing/fakeShell.js')
const { default: InvitationCreateDialog } = await import('./InvitationCreateDialog.vue')

function mountDialog(props = {}) {
  return mount(InvitationCreateDialog, { props, global: { plugins: [ElementPlus] }, attachTo: document.body })
}
const body = () => document.body.querySelector('.invitation-dialog')
const button = (text) => [...body().querySelectorAll('button')].find((b) => b.textContent.trim() === text)

beforeEach(() => {
  resetFakeShell()
  Object.assign(cloud, { issued: [], revoked: [], failCreate: null, failRevoke: null, expiresAt: new Date(Date.now() + 7 * 24 * 3600e3).toISOString() })
  core.create_matchmaker_invitation = ({ payload }) => ({ id: 9, name: payload.name ?? '新红娘2' })
  document.body.innerHTML = ''
})
afterEach(() => vi.useRealTimers())

describe('InvitationCreateDialog', () => {
  it('makes one placeholder row and its link; a new link voids the one before', async () => {
    const w = mountDialog()
    await flushPromises()
    expect(calls.filter((c) => c.name === 'create_matchmaker_invitation')).toEqual([{ name: 'create_matchmaker_invitation', args: { payload: { name: null } } }])
    expect(cloud.issued).toEqual([{ token: 'tok-1', local_matchmaker_id: 9, matchmaker_name: '新红娘2' }])
    expect(body().querySelector('.invite-url input').value).toContain('token=tok-1')
    expect(body().querySelector('.note-input input').getAttribute('placeholder')).toBe('备注名（选填，默认「新红娘2」）')

    button('重新生成').click()
    await flushPromises()
    expect(cloud.revoked).toEqual(['tok-1'])
    expect(cloud.issued.map((i) => i.token)).toEqual(['tok-1', 'tok-2'])
    expect(body().querySelector('.invite-url input').value).toContain('token=tok-2')
    expect(calls.filter((c) => c.name === 'create_matchmaker_invitation')).toHaveLength(1)
    w.unmount()
  })

  it('issues no new link while the previous one could not be voided, and retries the voiding', async () => {
    const w = mountDialog({ matchmakerId: 4, matchmakerName: '小周' })
    await flushPromises()
    expect(calls).toEqual([])
    cloud.failRevoke = { status: 503, message: 'unavailable' }
    button('重新生成').click()
    await flushPromises()
    expect(body().textContent).toContain('旧邀请作废失败：unavailable')
    expect(cloud.issued).toHaveLength(1)

    cloud.failRevoke = null
    button('重试').click()
    await flushPromises()
    expect(cloud.revoked).toEqual(['tok-1'])
    expect(cloud.issued.map((i) => [i.token, i.matchmaker_name])).toEqual([['tok-1', '小周'], ['tok-2', '小周']])
    w.unmount()
  })

  it('keeps the placeholder row when the cloud fails, and refuses an empty note', async () => {
    cloud.failCreate = '网络错误'
    const w = mountDialog()
    await flushPromises()
    expect(calls.filter((c) => c.name === 'create_matchmaker_invitation')).toHaveLength(1)
    expect(body().textContent).toContain('网络错误')
    expect(button('重试')).toBeTruthy()

    button('应用备注').click()
    await flushPromises()
    expect(document.body.querySelector('.el-message--warning')?.textContent).toContain('备注名不能为空（留空则保持默认「新红娘2」）')
    expect(calls.map((c) => c.name)).toEqual(['create_matchmaker_invitation'])
    w.unmount()
  })

  it('turns into the expired notice within a second of the expiry', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    cloud.expiresAt = new Date(Date.now() + 2500).toISOString()
    const w = mountDialog({ matchmakerId: 4 })
    await flushPromises()
    expect(body().querySelector('.invite-countdown').textContent).toMatch(/有效期剩余 00:00:0[12]/)
    await vi.advanceTimersByTimeAsync(3500)
    await flushPromises()
    expect(body().textContent).toContain('邀请已过期')
    expect(body().querySelector('.invite-url')).toBeNull()
    w.unmount()
  })
})
