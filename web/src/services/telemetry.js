// Usage events (page views, button clicks and a few named actions), batched and sent only with the
// user's consent; the start-up ping; and the five-minute copy of the locally recorded errors into
// the authentication service's crash-report collection. Every text is scrubbed before it leaves.
import { apiClient } from '../api/client.js'
import { pb, currentToken } from '../api/pb.js'
import { runBatched } from '../utils/batch.js'
import { getVersion } from '../shell/app.js'
import { useSettingsStore } from '../stores/settings.js'
import { scrubReportText, scrubReportValue } from './errorSentinel.js'
import * as commands from '../core/commands.js'

export const ACCEPTED_EVENTS = ['page.view', 'button.click', 'run_ai_match', 'match.start', 'create_matchmaker']
const QUEUE_LIMIT = 100
const SEND_AT = 10
const FLUSH_MS = 30000

const queue = []
let timer = null

const allowed = () => {
  try {
    return !!useSettingsStore().allowTelemetry
  } catch {
    return false
  }
}

export function pendingEvents() {
  return [...queue]
}

function stopTimer() {
  if (timer) clearInterval(timer)
  timer = null
}

// The events belong to the session that recorded them: without a login token (after a logout, or
// before a login) they are dropped instead of being sent to be refused.
export async function flushQueue() {
  if (!allowed() || !currentToken()) {
    queue.length = 0
    stopTimer()
    return
  }
  if (!queue.length) return
  const events = queue.slice()
  try {
    await apiClient.post('/api/v1/telemetry/events', { events })
    queue.splice(0, events.length)
  } catch {
    // kept for the next round
  }
}

export function trackEvent(type, data = {}) {
  if (!ACCEPTED_EVENTS.includes(type) || !allowed() || !currentToken()) return
  if (queue.length >= QUEUE_LIMIT) queue.shift()
  queue.push({ event_type: type, event_data: scrubReportValue(data) })
  if (queue.length >= SEND_AT) flushQueue()
  if (!timer) timer = setInterval(flushQueue, FLUSH_MS)
}

export const trackPageView = (page, extra = {}) => trackEvent('page.view', { page, ...extra })
export const trackButtonClick = (button, extra = {}) => trackEvent('button.click', { button, ...extra })

export async function sendStartupPing() {
  try {
    const app_version = await getVersion()
    const platform = (typeof navigator !== 'undefined' && navigator.platform) || 'unknown'
    await apiClient.post('/api/v1/system/ping', { app_version, platform })
  } catch {
    // a ping is a courtesy
  }
}

// One copy of up to 50 unsent local error records; {success, failed}.
export async function uploadCrashReports(auth) {
  if (!auth?.isAuthenticated || !currentToken()) {
    console.info('[SyncService] 未登录，跳过崩溃日志上报')
    return { success: 0, failed: 0 }
  }
  if (!allowed()) return { success: 0, failed: 0 }
  let rows
  try {
    rows = (await commands.getUnsyncedErrorLogs({ limit: 50 })) || []
  } catch (e) {
    console.warn('[SyncService] 读取崩溃日志失败:', e)
    return { success: 0, failed: 0 }
  }
  const accountId = auth.matcherDbId > 0 ? String(auth.matcherDbId) : null
  const result = await runBatched(
    rows,
    async (row) => {
      try {
        await pb.collection('crash_reports').create({
          matchmaker_id: accountId,
          stack_trace: scrubReportText(row.stackTrace || row.message),
          os_info: { error_type: row.errorType, route_path: scrubReportText(row.routePath) },
          reported_at: row.createdAt,
        })
      } catch (e) {
        console.warn('[SyncService] 上报崩溃日志失败:', e)
        throw e
      }
    },
    10,
  )
  const ids = result.succeededItems.map((r) => r.id)
  if (ids.length) {
    try {
      await commands.markErrorLogsSynced({ logIds: ids })
    } catch (e) {
      console.warn('[SyncService] 标记崩溃日志失败:', e)
    }
  }
  return { success: result.succeeded, failed: result.failed }
}

// Runs the copy now and every five minutes; returns the stop function.
export function startCrashReportSync(auth, periodMs = 300000) {
  uploadCrashReports(auth)
  const id = setInterval(() => uploadCrashReports(auth), periodMs)
  return () => clearInterval(id)
}
