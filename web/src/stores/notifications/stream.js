// The notification stream of the cloud: one server-sent event stream per window with the token
// and the device id, reconnected after an error with a fresh token, given up for the poll after
// three errors in a row and taken up again once a poll succeeds. Its events go to the bell list,
// the QR, version and identity listeners, the quota delivery and the session's forced logout.
import { API_BASE } from '../../api/base.js'
import { getDeviceIdCached } from '../../core/device.js'
import { notifyIfPermitted } from '../../shell/notification.js'
import { quotaDelivery } from '../../services/quotaDelivery.js'

const RECONNECT_MS = 3000
const MAX_STREAM_ERRORS = 3
const KICK_REASONS = ['new_login', 'session_expired', 'admin_kick']

function parseEvent(e) {
  try {
    return JSON.parse(e.data)
  } catch (err) {
    console.warn('[notificationStore] 无法解析推送事件:', e.type, err)
    return undefined
  }
}

// `session()` is the session store; `currentUser()` the user the stream is for (none once
// stopped); `onNotification(data)` takes a pushed notification; `listeners` the sets of the
// listened kinds by event name; `onDegraded()` runs when the stream gives up for the poll.
export function useNotificationStream({ session, currentUser, onNotification, listeners, onDegraded }) {
  let stream = null
  let reconnectTimer = null
  let streamErrors = 0
  let givenToken = null

  function close() {
    if (stream) {
      stream.close()
      stream = null
    }
    if (reconnectTimer) {
      clearTimeout(reconnectTimer)
      reconnectTimer = null
    }
  }

  const refreshToken = () =>
    session()
      .refreshToken()
      .catch((e) => console.warn('[notificationStore] 令牌刷新失败，用现有令牌重连:', e))

  function failed(es) {
    if (stream !== es) return
    console.warn('[notificationStore] SSE connection error, readyState:', es.readyState)
    streamErrors += 1
    quotaDelivery.onDisconnect()
    close()
    if (streamErrors >= MAX_STREAM_ERRORS) {
      console.warn('[notificationStore] SSE failed too many times, degrading to polling-only')
      onDegraded()
      return
    }
    reconnectTimer = setTimeout(async () => {
      if (!currentUser()) return
      await refreshToken()
      givenToken = null
      connect()
    }, RECONNECT_MS)
  }

  function route(es) {
    es.addEventListener('notification', (e) => {
      const d = parseEvent(e)
      if (!d) return
      onNotification(d)
      notifyIfPermitted({ title: d.title, body: d.content })
    })
    for (const kind of Object.keys(listeners)) {
      es.addEventListener(kind, (e) => {
        const d = parseEvent(e)
        if (d !== undefined) for (const cb of listeners[kind]) cb(d)
      })
    }
    es.addEventListener('matchmaker_registered', (e) => {
      const d = parseEvent(e)
      const id = Number(d?.matcherDbId)
      if (!Number.isInteger(id) || id <= 0) return
      Promise.resolve()
        .then(() => quotaDelivery.deliver(id))
        .catch((err) => console.warn('[notificationStore] matchmaker_registered 投递失败:', err))
    })
    es.addEventListener('kick', (e) => {
      const d = parseEvent(e) || {}
      const reason = KICK_REASONS.includes(d.reason) ? d.reason : 'unknown'
      console.warn('[notificationStore] Received kick event:', d)
      close()
      session().forceLogout(reason)
    })
    es.addEventListener('shutdown', (e) => {
      const d = parseEvent(e) || {}
      if (d.reason === 'server_full') console.warn('[notificationStore] SSE shutdown: server at capacity, backing off')
      else if (d.reason === 'replaced') console.warn('[notificationStore] SSE shutdown: connection replaced by newer tab')
      else return
      close()
    })
  }

  async function connect(tokenArg) {
    close()
    if (tokenArg) givenToken = tokenArg
    const token = givenToken || session().token
    if (!token) {
      console.warn('[notificationStore] No JWT available for SSE')
      return
    }
    let deviceId = null
    try {
      deviceId = await getDeviceIdCached()
    } catch {
      console.warn('[notificationStore] 取不到 device_id：SSE 将不带同机豁免')
    }
    const query = new URLSearchParams({ token })
    if (deviceId) query.set('deviceId', deviceId)
    const es = new EventSource(`${API_BASE}/api/v1/notifications/sse?${query}`)
    stream = es
    es.onopen = () => {
      streamErrors = 0
      quotaDelivery.onReconnect()
    }
    es.onerror = () => failed(es)
    route(es)
  }

  // After a good poll: a stream given up for the poll connects again. Whether it did.
  function recoverAfterPoll() {
    if (streamErrors < MAX_STREAM_ERRORS) return false
    streamErrors = 0
    refreshToken()
    connect()
    return true
  }

  function stop() {
    givenToken = null
    close()
  }

  return { connect, close, stop, recoverAfterPoll, isOpen: () => !!stream }
}

// A QR code's own stream, beside the main one: its "qr_scan" events go to `cb` until the returned
// close is called; the stream closes on its first error (also its end), so it never reconnects.
export function openSceneStream(scene, cb) {
  let es
  try {
    es = new EventSource(`${API_BASE}/api/v1/notifications/sse/scene/${encodeURIComponent(scene)}`)
  } catch (e) {
    console.warn('[notificationStore] Failed to open scene SSE:', e)
    return () => {}
  }
  es.addEventListener('qr_scan', (e) => {
    const d = parseEvent(e)
    if (d !== undefined) cb(d)
  })
  es.onerror = () => es.close()
  return () => es.close()
}
