import { describe, it, expect, vi, beforeEach } from 'vitest'

const local = { rows: [] }
vi.mock('../shell/index.js', () => ({
  isInShell: () => true,
  invoke: vi.fn(async (name) => {
    if (name !== 'get_matchmaker_by_id') throw `Command ${name} not found`
    return local.rows.length > 1 ? local.rows.shift() : local.rows[0]
  }),
}))
const cloud = { read: vi.fn(), write: vi.fn() }
vi.mock('../api/staff.js', () => ({
  getMatchmakerIdentity: (...a) => cloud.read(...a),
  patchMatchmakerIdentity: (...a) => cloud.write(...a),
}))

const { createQuotaDelivery } = await import('./quotaDelivery.js')
const { CloudRequestError } = await import('../api/client.js')

const row = (energy, configured = 1) => ({ allocatedEnergy: energy, allocatedEnergyConfigured: configured })
let clock
let delivery

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  clock = 1_000_000
  delivery = createQuotaDelivery({ now: () => clock })
  cloud.read.mockReset().mockResolvedValue({ energy_quota: -1 })
  cloud.write.mockReset().mockResolvedValue('ok')
  local.rows = [row(100)]
})

describe('quota delivery', () => {
  it('writes a differing quota once, however many ask at the same time, and leaves an equal one alone', async () => {
    const [a, b] = [delivery.deliver(5), delivery.deliver(5)]
    expect(delivery.isInFlight(5)).toBe(true)
    expect(await a).toBe('delivered')
    expect(await b).toBe('delivered')
    expect(cloud.write).toHaveBeenCalledTimes(1)
    expect(cloud.write).toHaveBeenCalledWith(5, { energy_quota: 100 })

    cloud.read.mockResolvedValue({ energy_quota: 100 })
    expect(await delivery.deliver(5)).toBe('in_sync')
    expect(cloud.write).toHaveBeenCalledTimes(1)
  })

  it('delivers nothing for an unconfirmed quota or an unknown matchmaker', async () => {
    local.rows = [row(100, 0)]
    expect(await delivery.deliver(5)).toBe('ambiguous')
    local.rows = [null]
    expect(await delivery.deliver(5)).toBe('read_failed')
    expect(cloud.read).not.toHaveBeenCalled()
  })

  it('goes again with the new value when the local quota moved during the write', async () => {
    local.rows = [row(100), row(200), row(200), row(200)]
    cloud.read.mockResolvedValueOnce({ energy_quota: -1 }).mockResolvedValueOnce({ energy_quota: 100 })
    expect(await delivery.deliver(5)).toBe('delivered')
    expect(cloud.write.mock.calls).toEqual([[5, { energy_quota: 100 }], [5, { energy_quota: 200 }]])
  })

  it('pauses after a 429 for its Retry-After and gives up on a refusal', async () => {
    cloud.write.mockRejectedValueOnce(new CloudRequestError('slow down', { status: 429, retryAfterMs: 5000 }))
    expect(await delivery.deliver(5)).toBe('throttled')
    expect(delivery.isThrottled()).toBe(true)
    expect(await delivery.deliver(5)).toBe('throttled')
    expect(cloud.read).toHaveBeenCalledTimes(1)
    clock += 5000
    expect(delivery.isThrottled()).toBe(false)
    cloud.write.mockRejectedValueOnce(new CloudRequestError('forbidden', { status: 403 }))
    expect(await delivery.deliver(5)).toBe('write_failed')
  })
})
