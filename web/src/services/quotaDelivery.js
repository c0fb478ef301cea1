// Makes one matchmaker's cloud quota follow the confirmed local one, for the matchmaker edit page:
// read both, write the local value when they differ, and read the local value again in case it
// moved meanwhile. One run per matchmaker at a time; a 429 pauses every run until its Retry-After.
// Results: "delivered", "in_sync", "throttled", "read_failed", "write_failed", "not_registered",
// "ambiguous".
import { safeInvoke } from '../utils/invoke.js'
import { getMatchmakerIdentity, patchMatchmakerIdentity } from '../api/staff.js'

const MAX_PASSES = 3
const DEFAULT_THROTTLE_MS = 60000

async function readLocal(id) {
  const row = await safeInvoke('get_matchmaker_by_id', { id })
  if (!row) return null
  return { energy: Number(row.allocatedEnergy), configured: Number(row.allocatedEnergyConfigured) === 1 }
}

export function createQuotaDelivery({ now = () => Date.now() } = {}) {
  const inFlight = new Map()
  let throttledUntil = 0

  const throttle = (error) => {
    throttledUntil = now() + (error?.retryAfterMs ?? DEFAULT_THROTTLE_MS)
    return 'throttled'
  }

  async function pass(id) {
    let local
    try {
      local = await readLocal(id)
    } catch (e) {
      console.warn(`[QuotaDelivery] 读取目标 ${id} 的本机额度失败:`, e)
      return 'read_failed'
    }
    if (!local) return 'read_failed'
    if (!local.configured) return 'ambiguous'
    if (now() < throttledUntil) return 'throttled'
    let cloud
    try {
      const reply = await getMatchmakerIdentity(id)
      cloud = Number(reply?.energy_quota)
    } catch (e) {
      if (e?.name === 'MatchmakerNotRegisteredError') return 'not_registered'
      if (e?.status === 429) return throttle(e)
      return 'read_failed'
    }
    if (cloud === local.energy) {
      console.info(`[QuotaDelivery] 目标 ${id} 本机 ${local.energy} = 云端 ${cloud}（判定 in_sync，不写）`)
      return 'in_sync'
    }
    try {
      if ((await patchMatchmakerIdentity(id, { energy_quota: local.energy })) === 'not_registered') return 'not_registered'
    } catch (e) {
      if (e?.status === 429) return throttle(e)
      if (e?.status >= 400 && e?.status <= 499)
        console.warn(`[QuotaDelivery] 目标 ${id} 被云端确定性拒绝（HTTP ${e.status}），不再自动重试`)
      else console.warn(`[QuotaDelivery] 目标 ${id} 写入失败（本机 ${local.energy}）`)
      return 'write_failed'
    }
    const after = await readLocal(id).catch(() => null)
    if (after?.configured && after.energy !== local.energy) return 'local_moved'
    console.info(`[QuotaDelivery] 目标 ${id} 投递完成：本机 ${local.energy}、云端原值 ${cloud}（判定 divergent → 已写）`)
    return 'delivered'
  }

  async function run(id) {
    for (let i = 0; i < MAX_PASSES; i++) {
      const result = await pass(id)
      if (result !== 'local_moved') return result
      console.info(`[QuotaDelivery] 目标 ${id} 在投递途中被改过，按新值再投一轮`)
    }
    return 'write_failed'
  }

  return {
    deliver(id) {
      if (inFlight.has(id)) return inFlight.get(id)
      const p = run(id).finally(() => inFlight.delete(id))
      inFlight.set(id, p)
      return p
    },
    isInFlight: (id) => inFlight.has(id),
    isThrottled: () => now() < throttledUntil,
  }
}

export const quotaDelivery = createQuotaDelivery()
