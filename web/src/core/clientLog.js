// The trail of the last clicks, the report of a page failure to the core's log, and the client
// error records of the account database.
import * as commands from './commands.js'

export const recentClicks = []
let currentRoute = ''

export function setCurrentRoute(fullPath) {
  currentRoute = fullPath
}

// "tag#id "first 30 characters of the text"" of a clicked element.
export function describeClickTarget(el) {
  if (!el || !el.tagName) return ''
  let d = el.tagName.toLowerCase()
  if (el.id) d += `#${el.id}`
  const text = String(el.innerText ?? el.textContent ?? '').replace(/[\r\n]+/g, ' ').trim().slice(0, 30)
  if (text) d += ` "${text}"`
  return d
}

export function recordClick(event) {
  recentClicks.push(describeClickTarget(event.target))
  while (recentClicks.length > 5) recentClicks.shift()
}

export function logErrorToConsole(failure, info) {
  try {
    const error = failure instanceof Error ? failure : { message: String(failure?.message ?? failure), stack: failure?.stack }
    const errorStr = JSON.stringify({
      error: { message: error.message, stack: error.stack },
      route: currentRoute,
      info: info ? String(info) : '',
      history: [...recentClicks],
    })
    // The core's log is where failures are reported: when it cannot take one, nothing is left
    // to report that to, and the page's console already has the failure.
    commands.logErrorToConsole({ errorStr }).catch(() => {})
  } catch {
    // Reporting a failure must never fail the page.
  }
}

// One row of the account's client error log ({errorType, message, stackTrace, routePath, userId,
// userRole, appVersion}); rejects with the core's failure, which callers treat as unimportant.
export async function logClientError(payload) {
  return commands.logClientError({ payload })
}
