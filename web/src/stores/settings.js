// The account's settings as the frame uses them: the close preferences and the history shortcuts,
// read with get_settings and saved field by field with save_settings.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { safeInvoke } from '../utils/invoke.js'

const DEFAULTS = {
  minimizeToTray: true,
  closeDialogDismissed: false,
  shortcutBack: 'Alt+ArrowLeft',
  shortcutForward: 'Alt+ArrowRight',
  telemetryOnboardingCompleted: false,
}

export const useSettingsStore = defineStore('settings', () => {
  const settings = ref({ ...DEFAULTS })
  const loaded = ref(false)
  // Once per page load: whether the tray notice was shown.
  const hasShownTrayNotification = ref(false)

  async function loadSettings() {
    const stored = await safeInvoke('get_settings')
    settings.value = { ...DEFAULTS, ...(stored || {}) }
    loaded.value = true
    return settings.value
  }

  // The poster's brand line and QR address. The core's settings record has no place for them and
  // refuses them from anyone but an administrator, so they are kept for this window's life only.
  const posterBrandName = ref('')
  const posterQrUrl = ref('')
  const setPosterBrandName = (v) => (posterBrandName.value = String(v ?? ''))
  const setPosterQrUrl = (v) => (posterQrUrl.value = String(v ?? ''))

  async function saveSettings(changes) {
    settings.value = { ...settings.value, ...changes }
    await safeInvoke('save_settings', { settings: changes })
  }

  return {
    settings,
    loaded,
    hasShownTrayNotification,
    posterBrandName,
    posterQrUrl,
    loadSettings,
    saveSettings,
    setPosterBrandName,
    setPosterQrUrl,
  }
})
