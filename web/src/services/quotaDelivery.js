// QuotaDelivery: makes each staff matchmaker's monthly AI quota in the cloud identity follow the
// administrator's local value. One delivery compares the two and writes the local value when they
// differ; a scan walks the roster (resumable through a cursor kept per binding), within read and
// write budgets, with back-off retries and a pause after a 429. Only while an administrator is
// bound; a change of binding drops every pending step of the old one.
import { getMatchmakerIdentity, patchMatchmakerIdentity } from '../api/staff.js'
import { MatchmakerNotRegisteredError } from '../api/client.js'
import * as commands from '../core/commands.js'

export const QUOTA = {
  reads: 20,
  writes: 8,
  windowMs: 60000,
  deliveriesPerScan: 50,
  scanBudgetMs: 60000,
  backoffMs: [30000, 120000, 600000, 1800000],
  pageSize: 100,
  throttleDefaultMs: 60000,
  minTimerMs: 1000,
  rosterRetryMs: 30000,
}

const log = (...a) => console.info('[QuotaDelivery]', ...a)

class RateBudget {
  constructor(max, windowMs) {
    this.max = max
    this.windowMs = windowMs
    this.spent = []
  }
  trySpend(now) {
    this.spent = this.spent.filter((t) => t > now - this.windowMs)
    if (this.spent.length >= this.max) return false
    this.spent.push(now)
    return true
  }
}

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
const statusOf = (e) => e?.status ?? e?.response?.status

