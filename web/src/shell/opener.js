// Opening an address with the system's handler (the shell checks it against its scope).
import { invoke, isDesktopChannel } from './index.js'

export async function openWithSystem(target) {
  if (isDesktopChannel()) return await invoke('shell|open', { path: target })
  const w = window.open(target, '_blank', 'noopener')
  if (!w) throw new Error('无法打开链接')
}
