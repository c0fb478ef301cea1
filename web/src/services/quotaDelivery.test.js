import { describe, it, expect, vi, beforeEach } from 'vitest'

vi.mock('../shell/index.js', () => ({ isInShell: () => true, listen: vi.fn(), invoke: vi.fn() }))
const { createQuotaDelivery, quotaBindingFor, QUOTA } = await import('./quotaDelivery.js')
const { MatchmakerNotRegisteredError } = await import('../api/client.js')

// A roster of staff with local quotas, a cloud with its own values, a clock and timers the test
// runs by hand.
function world(count = 3) {
  const local = new Map()
  const cloud = new Map()
  for (let id = 1; id <= count; id += 1) {
    local.set(id, { energy: 100, configured: true })
    cloud.set(id, { quota: 50, configured: true })
  }
  const w = {
    local,
    cloud,
    clock: 1_000_000,
    timers: [],
    writes: [],
    cloudReads: 0,
    storage: new Map(),
    failWrite: null,
    failRead: null,
  }
  w.deps = {
    listTargets: async (page, size) =>
      [...local.keys()].sort((a, b) => a - b).slice((page - 1) * size, page * size).map((id) => ({ id, role: '红娘' })),
    readLocal: async (id) => (local.has(id) ? { ...local.get(id) } : null),
    readCloud: async (id) => {
      w.cloudReads += 1
      if (w.failRead) throw w.failRead
      return { ...cloud.get(id) }
    },
    writeQuota: async (id, energy) => {
      if (w.failWrite) throw w.failWrite
      w.writes.push([id, energy])
      cloud.set(id, { quota: energy, configured: true })
    },
    now: () => w.clock,
    storage: { getItem: (k) => w.storage.get(k) ?? null, setItem: (k, v) => w.storage.set(k, v) },
    setTimer: (fn, ms) => {
      const t = { fn, at: w.clock + ms, live: true }
      w.timers.push(t)
      return () => (t.live = false)
    },
  }
  return w
}

