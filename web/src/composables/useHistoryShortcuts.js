// The keyboard shortcuts of the page history (defaults Alt+ArrowLeft and Alt+ArrowRight).
import { onBeforeUnmount, onMounted } from 'vue'
import { useRouter } from 'vue-router'
import { useNavigationStore } from '../stores/navigation.js'
import { useSettingsStore } from '../stores/settings.js'

// {key, alt, ctrl, meta, shift} of a shortcut text such as "Ctrl+Alt+ArrowLeft".
export function parseShortcut(text) {
  const parts = String(text || '').split('+')
  const has = (w) => parts.includes(w)
  return { key: parts[parts.length - 1], alt: has('Alt'), ctrl: has('Ctrl'), meta: has('Meta'), shift: has('Shift') }
}

// A recorded letter is upper case ("Ctrl+K") while the browser names the key pressed with Ctrl
// alone "k", so a one-character key compares without letter case; named keys compare exactly.
function sameKey(pressed, wanted) {
  if (pressed === wanted) return true
  return typeof pressed === 'string' && pressed.length === 1 && wanted.length === 1 && pressed.toUpperCase() === wanted.toUpperCase()
}

export function shortcutMatches(event, text) {
  const s = parseShortcut(text)
  return (
    sameKey(event.key, s.key) &&
    event.altKey === s.alt &&
    event.ctrlKey === s.ctrl &&
    event.metaKey === s.meta &&
    event.shiftKey === s.shift
  )
}

export function isEditableTarget(target) {
  if (!target) return false
  const tag = String(target.tagName || '').toLowerCase()
  return tag === 'input' || tag === 'textarea' || !!target.isContentEditable
}

export function useHistoryShortcuts() {
  const router = useRouter()
  const nav = useNavigationStore()
  const settings = useSettingsStore()

  function onKeyDown(event) {
    if (isEditableTarget(event.target)) return
    if (shortcutMatches(event, settings.settings.shortcutBack)) {
      event.preventDefault()
      nav.goBack(router)
    } else if (shortcutMatches(event, settings.settings.shortcutForward)) {
      event.preventDefault()
      nav.goForward(router)
    }
  }

  onMounted(() => window.addEventListener('keydown', onKeyDown))
  onBeforeUnmount(() => window.removeEventListener('keydown', onKeyDown))
}
