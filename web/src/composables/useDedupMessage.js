// Messages that are not repeated: the same kind and text within 2 s is shown once.
import { ElMessage } from 'element-plus'

const WINDOW_MS = 2000
const shown = new Map()
let sweeper = null

function ensureSweeper() {
  if (sweeper) return
  sweeper = setInterval(() => {
    const now = Date.now()
    for (const [key, at] of shown) if (now - at >= WINDOW_MS) shown.delete(key)
  }, 10000)
}

// Whether a message of this kind and text may be shown now (and remembers it when it may).
export function shouldShowMessage(kind, text, now = Date.now()) {
  const key = `${kind}\u0000${text}`
  const at = shown.get(key)
  if (at !== undefined && now - at < WINDOW_MS) return false
  shown.set(key, now)
  return true
}

export function useDedupMessage() {
  ensureSweeper()
  const make = (kind) => (text) => {
    if (shouldShowMessage(kind, text)) ElMessage({ type: kind, message: text })
  }
  return { success: make('success'), warning: make('warning'), error: make('error'), info: make('info') }
}
