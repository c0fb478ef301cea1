// Native notifications: the permission and posting. Under the desktop window the shell posts them
// (libnotify); under the loopback bridge the browser's Notification service does.
import { invoke, isDesktopChannel } from './index.js'

export async function isPermissionGranted() {
  if (isDesktopChannel()) return !!(await invoke('notification|is_permission_granted'))
  return typeof Notification !== 'undefined' && Notification.permission === 'granted'
}

// Resolves with "granted", "denied" or "default".
export async function requestPermission() {
  if (isDesktopChannel()) return await invoke('notification|request_permission')
  if (typeof Notification === 'undefined') return 'denied'
  return await Notification.requestPermission()
}

export async function sendNotification({ title, body }) {
  if (isDesktopChannel()) return await invoke('notification|notify', { title, body })
  if (typeof Notification !== 'undefined' && Notification.permission === 'granted') new Notification(title, { body })
}

// Posts a notification when permitted, asking for the permission first when needed; every failure
// is swallowed (a notification is a courtesy).
export async function notifyIfPermitted({ title, body }) {
  try {
    let granted = await isPermissionGranted()
    if (!granted) granted = (await requestPermission()) === 'granted'
    if (granted) await sendNotification({ title, body })
  } catch {
    // nothing to tell the user
  }
}
