// The page's only way to the shell. Under the desktop window the WebKit script message handler
// "corvalen" carries requests and the shell answers through window.__corvalenReply (a long text
// value after its parts through window.__corvalenReplyPart); under the
// loopback bridge of `corvalen --serve` requests are POST /ipc/{command} with the bridge token.

const TOKEN_KEY = '__corvalen_bridge_token__'

function takeBridgeToken() {
  const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(window.location.hash)
  if (m) {
    sessionStorage.setItem(TOKEN_KEY, m[1])
    const rest = window.location.hash.replace(/(^#|&)token=[0-9a-fA-F]+/, '$1').replace(/^#&/, '#')
    history.replaceState(null, '', window.location.pathname + window.location.search + (rest === '#' ? '' : rest))
  }
  return sessionStorage.getItem(TOKEN_KEY)
}

const bridgeToken = takeBridgeToken()

export function isDesktopChannel() {
  return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvalen)
}

export function isInShell() {
  return isDesktopChannel() || !!bridgeToken
}

let nextId = 1
const pending = new Map()
const replyParts = new Map()
const listeners = new Map()

if (typeof window !== 'undefined') {
  window.__corvalenReply = (id, ok, value) => {
    const p = pending.get(id)
    if (!p) return
    pending.delete(id)
    ok ? p.resolve(value) : p.reject(value)
  }
  // A long text value comes in parts before its reply, whose value the window joins from them.
  window.__corvalenReplyPart = (id, piece) => {
    if (!pending.has(id)) return
    if (!replyParts.has(id)) replyParts.set(id, [])
    replyParts.get(id).push(piece)
  }
  window.__corvalenTakeReplyParts = (id) => {
    const parts = replyParts.get(id) || []
    replyParts.delete(id)
    return parts.join('')
  }
  window.__corvalenEvent = (event, payload) => {
    for (const cb of listeners.get(event) || []) cb({ event, payload })
  }
}

// Calls an application command; resolves with its JSON result, rejects with its rejection value
// (a message text or an {error, message} object).
export async function invoke(command, args = {}) {
  if (isDesktopChannel()) {
    const id = nextId++
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject })
      window.webkit.messageHandlers.corvalen.postMessage(JSON.stringify({ id, command, args }))
    })
  }
  if (!bridgeToken) throw 'Corvalen shell is not available'
  const res = await fetch(`/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${bridgeToken}` },
    body: JSON.stringify(args ?? {}),
  })
  const text = await res.text()
  let value
  try {
    value = JSON.parse(text)
  } catch {
    value = text
  }
  if (res.ok) return value
  throw value
}

// A request to the loopback bridge itself with its token (only under the bridge).
export async function bridgeFetch(path, init = {}) {
  if (!bridgeToken) throw 'Corvalen shell is not available'
  return fetch(path, { ...init, headers: { ...(init.headers || {}), Authorization: `Bearer ${bridgeToken}` } })
}

let eventSource = null

// Listens to a core event; returns a function that stops listening.
export async function listen(event, callback) {
  if (!listeners.has(event)) listeners.set(event, new Set())
  listeners.get(event).add(callback)
  if (!isDesktopChannel() && bridgeToken && !eventSource) {
    eventSource = new EventSource(`/events?token=${bridgeToken}`)
  }
  if (eventSource) {
    const handler = (e) => {
      let payload = null
      try {
        payload = JSON.parse(e.data)
      } catch {
        payload = e.data
      }
      callback({ event, payload })
    }
    eventSource.addEventListener(event, handler)
    return () => {
      eventSource.removeEventListener(event, handler)
      listeners.get(event)?.delete(callback)
    }
  }
  return () => listeners.get(event)?.delete(callback)
}
