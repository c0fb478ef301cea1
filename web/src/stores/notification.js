// The bell list: cloud notifications (polled and pushed through the notification stream) and the
// local ones the core writes. The same stream carries QR-scan, version, identity, kick and
// shutdown events for the rest of the page.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { apiClient } from '../api/client.js'
import { API_BASE } from '../api/base.js'
import { isInShell } from '../shell/invoke.js'
import { getDeviceIdCached } from '../core/device.js'
import { useAuthStore } from './auth.js'
import { notifyIfPermitted } from '../shell/notification.js'
import { quotaDelivery } from '../services/quotaDelivery.js'
import * as commands from '../core/commands.js'

const PAGE_SIZE = 50
const POLL_MS = 60000
const DEGRADED_POLL_MS = 30000
const RECONNECT_MS = 3000
const MAX_STREAM_ERRORS = 3
const KICK_REASONS = ['new_login', 'session_expired', 'admin_kick']

// A local row {id, content, createdAt} as a display notification.
export function mapLocalNotification(row) {
  const content = String(row.content ?? '')
  const m = /^【([^】]*)】\s*([\s\S]*)$/.exec(content)
  return {
    id: `local:${row.id}`,
    target_user_id: '',
    title: m ? m[1] : '客户动态',
    content: m ? m[2] : content,
    is_read: false,
    read_at: null,
    metadata: null,
    created: row.createdAt,
    updated: row.createdAt,
    source: 'local',
  }
}

// The core's row id of a display id, or null unless it is a whole number above 0.
export function localRowId(displayId) {
  const rest = String(displayId).replace(/^local:/, '')
  return /^\d+$/.test(rest) && Number(rest) > 0 ? Number(rest) : null
}

const timeOf = (t) => {
  const n = new Date(t).getTime()
  return Number.isNaN(n) ? 0 : n
}

