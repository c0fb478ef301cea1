// Opening an address with the system's handler (the shell checks it against its scope). Under the
// loopback bridge of `corvalen --serve` the page runs in a browser that may be on another computer
// than the core, so "the system" is that browser: the address opens in a new tab, and only a tab
// the browser refused to open (a pop-up blocker) is a failure.
import { invoke, isDesktopChannel } from './index.js'

export async function openWithSystem(target) {
  if (isDesktopChannel()) return await invoke('shell|open', { path: target })
  // Without the "noopener" feature, whose window.open always answers null, so that a refusal
  // can be told from a tab that opened; the new page is cut from this one right away instead.
  const w = window.open(target, '_blank')
  if (!w) throw new Error('无法打开链接：浏览器阻止了新窗口，请允许本页面打开弹出窗口')
  try {
    w.opener = null
  } catch {
    // A browser that does not let the opener be cleared keeps it; the tab is open all the same.
  }
}
