// One pass of a matchmaker's delivery: the local quota read, the cloud's compared with it within
// the read budget, the local value written within the write budget when they differ, and the
// local value read again to see whether it moved meanwhile. Every failure becomes a result and,
// when it may pass, a retry.
import { MatchmakerNotRegisteredError } from '../../api/client.js'

const log = (...a) => console.info('[QuotaDelivery]', ...a)
const statusOf = (e) => e?.status ?? e?.response?.status

// `deps` the delivery's dependencies; `schedule` its retries and pause; `budgets()` the binding's
// {reads, writes}; `current()` the binding's generation, or null without a binding.
export function createPass({ deps: d, schedule, budgets, current }) {
  async function readCloud(id, gen) {
    try {
      return { cloud: await d.readCloud(id) }
    } catch (e) {
      if (gen !== current()) return { result: 'binding_invalid' }
      if (e instanceof MatchmakerNotRegisteredError || e?.name === 'MatchmakerNotRegisteredError') {
        schedule.retry(id, 'not registered')
        return { result: 'not_registered' }
      }
      if (statusOf(e) === 429) {
        schedule.throttle(id, e)
        return { result: 'throttled' }
      }
      schedule.retry(id, 'read failed')
      return { result: 'read_failed' }
    }
  }

  // Undefined when written, else the result of the failed write.
  async function write(id, energy, gen) {
    try {
      await d.writeQuota(id, energy)
      return undefined
    } catch (e) {
      if (gen !== current()) return 'binding_invalid'
      const status = statusOf(e)
      if (status === 429) {
        schedule.throttle(id, e)
        return 'throttled'
      }
      if (status >= 400 && status < 500) {
        log(`目标 ${id} 被云端确定性拒绝（HTTP ${status}），不再自动重试`)
        return 'write_failed'
      }
      schedule.retry(id, `write failed (${status ?? 'network'})`)
      log(`目标 ${id} 写入失败（本机 ${energy}），已排入退避重试`)
      return 'write_failed'
    }
  }

  return async function pass(id) {
    const gen = current()
    if (gen === null) return 'binding_invalid'
    let local
    try {
      local = await d.readLocal(id)
    } catch (e) {
      console.warn(`[QuotaDelivery] 读取目标 ${id} 的本机额度失败:`, e)
      schedule.retry(id, 'local read failed')
      return 'read_failed'
    }
    if (!local) {
      schedule.forget(id)
      return 'read_failed'
    }
    if (!local.configured) {
      schedule.forget(id)
      return 'ambiguous'
    }
    if (schedule.isThrottled()) {
      schedule.holdForThrottle(id)
      return 'throttled'
    }
    if (!budgets().reads.trySpend(d.now())) {
      schedule.retry(id, 'read budget', false)
      return 'throttled'
    }
    const { cloud, result } = await readCloud(id, gen)
    if (result) return result
    if (gen !== current()) return 'binding_invalid'
    if (cloud.quota === local.energy) {
      schedule.forget(id)
      log(`目标 ${id} 本机 ${local.energy} = 云端 ${cloud.quota}（判定 in_sync，不写）`)
      return 'in_sync'
    }
    if (!budgets().writes.trySpend(d.now())) {
      schedule.retry(id, 'write budget', false)
      return 'throttled'
    }
    const failed = await write(id, local.energy, gen)
    if (failed) return failed
    let after = null
    try {
      after = await d.readLocal(id)
    } catch {
      after = null
    }
    if (after?.configured && after.energy !== local.energy) return 'local_moved'
    schedule.forget(id)
    log(`目标 ${id} 投递完成：本机 ${local.energy}、云端原值 ${cloud.quota}（判定 divergent → 已写）`)
    return 'delivered'
  }
}
