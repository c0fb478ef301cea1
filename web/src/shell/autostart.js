// Start at login: the XDG autostart entry the desktop shell writes. The loopback bridge has no
// such entry to keep (the page runs in a browser), so there nothing is asked and a change fails.
import { invoke, isDesktopChannel } from './index.js'

const ONLY_DESKTOP = '开机自动运行只在桌面窗口中可用'

export const isEnabled = async () => isDesktopChannel() && !!(await invoke('autostart|is_enabled'))
export async function enable() {
  if (!isDesktopChannel()) throw new Error(ONLY_DESKTOP)
  return invoke('autostart|enable')
}
export async function disable() {
  if (!isDesktopChannel()) throw new Error(ONLY_DESKTOP)
  return invoke('autostart|disable')
}
