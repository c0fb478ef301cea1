// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'

vi.mock('../../shell/index.js', () => ({
  isInShell: () => true,
  isDesktopChannel: () => false,
  invoke: vi.fn(),
  bridgeFetch: vi.fn(),
  listen: vi.fn(),
}))

const { default: MemberAvatar } = await import('./MemberAvatar.vue')

const STORED = '/home/u/.local/share/corvalen/avatars/members/0c6f8a52-7d3e-4b1a-9f2e-5a4b3c2d1e0f.jpg'
const SMALL = '/local-file/home/u/.local/share/corvalen/avatars/members/thumbnails/0c6f8a52-7d3e-4b1a-9f2e-5a4b3c2d1e0f.webp'
const WHOLE = `/local-file${STORED}`

describe('MemberAvatar', () => {
  it('loads the small copy in a list, the picture when there is none, the initial when neither loads', async () => {
    const w = mount(MemberAvatar, { props: { avatarUrl: STORED, name: '王芳', gender: 'female', size: 28 } })
    expect(w.find('img').attributes('src')).toBe(SMALL)
    await w.find('img').trigger('error')
    expect(w.find('img').attributes('src')).toBe(WHOLE)
    await w.find('img').trigger('error')
    expect(w.find('img').exists()).toBe(false)
    expect(w.text()).toBe('王')
    // A new picture is tried again from its small copy.
    await w.setProps({ avatarUrl: STORED.replace('0c6f8a52', '1d7f9b63') })
    expect(w.find('img').attributes('src')).toBe(SMALL.replace('0c6f8a52', '1d7f9b63'))
  })

  it('shows the picture itself where it is large, and addresses it did not store as they are', () => {
    const cases = [
      [{ avatarUrl: STORED, size: 72 }, WHOLE],
      [{ avatarUrl: '/home/u/photos/me.jpg', size: 28 }, '/local-file/home/u/photos/me.jpg'],
      [{ avatarUrl: 'https://cdn.example.com/a.jpg', size: 28 }, 'https://cdn.example.com/a.jpg'],
    ]
    for (const [props, src] of cases) expect([props, mount(MemberAvatar, { props }).find('img').attributes('src')]).toEqual([props, src])
  })
})
