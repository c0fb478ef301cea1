// The bell list: cloud notifications (polled and pushed through the notification stream) and the
// local ones the core writes. The same stream carries QR-scan, version, identity, kick and
// shutdown events for the rest of the page. Its parts live in notifications/: the local ones
// (local) and the stream (stream); this store keeps the cloud list and its poll and joins them.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { apiClient } from '../api/client.js'
import { useAuthStore } from './auth.js'
import { useLocalNotifications } from './notifications/local.js'
import { openSceneStream, useNotificationStream } from './notifications/stream.js'

export { localRowId, mapLocalNotification } from './notifications/local.js'

const PAGE_SIZE = 50
const POLL_MS = 60000
const DEGRADED_POLL_MS = 30000

const timeOf = (t) => {
  const n = new Date(t).getTime()
  return Number.isNaN(n) ? 0 : n
}

export const useNotificationStore = defineStore('notification', () => {
  const notifications = ref([])
  const loading = ref(false)

  let userId = null
  let pollTimer = null
  const listeners = { qr_scan: new Set(), version: new Set(), identity: new Set() }

  const local = useLocalNotifications(useAuthStore)
  const { localNotifications, fetchLocalNotifications, markLocalAsRead } = local
  const stream = useNotificationStream({
    session: useAuthStore,
    currentUser: () => userId,
    onNotification: (d) => {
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
    },
    listeners,
    onDegraded: () => {
      if (pollTimer) startPolling(DEGRADED_POLL_MS)
    },
  })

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
      if (stream.recoverAfterPoll() && pollTimer) startPolling(POLL_MS)
    } catch (e) {
      console.warn('[notificationStore] Failed to fetch notifications:', e)
    } finally {
      loading.value = false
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

  async function markAllAsRead(forUser) {
    const cloud = Promise.all(notifications.value.filter((n) => !n.read_at).map((n) => markAsRead(n.id, forUser)))
    const results = await Promise.allSettled([cloud, local.markAllLocalAsRead()])
    const failed = results.find((r) => r.status === 'rejected')
    if (failed) {
      console.warn('[notificationStore] Failed to mark all as read:', failed.reason)
      throw failed.reason
    }
  }

  function addNotification(n) {
    if (!notifications.value.some((x) => x.id === n.id)) notifications.value.unshift(n)
  }

  function startPolling(period) {
    if (pollTimer) clearInterval(pollTimer)
    pollTimer = setInterval(() => userId && fetchNotifications(userId), period)
  }

  function startNotifications(forUser, token) {
    if (forUser === userId && (stream.isOpen() || pollTimer)) {
      if (token || stream.isOpen()) stream.connect(token)
      return
    }
    userId = forUser
    fetchNotifications(forUser)
    fetchLocalNotifications()
    stream.connect(token)
    startPolling(POLL_MS)
  }

  function stopNotifications() {
    userId = null
    localNotifications.value = []
    stream.stop()
    if (pollTimer) clearInterval(pollTimer)
    pollTimer = null
    for (const set of Object.values(listeners)) set.clear()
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
    onSceneQrScanEvent: openSceneStream,
  }
})