const BINDING = { adminId: 'a1', tenantId: 'a1', dbInstance: '1' }
const httpError = (status, retryAfterMs) => Object.assign(new Error(`HTTP ${status}`), { status, retryAfterMs })

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('quota delivery', () => {
  it('reads nothing while the administrator\'s database is not open, though the stream connects', async () => {
    const w = world(1)
    const listed = vi.fn(w.deps.listTargets)
    const q = createQuotaDelivery({ ...w.deps, listTargets: listed })
    const session = { userId: 'a1', accountId: 1, isAdmin: true, dbReady: false }
    for (const s of [session, { ...session, dbReady: true, isAdmin: false }, { ...session, userId: null, dbReady: true }]) {
      q.bind(quotaBindingFor(s))
      await q.onReconnect()
      await q.deliver(1)
    }
    expect(listed).not.toHaveBeenCalled()
    expect(w.cloudReads).toBe(0)
    q.bind(quotaBindingFor({ ...session, dbReady: true }))
    await q.onReconnect()
    expect(listed).toHaveBeenCalled()
    expect(w.writes).toEqual([[1, 100]])
  })

  it('equal values are in sync and write nothing; a differing one is delivered', async () => {
    const w = world(2)
    w.cloud.set(1, { quota: 100, configured: true })
    const q = createQuotaDelivery(w.deps)
    q.bind(BINDING)
    expect(await q.deliver(1)).toBe('in_sync')
    expect(await q.deliver(2)).toBe('delivered')
    expect(w.writes).toEqual([[2, 100]])
    expect(q.retryEntry(1)).toBeNull()
  })

  it('does nothing without an administrator binding, and a quota never configured is ambiguous', async () => {
    const w = world(1)
    const q = createQuotaDelivery(w.deps)
    q.bind(null)
    await q.scan()
    expect(w.cloudReads).toBe(0)
    expect(await q.deliver(1)).toBe('binding_invalid')
    q.bind(BINDING)
    w.local.set(1, { energy: 5, configured: false })
    expect(await q.deliver(1)).toBe('ambiguous')
    expect(w.cloudReads).toBe(0)
  })

  it('the 21st cloud read within a minute is throttled', async () => {
    const w = world(21)
    for (const id of w.cloud.keys()) w.cloud.set(id, { quota: 100, configured: true })
    const q = createQuotaDelivery(w.deps)
    q.bind(BINDING)
    const results = []
    for (let id = 1; id <= 21; id += 1) results.push(await q.deliver(id))
    expect(results.slice(0, 20).every((r) => r === 'in_sync')).toBe(true)
    expect(results[20]).toBe('throttled')
    expect(q.retryEntry(21)).not.toBeNull()
  })

  it('a 429 with Retry-After pauses reads until then; a 403 on write is not retried', async () => {
    const w = world(2)
    const q = createQuotaDelivery(w.deps)
    q.bind(BINDING)
    w.failRead = httpError(429, 5000)
    expect(await q.deliver(1)).toBe('throttled')
    expect(q.isThrottled()).toBe(true)
    expect(q.retryEntry(1)).toEqual({ at: w.clock + 5000, attempt: 0 })
    const live = w.timers.filter((t) => t.live)
    expect(live).toHaveLength(1)
    expect(live[0].at).toBe(w.clock + 5000)
    w.failRead = null
    expect(await q.deliver(2)).toBe('throttled')
    expect(w.cloudReads).toBe(1)

    w.clock += 5000
    w.failWrite = httpError(403)
    const before = q.retryEntry(2)
    expect(await q.deliver(2)).toBe('write_failed')
    expect(q.retryEntry(2)).toEqual(before)
    w.failWrite = httpError(503)
    expect(await q.deliver(1)).toBe('write_failed')
    expect(q.retryEntry(1)).toEqual({ at: w.clock, attempt: 1 })
  })

  it('an unregistered matchmaker is retried with growing back-off', async () => {
    const w = world(1)
    const q = createQuotaDelivery(w.deps)
    q.bind(BINDING)
    w.failRead = new MatchmakerNotRegisteredError()
    expect(await q.deliver(1)).toBe('not_registered')
    expect(q.retryEntry(1)).toEqual({ at: w.clock, attempt: 1 })
    expect(await q.deliver(1)).toBe('not_registered')
    expect(q.retryEntry(1)).toEqual({ at: w.clock + QUOTA.backoffMs[0], attempt: 2 })
  })

  it('a local change during the write delivers again with the new value', async () => {
    const w = world(1)
    const write = w.deps.writeQuota
    let first = true
    w.deps.writeQuota = async (id, energy) => {
      await write(id, energy)
      if (first) {
        first = false
        w.local.set(1, { energy: 7, configured: true })
      }
    }
    const q = createQuotaDelivery(w.deps)
    q.bind(BINDING)
    expect(await q.deliver(1)).toBe('delivered')
    expect(w.writes).toEqual([
      [1, 100],
      [1, 7],
    ])
  })

  it('120 staff: a scan delivers 50 and keeps the 50th as cursor, the next continues, a reconnect starts over', async () => {
    const w = world(120)
    const q = createQuotaDelivery(w.deps)
    q.bind(BINDING)
    const budget = () => {
      // a fresh minute for the budgets between scans
      w.clock += QUOTA.windowMs
    }
    await q.scan()
    expect(w.writes).toHaveLength(8)
    expect(q.cursor()).toBe(50)
    expect(JSON.parse(w.storage.get('quotaDelivery:a1:a1:1'))).toEqual({ cursor: 50 })

    budget()
    const readsBefore = w.cloudReads
    await q.scan()
    expect(w.cloudReads).toBeGreaterThan(readsBefore)
    expect(q.cursor()).toBe(100)

    const again = createQuotaDelivery(w.deps)
    again.bind(BINDING)
    expect(again.cursor()).toBe(100)
    budget()
    const seen = []
    const read = w.deps.readLocal
    w.deps.readLocal = async (id) => {
      seen.push(id)
      return read(id)
    }
    const fresh = createQuotaDelivery(w.deps)
    fresh.bind(BINDING)
    await fresh.onReconnect()
    expect(seen[0]).toBe(1)
  })
})
