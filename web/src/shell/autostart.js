// Start at login: the XDG autostart entry the shell writes.
import { invoke } from './index.js'

export const isEnabled = async () => !!(await invoke('autostart|is_enabled'))
export const enable = () => invoke('autostart|enable')
export const disable = () => invoke('autostart|disable')
