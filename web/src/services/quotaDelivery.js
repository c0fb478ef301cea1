// QuotaDelivery: makes each staff matchmaker's monthly AI quota in the cloud identity follow the
// administrator's local value. One delivery compares the two and writes the local value when they
// differ; a scan walks the roster (resumable through a cursor kept per binding), within read and
// write budgets, with back-off retries and a pause after a 429. Only while an administrator is
// bound; a change of binding drops every pending step of the old one. Its parts live in
// quotaDelivery/: the limits and budgets (limits), the retries, pause and timer (schedule) and
// one pass of a delivery (pass); this module holds the binding, the deliveries in flight and the
// scan.
import { getMatchmakerIdentity, patchMatchmakerIdentity } from '../api/staff.js'
import { MatchmakerNotRegisteredError } from '../api/client.js'
import * as commands from '../core/commands.js'
import { QUOTA, freshBudgets } from './quotaDelivery/limits.js'
import { createSchedule } from './quotaDelivery/schedule.js'
import { createPass } from './quotaDelivery/pass.js'

export { QUOTA }

const log = (...a) => console.info('[QuotaDelivery]', ...a)

export function defaultDeps() {
  return {
    listTargets: async (page, pageSize) => {
      const reply = await commands.listMatchmakers({ page, pageSize })
      return (reply?.data || []).filter((r) => !r.role || r.role === '红娘')
    },
    readLocal: async (id) => {
      const row = await commands.getMatchmakerById({ id })
      return row ? { energy: row.allocatedEnergy, configured: row.allocatedEnergyConfigured === 1 } : null
    },
    readCloud: async (id) => {
      const r = await getMatchmakerIdentity(id)
      return { quota: r.energy_quota, configured: r.energy_quota_configured }
    },
    writeQuota: async (id, energy) => {
      if ((await patchMatchmakerIdentity(id, { energy_quota: energy })) === 'not_registered') {
        throw new MatchmakerNotRegisteredError()
      }
    },
    now: () => Date.now(),
    storage: typeof localStorage !== 'undefined' ? localStorage : null,
    setTimer: (fn, ms) => {
      const id = setTimeout(fn, ms)
      return () => clearTimeout(id)
    },
  }
}

// The binding of a session: an administrator's whose account database is open, else none. The
// delivery reads the roster from that database, so before it opens (a login under way, the stream
// already connected) or after it closed (a logout) there is nothing it could read.
export function quotaBindingFor({ userId, accountId, isAdmin, dbReady }) {
  if (!userId || !isAdmin || !dbReady) return null
  return { adminId: String(userId), tenantId: String(userId), dbInstance: accountId ? String(accountId) : String(userId) }
}

const keyOf = (b) => (b ? `quotaDelivery:${b.adminId}:${b.tenantId}:${b.dbInstance}` : null)

function loadCursor(storage, key) {
  if (!key || !storage) return 0
  try {
    const v = JSON.parse(storage.getItem(key))
    return Number.isInteger(v?.cursor) ? v.cursor : 0
  } catch {
    return 0
  }
}

export function createQuotaDelivery(overrides = {}) {
  const d = { ...defaultDeps(), ...overrides }
  let binding = null
  let generation = 0
  let inFlight = new Map()
  let cursor = 0
  let scanning = null
  let fromStart = false
  let budgets = freshBudgets()
  const schedule = createSchedule({ now: d.now, setTimer: d.setTimer, onDue: () => scan() })
  const pass = createPass({ deps: d, schedule, budgets: () => budgets, current: () => (binding ? generation : null) })

  function saveCursor() {
    const key = keyOf(binding)
    if (key && d.storage) d.storage.setItem(key, JSON.stringify({ cursor }))
  }

  function deliver(id) {
    if (inFlight.has(id)) return inFlight.get(id)
    const run = (async () => {
      for (let i = 0; i < 3; i += 1) {
        const result = await pass(id)
        if (result !== 'local_moved') return result
        log(`目标 ${id} 在投递途中被改过，按新值再投一轮`)
      }
      schedule.retry(id, 'local value kept moving', false)
      return 'write_failed'
    })()
    const map = inFlight
    map.set(id, run)
    run.finally(() => {
      if (map.get(id) === run) map.delete(id)
    })
    return run
  }

  async function runScan() {
    const gen = generation
    const started = d.now()
    let position = fromStart ? 0 : cursor
    fromStart = false
    const overBudget = () => d.now() - started >= QUOTA.scanBudgetMs
    for (const id of schedule.takeDue()) {
      await deliver(id)
      if (gen !== generation || overBudget()) return
    }
    let delivered = 0
    let last = position
    let complete = false
    for (let page = 1; ; page += 1) {
      let rows
      try {
        rows = await d.listTargets(page, QUOTA.pageSize)
      } catch (e) {
        console.warn('[QuotaDelivery] 读取红娘名册失败，本轮扫描中止:', e)
        schedule.rescanLater()
        return
      }
      if (gen !== generation) return
      if (!rows.length) {
        complete = true
        break
      }
      let stopped = false
      for (const row of rows) {
        if (row.id <= position) continue
        if (delivered >= QUOTA.deliveriesPerScan || overBudget()) {
          stopped = true
          break
        }
        await deliver(row.id)
        if (gen !== generation) return
        delivered += 1
        last = row.id
      }
      if (stopped) break
      if (rows.length < QUOTA.pageSize) {
        complete = true
        break
      }
    }
    cursor = complete ? 0 : last
    saveCursor()
    schedule.rearm()
  }

  function scan() {
    if (!binding) return Promise.resolve()
    if (scanning) return scanning
    scanning = runScan().finally(() => {
      scanning = null
    })
    return scanning
  }

  function bind(next) {
    if (keyOf(next) === keyOf(binding)) return
    binding = next ? { ...next } : null
    generation += 1
    inFlight = new Map()
    budgets = freshBudgets()
    scanning = null
    schedule.reset()
    cursor = loadCursor(d.storage, keyOf(binding))
  }

  return {
    bind,
    deliver,
    scan,
    onReconnect: () => {
      fromStart = true
      return scan()
    },
    onDisconnect: schedule.clearThrottle,
    isInFlight: (id) => inFlight.has(id),
    isThrottled: schedule.isThrottled,
    // For tests and the edit page's hints.
    retryEntry: schedule.entry,
    cursor: () => cursor,
  }
}

export const quotaDelivery = createQuotaDelivery()
