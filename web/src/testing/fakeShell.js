// The shell as unit tests of pages see it: inside the shell, with the commands a test puts into
// `core` (name → function of the arguments) and every call recorded in `calls`. Used as
//   vi.mock('…/shell/index.js', () => import('…/testing/fakeShell.js'))
import { vi } from 'vitest'

export const core = {}
export const calls = []

export const isInShell = () => true
// The desktop window (native dialogs) unless a test sets `channel.desktop` false for the browser
// under the loopback bridge.
export const channel = { desktop: true }
export const isDesktopChannel = () => channel.desktop
export const listen = vi.fn()
export const invoke = vi.fn(async (name, args) => {
  calls.push({ name, args })
  if (!(name in core)) throw `Command ${name} not found`
  return core[name](args)
})

// Requests to the bridge itself (the streamed upload): answered by `core.bridgeFetch(path, init)`.
export const bridgeFetch = vi.fn(async (path, init = {}) => {
  calls.push({ name: 'bridgeFetch', args: { path, method: init.method, size: init.body?.size } })
  if (!core.bridgeFetch) throw new TypeError('Failed to fetch')
  return core.bridgeFetch(path, init)
})

export function resetFakeShell() {
  channel.desktop = true
  calls.length = 0
  for (const k of Object.keys(core)) delete core[k]
}
