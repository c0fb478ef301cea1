// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

// The core as far as the store uses it: calls are recorded, answers configurable.
const calls = []
const core = {}
const channel = { desktop: true }
vi.mock('../shell/index.js', () => ({
  isInShell: () => true,
  isDesktopChannel: () => channel.desktop,
  listen: vi.fn(),
  invoke: vi.fn(async (name, args) => {
    calls.push([name, args])
    if (!(name in core)) throw `Command ${name} not found`
    return core[name](args)
  }),
}))

const { useSettingsStore, SAVE_DELAY_MS } = await import('./settings.js')
const { useAuthStore } = await import('./auth.js')

const saves = () => calls.filter(([n]) => n === 'save_settings').map(([, a]) => a.settings)

function fresh(role = 'staff') {
  setActivePinia(createPinia())
  useAuthStore().userInfo = { id: 'u1', role, matcherDbId: 1 }
  return useSettingsStore()
}

beforeEach(() => {
  calls.length = 0
  channel.desktop = true
  for (const k of Object.keys(core)) delete core[k]
  core.save_settings = () => null
  core['autostart|is_enabled'] = () => false
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('settings store', () => {
  it('keeps the defaults for fields the record lacks and copies the ones it has', async () => {
    core.get_settings = () => ({ allowTelemetry: true, shortcutForward: 'Ctrl+K', posterBrandName: '缘来' })
    core['autostart|is_enabled'] = () => true
    const s = fresh()
    await Promise.all([s.initSettings(), s.initSettings()])
    expect(calls.filter(([n]) => n === 'get_settings')).toHaveLength(1)
    expect(s.minimizeToTray).toBe(true)
    expect(s.shortcutBack).toBe('Alt+ArrowLeft')
    expect(s.shortcutForward).toBe('Ctrl+K')
    expect(s.allowTelemetry).toBe(true)
    expect(s.posterBrandName).toBe('缘来')
    expect(s.autoStart).toBe(true)
  })

  it('asks nothing of start at login under the loopback bridge, which has no such entry', async () => {
    channel.desktop = false
    core.get_settings = () => ({})
    const s = fresh()
    await s.initSettings()
    expect(calls.map(([n]) => n)).toEqual(['get_settings'])
    expect(s.autoStart).toBe(false)
    await expect(s.setAutoStart(true)).rejects.toThrow('开机自动运行只在桌面窗口中可用')
    expect(s.autoStart).toBe(false)
  })

  it('saves three quick changes once, with the last values', async () => {
    const s = fresh()
    s.setShortcutBack('Alt+B')
    s.setMinimizeToTray(false)
    const done = s.setShortcutBack('Ctrl+Shift+B')
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS)
    expect(await done).toBe(true)
    expect(saves()).toEqual([
      {
        shortcutBack: 'Ctrl+Shift+B',
        shortcutForward: 'Alt+ArrowRight',
        minimizeToTray: false,
        closeDialogDismissed: false,
        allowTelemetry: false,
        telemetryOnboardingCompleted: false,
        allowUsageStats: false,
      },
    ])
  })

  it('never sends the poster texts with a staff save; an administrator saves them apart', async () => {
    const staff = fresh('staff')
    staff.setPosterBrandName('缘来')
    staff.setAllowUsageStats(true)
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS)
    expect(saves()).toHaveLength(1)
    expect(saves()[0]).not.toHaveProperty('posterBrandName')
    expect(staff.posterBrandName).toBe('缘来')

    calls.length = 0
    const admin = fresh('admin')
    admin.setPosterQrUrl('https://example.com/qr')
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS)
    expect(saves()).toHaveLength(2)
    expect(saves()[0]).not.toHaveProperty('posterQrUrl')
    expect(saves()[1]).toEqual({ posterBrandName: '', posterQrUrl: 'https://example.com/qr' })
    // A later preference change does not send the unchanged poster texts again.
    admin.setShortcutForward('Alt+F')
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS)
    expect(saves()).toHaveLength(3)
  })

  it('a failed save keeps the values and reports it', async () => {
    core.save_settings = () => {
      throw { error: 'DATABASE_ERROR', message: '数据库错误: disk full' }
    }
    const s = fresh()
    const done = s.setCloseDialogDismissed(true)
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS)
    expect(await done).toBe(false)
    expect(s.closeDialogDismissed).toBe(true)
    expect(console.error).toHaveBeenCalledWith('保存设置到数据库失败:', expect.anything())
  })

  it('start at login changes only when the shell did it, and the failure reaches the caller', async () => {
    const s = fresh()
    core['autostart|enable'] = () => {
      throw 'no autostart folder'
    }
    await expect(s.setAutoStart(true)).rejects.toBe('no autostart folder')
    expect(s.autoStart).toBe(false)
    core['autostart|enable'] = () => null
    await s.setAutoStart(true)
    expect(s.autoStart).toBe(true)
  })

  it('the telemetry answers are saved at once through their own commands', async () => {
    core.save_telemetry_onboarding = () => null
    core.save_telemetry_preference = () => null
    const s = fresh()
    await s.saveTelemetryOnboarding(true, false)
    expect(s.telemetryOnboardingCompleted).toBe(true)
    await s.setAllowTelemetryAndWait(false)
    expect(calls).toEqual([
      ['save_telemetry_onboarding', { allowTelemetry: true, allowUsageStats: false }],
      ['save_telemetry_preference', { value: false }],
    ])
  })
})
