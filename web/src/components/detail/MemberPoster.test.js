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
})
