// The last five phone numbers and e-mail addresses used to log in, newest first.
import { loadStoredJson, saveStoredJson } from './storage.js'

const KEY = 'login_history'
const LIMIT = 5

export function normalizeLoginTarget(channel, target) {
  const t = String(target ?? '').trim()
  return channel === 'sms' ? t.replace(/^\+86/, '') : t.toLowerCase()
}

export function loadLoginHistory() {
  const h = loadStoredJson(KEY, null)
  return { sms: Array.isArray(h?.sms) ? h.sms : [], email: Array.isArray(h?.email) ? h.email : [] }
}

export function addLoginHistory(channel, target) {
  const value = normalizeLoginTarget(channel, target)
  if (!value) return
  const h = loadLoginHistory()
  h[channel] = [value, ...(h[channel] || []).filter((v) => v !== value)].slice(0, LIMIT)
  saveStoredJson(KEY, h)
}

// All entries when the input is empty or equals one, else the entries containing it.
export function loginSuggestions(entries, input) {
  const q = String(input ?? '').toLowerCase()
  if (!q || entries.some((e) => e.toLowerCase() === q)) return [...entries]
  return entries.filter((e) => e.toLowerCase().includes(q))
}
