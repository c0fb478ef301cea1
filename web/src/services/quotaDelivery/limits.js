// The quota delivery's limits, and the budget that keeps its cloud calls within them.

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

// The times spent inside the last window; it can spend while fewer than `max` remain.
export class RateBudget {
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

// A fresh pair for a new binding.
export const freshBudgets = () => ({
  reads: new RateBudget(QUOTA.reads, QUOTA.windowMs),
  writes: new RateBudget(QUOTA.writes, QUOTA.windowMs),
})