export function createQuotaDelivery(overrides = {}) {
  const d = { ...defaultDeps(), ...overrides }
  let binding = null
  let generation = 0
  let inFlight = new Map()
  let retries = new Map()
  let cursor = 0
  let scanning = null
  let throttledUntil = 0
  let rescanAt = 0
  let fromStart = false
  let timers = []
  let reads = new RateBudget(QUOTA.reads, QUOTA.windowMs)
  let writes = new RateBudget(QUOTA.writes, QUOTA.windowMs)

  function loadCursor(key) {
    if (!key || !d.storage) return 0
    try {
      const v = JSON.parse(d.storage.getItem(key))
      return Number.isInteger(v?.cursor) ? v.cursor : 0
    } catch {
      return 0
    }
  }
  function saveCursor() {
    const key = keyOf(binding)
    if (key && d.storage) d.storage.setItem(key, JSON.stringify({ cursor }))
  }

  function cancelTimers() {
    for (const stop of timers) stop()
    timers = []
  }

  function rearm() {
    cancelTimers()
    let at = rescanAt || 0
    for (const r of retries.values()) if (!at || r.at < at) at = r.at
    if (!at) return
    const gen = generation
    timers.push(
      d.setTimer(() => {
        if (gen === generation) scan()
      }, Math.max(QUOTA.minTimerMs, at - d.now())),
    )
  }

  // The delay is the back-off of the entry's current attempt (none: 0), capped at the last step.
  function scheduleRetry(id, base, reason, raise = true) {
    const attempt = retries.get(id)?.attempt ?? 0
    const delay = attempt > 0 ? QUOTA.backoffMs[Math.min(attempt, QUOTA.backoffMs.length) - 1] : 0
    retries.set(id, { at: base + delay, attempt: raise ? attempt + 1 : attempt })
    log(`目标 ${id} 待复查（${reason}），${Math.floor(delay / 1000)}s 后重试`)
    rearm()
  }

  function throttleFor(id, error) {
    const wait = Number.isFinite(error?.retryAfterMs) ? error.retryAfterMs : QUOTA.throttleDefaultMs
    throttledUntil = d.now() + wait
    retries.set(id, { at: throttledUntil, attempt: 0 })
    rearm()
    return 'throttled'
  }

  const forget = (id) => retries.delete(id)

  async function pass(id) {
    const gen = generation
    if (!binding) return 'binding_invalid'
    let local
    try {
      local = await d.readLocal(id)
    } catch (e) {
      console.warn(`[QuotaDelivery] 读取目标 ${id} 的本机额度失败:`, e)
      scheduleRetry(id, d.now(), 'local read failed')
      return 'read_failed'
    }
    if (!local) {
      forget(id)
      return 'read_failed'
    }
    if (!local.configured) {
      forget(id)
      return 'ambiguous'
    }
    if (d.now() < throttledUntil) {
      retries.set(id, { at: throttledUntil, attempt: retries.get(id)?.attempt ?? 0 })
      rearm()
      return 'throttled'
    }
    if (!reads.trySpend(d.now())) {
      scheduleRetry(id, d.now(), 'read budget', false)
      return 'throttled'
    }
    let cloud
    try {
      cloud = await d.readCloud(id)
    } catch (e) {
      if (gen !== generation) return 'binding_invalid'
      if (e instanceof MatchmakerNotRegisteredError || e?.name === 'MatchmakerNotRegisteredError') {
        scheduleRetry(id, d.now(), 'not registered')
        return 'not_registered'
      }
      if (statusOf(e) === 429) return throttleFor(id, e)
      scheduleRetry(id, d.now(), 'read failed')
      return 'read_failed'
    }
    if (gen !== generation) return 'binding_invalid'
    if (cloud.quota === local.energy) {
      forget(id)
      log(`目标 ${id} 本机 ${local.energy} = 云端 ${cloud.quota}（判定 in_sync，不写）`)
      return 'in_sync'
    }
    if (!writes.trySpend(d.now())) {
      scheduleRetry(id, d.now(), 'write budget', false)
      return 'throttled'
    }
    try {
      await d.writeQuota(id, local.energy)
    } catch (e) {
      if (gen !== generation) return 'binding_invalid'
      const status = statusOf(e)
      if (status === 429) {
        throttleFor(id, e)
        return 'throttled'
      }
      if (status >= 400 && status < 500) {
        log(`目标 ${id} 被云端确定性拒绝（HTTP ${status}），不再自动重试`)
        return 'write_failed'
      }
      scheduleRetry(id, d.now(), `write failed (${status ?? 'network'})`)
      log(`目标 ${id} 写入失败（本机 ${local.energy}），已排入退避重试`)
      return 'write_failed'
    }
    let after = null
    try {
      after = await d.readLocal(id)
    } catch {
      after = null
    }
    if (after?.configured && after.energy !== local.energy) return 'local_moved'
    forget(id)
    log(`目标 ${id} 投递完成：本机 ${local.energy}、云端原值 ${cloud.quota}（判定 divergent → 已写）`)
    return 'delivered'
  }

  function deliver(id) {
    if (inFlight.has(id)) return inFlight.get(id)
    const run = (async () => {
      for (let i = 0; i < 3; i += 1) {
        const result = await pass(id)
        if (result !== 'local_moved') return result
        log(`目标 ${id} 在投递途中被改过，按新值再投一轮`)
      }
      scheduleRetry(id, d.now(), 'local value kept moving', false)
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
    rescanAt = 0
    const overBudget = () => d.now() - started >= QUOTA.scanBudgetMs
    const due = [...retries.entries()].filter(([, r]) => r.at <= d.now()).sort((a, b) => a[1].at - b[1].at)
    for (const [id] of due) {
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
        rescanAt = d.now() + QUOTA.rosterRetryMs
        rearm()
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
    rearm()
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
    retries = new Map()
    reads = new RateBudget(QUOTA.reads, QUOTA.windowMs)
    writes = new RateBudget(QUOTA.writes, QUOTA.windowMs)
    throttledUntil = 0
    rescanAt = 0
    scanning = null
    cancelTimers()
    cursor = loadCursor(keyOf(binding))
  }

  return {
    bind,
    deliver,
    scan,
    onReconnect: () => {
      fromStart = true
      return scan()
    },
    onDisconnect: () => {
      throttledUntil = 0
    },
    isInFlight: (id) => inFlight.has(id),
    isThrottled: () => d.now() < throttledUntil,
    // For tests and the edit page's hints.
    retryEntry: (id) => retries.get(id) ?? null,
    cursor: () => cursor,
  }
}

export const quotaDelivery = createQuotaDelivery()