export const useNotificationStore = defineStore('notification', () => {
  const notifications = ref([])
  const localNotifications = ref([])
  const loading = ref(false)

  let userId = null
  let stream = null
  let reconnectTimer = null
  let streamErrors = 0
  let pollTimer = null
  let pollPeriod = POLL_MS
  const listeners = { qr_scan: new Set(), version: new Set(), identity: new Set() }

  const unreadCount = computed(
    () => notifications.value.filter((n) => !n.read_at).length + localNotifications.value.length,
  )
  const displayNotifications = computed(() =>
    [...localNotifications.value, ...notifications.value.map((n) => ({ ...n, source: 'cloud' }))].sort(
      (a, b) => timeOf(b.created) - timeOf(a.created),
    ),
  )

  async function fetchNotifications(forUser, unreadOnly = false) {
    loading.value = true
    try {
      const params = { user_id: forUser, page: 1, per_page: PAGE_SIZE }
      if (unreadOnly) params.unread = 'true'
      const reply = await apiClient.get('/api/v1/notifications', params)
      notifications.value = reply?.items ?? []
      if (streamErrors >= MAX_STREAM_ERRORS) {
        streamErrors = 0
        useAuthStore().refreshToken().catch((e) => console.warn('[notificationStore] 令牌刷新失败，用现有令牌重连:', e))
        connect()
        if (pollTimer) startPolling(POLL_MS)
      }
    } catch (e) {
      console.warn('[notificationStore] Failed to fetch notifications:', e)
    } finally {
      loading.value = false
    }
  }

  async function fetchLocalNotifications() {
    const auth = useAuthStore()
    if (!isInShell() || !auth.dbReady || !(auth.matcherDbId > 0)) return
    try {
      const rows = await commands.getUnreadNotifications()
      localNotifications.value = (rows ?? []).map(mapLocalNotification)
    } catch (e) {
      console.warn('[notificationStore] Failed to fetch local notifications:', e)
    }
  }

  async function markAsRead(id, forUser) {
    try {
      await apiClient.patch(`/api/v1/notifications/${encodeURIComponent(id)}/read`, { user_id: forUser })
      const n = notifications.value.find((x) => x.id === id)
      if (n) n.read_at = new Date().toISOString()
    } catch (e) {
      console.warn('[notificationStore] Failed to mark as read:', e)
      throw e
    }
  }

  async function markLocalAsRead(displayId) {
    const rowId = localRowId(displayId)
    if (rowId === null) return
    try {
      await commands.markNotificationRead({ notificationId: rowId })
      localNotifications.value = localNotifications.value.filter((n) => n.id !== displayId)
    } catch (e) {
      console.warn('[notificationStore] Failed to mark local notification as read:', e)
      throw e
    }
  }

  async function markAllAsRead(forUser) {
    const cloud = Promise.all(notifications.value.filter((n) => !n.read_at).map((n) => markAsRead(n.id, forUser)))
    const local = Promise.all(
      localNotifications.value.filter((n) => localRowId(n.id) !== null).map((n) => markLocalAsRead(n.id)),
    )
    const results = await Promise.allSettled([cloud, local])
    const failed = results.find((r) => r.status === 'rejected')
    if (failed) {
      console.warn('[notificationStore] Failed to mark all as read:', failed.reason)
      throw failed.reason
    }
  }

  function addNotification(n) {
    if (!notifications.value.some((x) => x.id === n.id)) notifications.value.unshift(n)
  }

  function closeStream() {
    if (stream) {
      stream.close()
      stream = null
    }
    if (reconnectTimer) {
      clearTimeout(reconnectTimer)
      reconnectTimer = null
    }
  }

  function startPolling(period) {
    if (pollTimer) clearInterval(pollTimer)
    pollPeriod = period
    pollTimer = setInterval(() => userId && fetchNotifications(userId), pollPeriod)
  }

  function parse(e) {
    try {
      return JSON.parse(e.data)
    } catch (err) {
      console.warn('[notificationStore] 无法解析推送事件:', e.type, err)
      return undefined
    }
  }

  let givenToken = null

  async function connect(tokenArg) {
    closeStream()
    if (tokenArg) givenToken = tokenArg
    const token = givenToken || useAuthStore().token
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
    es.onerror = () => {
      if (stream !== es) return
      console.warn('[notificationStore] SSE connection error, readyState:', es.readyState)
      streamErrors += 1
      quotaDelivery.onDisconnect()
      closeStream()
      if (streamErrors >= MAX_STREAM_ERRORS) {
        console.warn('[notificationStore] SSE failed too many times, degrading to polling-only')
        if (pollTimer) startPolling(DEGRADED_POLL_MS)
        return
      }
      reconnectTimer = setTimeout(async () => {
        if (!userId) return
        await useAuthStore().refreshToken().catch((e) => console.warn('[notificationStore] 令牌刷新失败，用现有令牌重连:', e))
        givenToken = null
        connect()
      }, RECONNECT_MS)
    }
    es.addEventListener('notification', (e) => {
      const d = parse(e)
      if (!d) return
      const now = new Date().toISOString()
      addNotification({
        id: d.id,
        target_user_id: userId,
        title: d.title,
        content: d.content,
        is_read: false,
        read_at: null,
        metadata: d.metadata ?? null,
        created: now,
        updated: now,
      })
      notifyIfPermitted({ title: d.title, body: d.content })
    })
    for (const kind of Object.keys(listeners)) {
      es.addEventListener(kind, (e) => {
        const d = parse(e)
        if (d !== undefined) for (const cb of listeners[kind]) cb(d)
      })
    }
    es.addEventListener('matchmaker_registered', (e) => {
      const d = parse(e)
      const id = Number(d?.matcherDbId)
      if (!Number.isInteger(id) || id <= 0) return
      Promise.resolve()
        .then(() => quotaDelivery.deliver(id))
        .catch((err) => console.warn('[notificationStore] matchmaker_registered 投递失败:', err))
    })
    es.addEventListener('kick', (e) => {
      const d = parse(e) || {}
      const reason = KICK_REASONS.includes(d.reason) ? d.reason : 'unknown'
      console.warn('[notificationStore] Received kick event:', d)
      closeStream()
      useAuthStore().forceLogout(reason)
    })
    es.addEventListener('shutdown', (e) => {
      const d = parse(e) || {}
      if (d.reason === 'server_full') console.warn('[notificationStore] SSE shutdown: server at capacity, backing off')
      else if (d.reason === 'replaced') console.warn('[notificationStore] SSE shutdown: connection replaced by newer tab')
      else return
      closeStream()
    })
  }

  function startNotifications(forUser, token) {
    if (forUser === userId && (stream || pollTimer)) {
      if (token || stream) connect(token)
      return
    }
    userId = forUser
    fetchNotifications(forUser)
    fetchLocalNotifications()
    connect(token)
    startPolling(POLL_MS)
  }

  function stopNotifications() {
    userId = null
    givenToken = null
    localNotifications.value = []
    closeStream()
    if (pollTimer) clearInterval(pollTimer)
    pollTimer = null
    for (const set of Object.values(listeners)) set.clear()
  }

  // A QR code's own stream, beside the main one: its "qr_scan" events go to `cb` until the returned
  // close is called; the stream closes on its first error (also its end), so it never reconnects.
  function onSceneQrScanEvent(scene, cb) {
    let es
    try {
      es = new EventSource(`${API_BASE}/api/v1/notifications/sse/scene/${encodeURIComponent(scene)}`)
    } catch (e) {
      console.warn('[notificationStore] Failed to open scene SSE:', e)
      return () => {}
    }
    es.addEventListener('qr_scan', (e) => {
      const d = parse(e)
      if (d !== undefined) cb(d)
    })
    es.onerror = () => es.close()
    return () => es.close()
  }

  const subscribe = (kind) => (cb) => {
    listeners[kind].add(cb)
    return () => listeners[kind].delete(cb)
  }

  return {
    notifications, localNotifications, loading, unreadCount, displayNotifications,
    startNotifications, stopNotifications, fetchNotifications, fetchLocalNotifications,
    markAsRead, markLocalAsRead, markAllAsRead, addNotification,
    onQrScanEvent: subscribe('qr_scan'),
    onVersionEvent: subscribe('version'),
    onIdentityEvent: subscribe('identity'),
    onSceneQrScanEvent,
  }
})
