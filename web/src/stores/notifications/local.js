// The notifications the core writes on this device (a colleague's change to the user's clients):
// read from the account database, all unread until marked, and gone from the list once marked.
import { ref } from 'vue'
import { isInShell } from '../../shell/invoke.js'
import * as commands from '../../core/commands.js'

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

// `session()` is the session store (read when needed: its database may not be open yet).
export function useLocalNotifications(session) {
  const localNotifications = ref([])

  async function fetchLocalNotifications() {
    const auth = session()
    if (!isInShell() || !auth.dbReady || !(auth.matcherDbId > 0)) return
    try {
      const rows = await commands.getUnreadNotifications()
      localNotifications.value = (rows ?? []).map(mapLocalNotification)
    } catch (e) {
      console.warn('[notificationStore] Failed to fetch local notifications:', e)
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

  // Every listed one that the core can take back.
  const markAllLocalAsRead = () =>
    Promise.all(localNotifications.value.filter((n) => localRowId(n.id) !== null).map((n) => markLocalAsRead(n.id)))

  return { localNotifications, fetchLocalNotifications, markLocalAsRead, markAllLocalAsRead }
}
