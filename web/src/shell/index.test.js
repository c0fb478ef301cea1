// The page's shell module against the two channels it speaks: the loopback bridge (fetch with the
// token from the address) and the desktop window's script message handler.
import { afterEach, describe, expect, it, vi } from 'vitest'

const TOKEN_KEY = '__corvalen_bridge_token__'

// A page as the module sees it: address, session storage, history and (in the window) the handler.
function installPage({ hash = '', stored = null, webkit = undefined } = {}) {
  const storage = new Map(stored ? [[TOKEN_KEY, stored]] : [])
  const location = { hash, pathname: '/members/7', search: '?tab=1' }
  globalThis.window = { location, webkit }
  globalThis.sessionStorage = {
    getItem: (k) => (storage.has(k) ? storage.get(k) : null),
    setItem: (k, v) => storage.set(k, String(v)),
    removeItem: (k) => storage.delete(k),
  }
  globalThis.history = {
    replaceState: (_state, _title, url) => {
      const i = url.indexOf('#')
      location.hash = i < 0 ? '' : url.slice(i)
    },
  }
  return { storage, location }
}

async function loadShell() {
  vi.resetModules()
  return import('./index.js')
}

function answer(status, body) {
  const calls = []
  vi.stubGlobal('fetch', async (url, init) => {
    calls.push({ url, init })
    return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status })
  })
  return calls
}

afterEach(() => {
  vi.unstubAllGlobals()
  delete globalThis.window
  delete globalThis.sessionStorage
  delete globalThis.history
})

describe('token', () => {
  it('is taken from the address, kept in session storage and removed from the hash', async () => {
    const { storage, location } = installPage({ hash: '#token=00ff&lang=zh' })
    const shell = await loadShell()
    expect(storage.get(TOKEN_KEY)).toBe('00ff')
    expect(location.hash).toBe('#lang=zh')
    expect(shell.isInShell()).toBe(true)
  })

  it('survives a reload through session storage', async () => {
    const { location } = installPage({ hash: '', stored: 'abc123' })
    const shell = await loadShell()
    expect(location.hash).toBe('')
    const calls = answer(200, { ok: 1 })
    await shell.invoke('get_settings')
    expect(calls[0].init.headers.Authorization).toBe('Bearer abc123')
  })

  it('without token or window there is no shell', async () => {
    installPage()
    const shell = await loadShell()
    expect(shell.isInShell()).toBe(false)
    await expect(shell.invoke('get_settings')).rejects.toBe('Corvalen shell is not available')
  })
})

describe('invoke over the bridge', () => {
  it('posts the arguments to /ipc/{command} and resolves with the result', async () => {
    installPage({ hash: '#token=beef' })
    const shell = await loadShell()
    const calls = answer(200, { id: 42, name: '张三' })
    await expect(shell.invoke('get_member_by_id', { memberId: 42 })).resolves.toEqual({ id: 42, name: '张三' })
    expect(calls[0].url).toBe('/ipc/get_member_by_id')
    expect(calls[0].init.method).toBe('POST')
    expect(JSON.parse(calls[0].init.body)).toEqual({ memberId: 42 })
  })

  it.each([
    ['a message text', 400, 'Command get_device_id not found', 'Command get_device_id not found'],
    ['an AppError object', 400, { error: 'CONFIG_ERROR', message: '配置错误: 数据库未初始化，请先登录' },
      { error: 'CONFIG_ERROR', message: '配置错误: 数据库未初始化，请先登录' }],
    ['a body that is not JSON', 502, 'Bad Gateway', 'Bad Gateway'],
  ])('rejects with %s', async (_name, status, body, expected) => {
    installPage({ hash: '#token=beef' })
    const shell = await loadShell()
    answer(status, body)
    const outcome = shell.invoke('get_device_id')
    await expect(outcome).rejects.toEqual(expected)
  })
})

describe('invoke in the desktop window', () => {
  function desktop() {
    const posted = []
    installPage({ webkit: { messageHandlers: { corvalen: { postMessage: (m) => posted.push(JSON.parse(m)) } } } })
    return posted
  }

  it('matches each reply to its request by id, resolving or rejecting', async () => {
    const posted = desktop()
    const shell = await loadShell()
    const first = shell.invoke('get_settings')
    const second = shell.invoke('get_member_by_id', { memberId: 1 })
    expect(posted.map((m) => m.command)).toEqual(['get_settings', 'get_member_by_id'])
    expect(posted[1].args).toEqual({ memberId: 1 })
    expect(posted[0].id).not.toBe(posted[1].id)

    window.__corvalenReply(posted[1].id, false, { error: 'DATABASE_ERROR', message: '数据库错误: x' })
    window.__corvalenReply(posted[0].id, true, { theme: 'light' })
    await expect(first).resolves.toEqual({ theme: 'light' })
    await expect(second).rejects.toEqual({ error: 'DATABASE_ERROR', message: '数据库错误: x' })
    window.__corvalenReply(posted[0].id, true, 'late duplicate')  // an unknown id is ignored
  })

  it('joins a long text value from the parts that came before its reply', async () => {
    const posted = desktop()
    const shell = await loadShell()
    const first = shell.invoke('fs|read_file', { path: '/a' })
    const second = shell.invoke('fs|read_file', { path: '/b' })
    const [a, b] = posted.map((m) => m.id)
    window.__corvalenReplyPart(a, 'QUJD')
    window.__corvalenReplyPart(b, 'eHl6')
    window.__corvalenReplyPart(a, 'REVG')
    window.__corvalenReplyPart(4711, 'bm9vbmU=')  // no such request: dropped
    window.__corvalenReply(a, true, window.__corvalenTakeReplyParts(a))
    window.__corvalenReply(b, false, window.__corvalenTakeReplyParts(b))
    await expect(first).resolves.toBe('QUJDREVG')
    await expect(second).rejects.toBe('eHl6')
    expect(window.__corvalenTakeReplyParts(4711)).toBe('')
  })

  it('delivers events to listeners until they stop listening', async () => {
    desktop()
    const shell = await loadShell()
    const seen = []
    const stop = await shell.listen('sync-events-applied', (e) => seen.push(e))
    window.__corvalenEvent('sync-events-applied', { count: 2 })
    window.__corvalenEvent('other-event', {})
    stop()
    window.__corvalenEvent('sync-events-applied', { count: 3 })
    expect(seen).toEqual([{ event: 'sync-events-applied', payload: { count: 2 } }])
  })
})
