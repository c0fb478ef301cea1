// JSON values in the page's local storage; failures are logged and never thrown.

export function loadStoredJson(key, fallback) {
  try {
    const text = localStorage.getItem(key)
    return text === null ? fallback : JSON.parse(text)
  } catch (e) {
    console.warn('[Storage] Failed to load', key, e)
    return fallback
  }
}

export function saveStoredJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value))
  } catch (e) {
    console.warn('[Storage] Failed to save', key, e)
  }
}

export function removeStored(key) {
  try {
    localStorage.removeItem(key)
  } catch (e) {
    console.warn('[Storage] Failed to remove', key, e)
  }
}
