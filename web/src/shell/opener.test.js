// @vitest-environment happy-dom
// Opening an address under the loopback bridge: the browser's new tab, a failure only when the
// browser refuses one.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { openWithSystem } from './opener.js'

// window.open as browsers answer it: null with the "noopener" feature even when the tab opened,
// null when a pop-up blocker refused it, else the new window.
function browserOpen({ blocked = false } = {}) {
  const opened = []
  vi.spyOn(window, 'open').mockImplementation((url, target, features = '') => {
    if (blocked) return null
    const w = { opener: window, url, target }
    opened.push(w)
    return /noopener/.test(features) ? null : w
  })
  return opened
}

afterEach(() => vi.restoreAllMocks())

describe('openWithSystem under the bridge', () => {
  it('opens the address in a new tab cut from this page and reports success', async () => {
    const opened = browserOpen()
    await expect(openWithSystem('https://example.com/register')).resolves.toBeUndefined()
    expect(opened).toHaveLength(1)
    expect(opened[0]).toMatchObject({ url: 'https://example.com/register', target: '_blank', opener: null })
  })

  it('reports a tab the browser blocked', async () => {
    browserOpen({ blocked: true })
    await expect(openWithSystem('https://example.com/register')).rejects.toThrow('浏览器阻止了新窗口')
  })
})
