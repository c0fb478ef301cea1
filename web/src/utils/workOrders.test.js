import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, it, expect } from 'vitest'
import {
  scoresAtRecords,
  FINAL_STATUSES,
  WORK_ORDER_STATUSES,
  WORK_ORDER_TRANSITIONS,
  TERMINATION_REASONS,
  clientOptionsOf,
  filterWorkOrders,
  isAllowedTransition,
  isFinalStatus,
  nextStatuses,
  progressRecordKind,
  workOrderStatusColour,
} from './workOrders.js'
import { workOrderStatusTagType } from './display.js'

// The core's states, moves and termination reasons (src/models/enums.cpp), as the page's copies
// must be: a move or a reason changed on one side alone fails here.
const ENUMS = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../../src/models/enums.cpp'), 'utf8')
const coreLabel = Object.fromEntries([...ENUMS.matchAll(/\{WorkOrderStatus::(\w+), "([^"]+)"\}/g)].map((m) => [m[1], m[2]]))
const coreMoves = Object.fromEntries(
  [...ENUMS.matchAll(/\{WorkOrderStatus::(\w+), \{([^}]*)\}, \d+\}/g)].map((m) => [
    coreLabel[m[1]],
    [...m[2].matchAll(/WorkOrderStatus::(\w+)/g)].map((to) => coreLabel[to[1]]),
  ]),
)
const coreReasons = [...ENUMS.matchAll(/\{TerminationReasonCode::\w+, "\w+", "([^"]+)"\}/g)].map((m) => m[1])

describe('work-order states', () => {
  it('are the core states, moves, closed states and termination reasons', () => {
    expect(WORK_ORDER_STATUSES).toEqual(Object.values(coreLabel))
    expect(WORK_ORDER_TRANSITIONS).toEqual(coreMoves)
    expect(FINAL_STATUSES).toEqual(['成功脱单', '已终止'])
    expect(TERMINATION_REASONS).toEqual(coreReasons)
  })

  it('labels each state with its tag type and menu colour, unknown ones as info and grey', () => {
    const table = WORK_ORDER_STATUSES.map((s) => [s, workOrderStatusTagType(s), workOrderStatusColour(s), isFinalStatus(s)])
    expect(table).toEqual([
      ['待双方确认', 'warning', '#e6a23c', false],
      ['约见排期中', 'primary', '#409eff', false],
      ['撮合跟进中', 'info', '#67c23a', false],
      ['成功脱单', 'success', '#f56c6c', true],
      ['已终止', 'danger', '#909399', true],
    ])
    expect([workOrderStatusTagType('草稿'), workOrderStatusColour('草稿'), isFinalStatus('草稿')]).toEqual(['info', '#909399', false])
    expect(TERMINATION_REASONS).toEqual(['对方拒绝', '客户取消', '退费关闭', '其他'])
  })

  it('allows only the next state or a termination, never back, never a skip, nothing from a final state', () => {
    expect(nextStatuses('约见排期中')).toEqual(['撮合跟进中', '已终止'])
    const allowed = []
    for (const from of WORK_ORDER_STATUSES) for (const to of WORK_ORDER_STATUSES) if (isAllowedTransition(from, to)) allowed.push(`${from}→${to}`)
    expect(allowed).toEqual([
      '待双方确认→约见排期中',
      '待双方确认→已终止',
      '约见排期中→撮合跟进中',
      '约见排期中→已终止',
      '撮合跟进中→成功脱单',
      '撮合跟进中→已终止',
    ])
    expect(nextStatuses('草稿')).toEqual([])
    expect(nextStatuses('constructor')).toEqual([])
  })

  it('tells the deep-analysis record, a later AI analysis and a manual follow-up apart', () => {
    expect(progressRecordKind({ isAiGenerated: true, rawInputText: null, aiAdvice: null, extractedProgress: '互补' })).toBe('deep')
    expect(progressRecordKind({ isAiGenerated: true, rawInputText: '聊得不错', aiAdvice: null })).toBe('ai')
    expect(progressRecordKind({ isAiGenerated: true, rawInputText: null, aiAdvice: '多约见' })).toBe('ai')
    expect(progressRecordKind({ isAiGenerated: false, rawInputText: null })).toBe('manual')
  })
})

describe('work-order list filtering', () => {
  const rows = [
    { id: 1, initiatorId: 10, initiatorName: '张伟', targetId: 20, targetName: '李娜', status: '已终止', terminationReason: '退费关闭', ownerMatchmakerId: 2, initiatorMatchmakerId: 2, targetMatchmakerId: 3, matchmakerName: '王红娘', createdAt: '2026-12-16 09:00:00' },
    { id: 2, initiatorId: 11, initiatorName: '赵强', targetId: null, targetName: null, status: '约见排期中', terminationReason: null, ownerMatchmakerId: null, initiatorMatchmakerId: 4, targetMatchmakerId: null, matchmakerName: '孙红娘', createdAt: '2026-12-15 18:00:00' },
  ]
  const ids = (criteria) => filterWorkOrders(rows, criteria).map((r) => r.id)

  it('applies each criterion and skips empty ones', () => {
    expect(ids({})).toEqual([1, 2])
    expect(ids({ keyword: ' 退费 ', status: [], clientIds: [] })).toEqual([1])
    expect(ids({ keyword: '孙' })).toEqual([2])
    expect(ids({ status: ['约见排期中', '撮合跟进中'] })).toEqual([2])
    expect(ids({ ownerMatchmakerIds: [2, 4] })).toEqual([1])
    expect(ids({ involvedMatchmakerIds: [4] })).toEqual([2])
    expect(ids({ involvedMatchmakerIds: [3] })).toEqual([1])
    expect(ids({ clientIds: [20] })).toEqual([1])
    expect(ids({ createdDate: '2026-12-15' })).toEqual([2])
  })

  it('offers the clients of the loaded work orders and the one the route names, by name', () => {
    expect(clientOptionsOf(rows, { id: 99, name: '陈静' })).toEqual([
      { value: 99, label: '陈静' },
      { value: 20, label: '李娜' },
      { value: 10, label: '张伟' },
      { value: 11, label: '赵强' },
    ])
    expect(clientOptionsOf(rows, { id: 10, name: '别名' }).find((o) => o.value === 10).label).toBe('张伟')
  })
})

describe('the score of each progress record', () => {
  it('gives an older record the score it was written with, not the one a later analysis set', () => {
    // newest first: an analysis that took 81 down to 74, a manual note, the deep analysis at 81
    const records = [{ scoreDelta: -7 }, { scoreDelta: 0 }, { scoreDelta: 0 }]
    expect(scoresAtRecords(records, 74)).toEqual([74, 81, 81])
    expect(scoresAtRecords([{ scoreDelta: 5 }, { scoreDelta: -3 }, {}], 70.5)).toEqual([70.5, 65.5, 68.5])
  })
  it('gives no score where the work order has none', () => {
    expect(scoresAtRecords([{ scoreDelta: 3 }], null)).toEqual([null])
    expect(scoresAtRecords(undefined, 80)).toEqual([])
  })
})
