// Window calls of the custom title bar and the close handling: minimise, toggle maximise, hide,
// destroy, is-maximised, resize events and close requests. Under the desktop window they go to the
// shell as "window|…" requests on the same channel as commands; under the loopback bridge there is
// no window of our own, so they act on the browser tab where that means something and do nothing
// otherwise.
import { invoke, isDesktopChannel, listen } from './index.js'

function windowCall(op, args = {}) {
  return invoke(`window|${op}`, args)
}

const closeHandlers = new Set()

export const appWindow = {
  async minimize() {
    if (isDesktopChannel()) await windowCall('minimize')
  },
  async toggleMaximize() {
    if (isDesktopChannel()) await windowCall('toggle_maximize')
  },
  async isMaximized() {
    return isDesktopChannel() ? !!(await windowCall('is_maximized')) : false
  },
  async hide() {
    if (isDesktopChannel()) await windowCall('hide')
  },
  // Ends the window without a close request; the shell then runs its exit sequence.
  async destroy() {
    if (isDesktopChannel()) await windowCall('destroy')
    else window.close()
  },
  // Asks to close: the handlers registered with onCloseRequested decide what happens. Without any
  // handler the window is destroyed.
  async close() {
    if (closeHandlers.size === 0) return appWindow.destroy()
    for (const h of closeHandlers) await h()
  },
  // Calls `callback` on every close request (the title bar's button, the window manager's close);
  // returns the function that stops it.
  async onCloseRequested(callback) {
    closeHandlers.add(callback)
    let stopShell = null
    if (isDesktopChannel()) {
      await windowCall('intercept_close', { enabled: true })
      stopShell = await listen('window-close-requested', () => callback())
    }
    return () => {
      closeHandlers.delete(callback)
      if (stopShell) stopShell()
    }
  },
  // Calls `callback` whenever the window's size changes; returns the function that stops it.
  async onResized(callback) {
    const handler = () => callback()
    window.addEventListener('resize', handler)
    return () => window.removeEventListener('resize', handler)
  },
}
