// What the window's close button does: ask (minimise to the tray or quit) unless the user chose
// once for all, then hide the window with a one-time tray notice, or destroy it.
import { ref } from 'vue'
import { appWindow } from '../shell/window.js'
import { notifyIfPermitted } from '../shell/notification.js'
import { useSettingsStore } from '../stores/settings.js'

const dialogVisible = ref(false)

async function trayNotice(settingsStore) {
  if (settingsStore.hasShownTrayNotification) return
  settingsStore.hasShownTrayNotification = true
  await notifyIfPermitted({ title: 'Corvalen', body: '已最小化到系统托盘，保持后台运行接单中...' })
}

async function minimizeToTray(settingsStore) {
  try {
    await appWindow.hide()
  } catch {
    // a window that cannot hide stays as it is
  }
  await trayNotice(settingsStore)
}

async function quit() {
  try {
    await appWindow.destroy()
  } catch {
    // nothing more to do
  }
}

export function useCloseHandling() {
  const settingsStore = useSettingsStore()

  async function onCloseRequested() {
    const s = settingsStore.settings
    if (s.closeDialogDismissed) {
      if (s.minimizeToTray) await minimizeToTray(settingsStore)
      else await quit()
      return
    }
    dialogVisible.value = true
  }

  async function choose(choice, remember) {
    dialogVisible.value = false
    if (remember) {
      settingsStore
        .saveSettings({ minimizeToTray: choice === 'minimize', closeDialogDismissed: true })
        .catch((e) => console.warn('[App] 保存关闭方式失败:', e))
    }
    if (choice === 'minimize') await minimizeToTray(settingsStore)
    else await quit()
  }

  return {
    dialogVisible,
    register: () => appWindow.onCloseRequested(onCloseRequested),
    onMinimize: (remember) => choose('minimize', remember),
    onQuit: (remember) => choose('quit', remember),
  }
}
