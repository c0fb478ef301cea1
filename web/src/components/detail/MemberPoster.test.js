// @vitest-environment happy-dom
// The poster carries the client's photo as image data, so that the saved picture has it too: the
// renderer draws nothing that it would have to load from a local file or the web.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))
const { core, calls, resetFakeShell } = await import('../../testing/fakeShell.js')
const { default: MemberPoster } = await import('./MemberPoster.vue')

enableAutoUnmount(afterEach)
afterEach(() => resetFakeShell())

describe('client poster', () => {
  it('shows the photo of a local file as embedded image data, and the initial without a photo', async () => {
    core.read_file_as_base64 = () => 'iVBORw0KGgo='
    const w = mount(MemberPoster, { props: { member: { id: 3, name: '李娜', gender: 'female', avatarUrl: '/home/u/.local/share/com.vantlor.engine/avatars/members/3.png' } } })
    await flushPromises()
    expect(calls).toEqual([{ name: 'read_file_as_base64', args: { path: '/home/u/.local/share/com.vantlor.engine/avatars/members/3.png' } }])
    expect(w.find('img.poster-photo').attributes('src')).toBe('data:image/png;base64,iVBORw0KGgo=')

    await w.setProps({ member: { id: 3, name: '李娜', gender: 'female', avatarUrl: '' } })
    await flushPromises()
    expect(w.find('img.poster-photo').exists()).toBe(false)
    expect(w.find('.poster-photo').text()).toBe('李')
  })

  it('says "—" for a fact nobody entered, the marital status as the others', async () => {
    const fact = (w, label) => w.findAll('.poster-fact').find((f) => f.find('.poster-fact-label').text() === label).find('.poster-fact-value').text()
    const bare = mount(MemberPoster, { props: { member: { id: 8, name: '陈静' } } })
    expect(['学历', '职业', '年收入', '婚姻状况'].map((l) => fact(bare, l))).toEqual(['—', '—', '—', '—'])
    const given = mount(MemberPoster, { props: { member: { id: 9, name: '陈静', maritalStatus: '离异' } } })
    expect(fact(given, '婚姻状况')).toBe('离异')
  })

  it('carries the QR code of a given link, and without a link no code and no word of scanning', async () => {
    const w = mount(MemberPoster, { props: { member: { id: 5, name: '周敏' }, qrUrl: '' } })
    await flushPromises()
    expect(w.find('.poster-qr').exists()).toBe(false)
    expect(w.text()).not.toContain('扫码')
    expect(w.text()).toContain('缘分天注定，行动靠自己')

    await w.setProps({ qrUrl: 'https://mp.weixin.qq.com/s/agency' })
    await vi.waitFor(() => expect(w.find('.poster-qr img').attributes('src')).toMatch(/^data:image\/png;base64,/))
    expect(w.text()).toContain('扫码联系红娘')
    expect(w.text()).toContain('长按扫码，了解更多详情')

    // A link too long for any QR code: no code, and the dialog is told.
    await w.setProps({ qrUrl: `https://example.cn/${'x'.repeat(3000)}` })
    await vi.waitFor(() => expect(w.vm.qrFailed).toBe(true))
    expect(w.find('.poster-qr').exists()).toBe(false)
    expect(w.text()).not.toContain('扫码')
  })
})
