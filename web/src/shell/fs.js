// Reading local files for uploads. Only the desktop window has the user's files; under the
// loopback bridge the browser's own file inputs are used instead.
import { invoke, isDesktopChannel } from './index.js'

// Resolves with the file's bytes as a Uint8Array.
export async function readFile(path) {
  if (!isDesktopChannel()) throw new Error('本地文件只能在桌面窗口中读取')
  const bytes = await invoke('fs|read_file', { path })
  return Uint8Array.from(bytes)
}

// The shell's conversion of a local path to an address the page can show, or null when the shell
// has none (the caller then builds the "asset:" address itself).
export function convertFileSrc() {
  return null
}

// The application data folder, where the core keeps attachments and their thumbnails. Only the
// desktop window answers; the bridge has no folder to show files from.
export async function appDataDir() {
  if (!isDesktopChannel()) throw new Error('应用数据目录只在桌面窗口中可用')
  return invoke('path|app_data_dir', {})
}
