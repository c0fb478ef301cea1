// The user's window preferences: history shortcuts, tray behaviour, the close reminder, telemetry
// consent, start at login and the client poster's two texts. Loaded once per window from the
// account's settings record; every change is written back 100 ms after the last one.
//
// The poster texts are the agency's, which only an administrator may change: they never travel
// with a preference save, so that a staff account's save cannot fail on them. An administrator's
// changes of them are saved apart.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { isInShell } from '../shell/invoke.js'
import * as autostart from '../shell/autostart.js'
import { useAuthStore } from './auth.js'
import * as commands from '../core/commands.js'

export const SETTINGS_DEFAULTS = Object.freeze({
  shortcutBack: 'Alt+ArrowLeft',
  shortcutForward: 'Alt+ArrowRight',
  minimizeToTray: true,
  closeDialogDismissed: false,
  allowTelemetry: false,
  telemetryOnboardingCompleted: false,
  allowUsageStats: false,
})
const PREFERENCE_KEYS = Object.keys(SETTINGS_DEFAULTS)
const POSTER_KEYS = ['posterBrandName', 'posterQrUrl']
export const SAVE_DELAY_MS = 100

export const useSettingsStore = defineStore('settings', () => {
  const values = {}
  for (const key of PREFERENCE_KEYS) values[key] = ref(SETTINGS_DEFAULTS[key])
  const posterBrandName = ref('')
  const posterQrUrl = ref('')
  const autoStart = ref(false)
  const hasShownTrayNotification = ref(false)
  const loaded = ref(false)

  let initRun = null
  let timer = null
  let posterDirty = false
  let waiting = []

  function preferences() {
    const out = {}
    for (const key of PREFERENCE_KEYS) out[key] = values[key].value
    return out
  }

  async function persist() {
    timer = null
    const settled = waiting
    waiting = []
    if (!isInShell()) {
      settled.forEach((w) => w(false))
      return
    }
    try {
      await commands.saveSettings({ settings: preferences() })
      if (posterDirty && useAuthStore().isAdmin) {
        posterDirty = false
        await commands.saveSettings({
          settings: { posterBrandName: posterBrandName.value, posterQrUrl: posterQrUrl.value },
        })
      }
      settled.forEach((w) => w(true))
    } catch (e) {
      console.error('[Settings] Failed to save settings:', e)
      console.error('保存设置到数据库失败:', e)
      settled.forEach((w) => w(false))
    }
  }

  // Restarts the save timer; resolves once the save that includes this change has run: true when
  // it was stored, false when it failed (the values stay in the store) or there is no shell.
  function schedulePersist() {
    if (timer) clearTimeout(timer)
    timer = setTimeout(persist, SAVE_DELAY_MS)
    return new Promise((resolve) => waiting.push(resolve))
  }

  function set(key, value) {
    values[key].value = value
    return schedulePersist()
  }

  async function load() {
    if (!isInShell()) return
    const [enabled, stored] = await Promise.all([
      autostart.isEnabled().catch((e) => {
        console.warn('读取开机自动运行状态失败:', e)
        return false
      }),
      commands.getSettings(),
    ])
    for (const key of PREFERENCE_KEYS) {
      if (stored && stored[key] !== undefined && stored[key] !== null) values[key].value = stored[key]
    }
    if (stored && typeof stored.posterBrandName === 'string') posterBrandName.value = stored.posterBrandName
    if (stored && typeof stored.posterQrUrl === 'string') posterQrUrl.value = stored.posterQrUrl
    autoStart.value = !!enabled
    loaded.value = true
  }

  // Once per window: later calls share the first run.
  function initSettings() {
    if (!initRun) {
      initRun = load().catch((e) => {
        console.error('加载设置失败:', e)
        initRun = null
      })
    }
    return initRun
  }

  async function setAutoStart(enabled) {
    try {
      if (enabled) await autostart.enable()
      else await autostart.disable()
      autoStart.value = enabled
    } catch (e) {
      console.error('设置开机自动运行失败:', e)
      throw e
    }
  }

  async function setAllowTelemetryAndWait(value) {
    values.allowTelemetry.value = value
    await commands.saveTelemetryPreference({ value })
  }

  async function saveTelemetryOnboarding(allowTelemetry, allowUsageStats) {
    values.allowTelemetry.value = allowTelemetry
    values.allowUsageStats.value = allowUsageStats
    values.telemetryOnboardingCompleted.value = true
    await commands.saveTelemetryOnboarding({ allowTelemetry, allowUsageStats })
  }

  function setPoster(target, value) {
    target.value = String(value ?? '')
    posterDirty = true
    return schedulePersist()
  }

  // The values as one object, for readers that take them together.
  const settings = computed(() => ({ ...preferences(), posterBrandName: posterBrandName.value, posterQrUrl: posterQrUrl.value }))

  // Sets several preferences at once (unknown keys are ignored) and saves them.
  function saveSettings(changes) {
    for (const [key, value] of Object.entries(changes || {})) if (key in values) values[key].value = value
    return schedulePersist()
  }

  return {
    ...values,
    posterBrandName,
    posterQrUrl,
    autoStart,
    hasShownTrayNotification,
    loaded,
    settings,
    initSettings,
    loadSettings: initSettings,
    saveSettings,
    schedulePersist,
    setShortcutBack: (v) => set('shortcutBack', v),
    setShortcutForward: (v) => set('shortcutForward', v),
    resetShortcutBack: () => set('shortcutBack', SETTINGS_DEFAULTS.shortcutBack),
    resetShortcutForward: () => set('shortcutForward', SETTINGS_DEFAULTS.shortcutForward),
    setMinimizeToTray: (v) => set('minimizeToTray', !!v),
    setCloseDialogDismissed: (v) => set('closeDialogDismissed', !!v),
    resetCloseDialog: () => set('closeDialogDismissed', false),
    setAllowTelemetry: (v) => set('allowTelemetry', !!v),
    setAllowUsageStats: (v) => set('allowUsageStats', !!v),
    setPosterBrandName: (v) => setPoster(posterBrandName, v),
    setPosterQrUrl: (v) => setPoster(posterQrUrl, v),
    setAllowTelemetryAndWait,
    saveTelemetryOnboarding,
    setAutoStart,
    markTrayNotificationShown: () => (hasShownTrayNotification.value = true),
  }
})
