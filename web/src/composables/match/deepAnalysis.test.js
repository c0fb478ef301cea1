// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const calls = []
const replies = {}
vi.mock('../../shell/invoke.js', async (importOriginal) => ({
  ...(await importOriginal()),
  isInShell: () => false,
  safeInvoke: async (name, args) => {
    calls.push([name, args])
    const reply = replies[name]
    return typeof reply === 'function' ? reply(args) : reply
  },
}))

const { useDeepAnalysis } = await import('./useDeepAnalysis.js')
const { useTaskStore } = await import('../../stores/task.js')

beforeEach(() => {
  setActivePinia(createPinia())
  calls.length = 0
  for (const k of Object.keys(replies)) delete replies[k]
})

describe('deep analysis of a pair', () => {
  it('enters stored analyses once, keeping the results the page already holds', async () => {
    const d = useDeepAnalysis()
    d.rememberResult(7, { workOrderId: null, score: 91, analysis: '已读过', pitchScript: '话术' })
    replies.get_analyzed_target_ids = [
      { targetId: 7, score: 60 },
      { targetId: 8, score: 72 },
    ]
    expect(await d.loadAnalyzedFromDB(3)).toEqual([7, 8])
    expect(d.viewedResults.value.get(7).analysis).toBe('已读过')
    expect(d.viewedResults.value.get(8)).toEqual({ workOrderId: null, score: 72, analysis: '', pitchScript: '' })
    expect([...d.analyzedCandidateIds.value]).toEqual([7, 8])
    replies.get_analyzed_target_ids = () => Promise.reject('数据库未初始化，请先登录')
    expect(await d.loadAnalyzedFromDB(3)).toEqual([])
  })

  it('follows only the latest request; its result arrives through the task store', async () => {
    const d = useDeepAnalysis()
    const store = useTaskStore()
    let n = 0
    replies.spawn_background_deep_analysis = () => `task-${++n}`
    const first = await d.openDeepAnalysis(3, 7)
    const second = await d.openDeepAnalysis(3, 8)
    expect(d.deepAnalyzingId.value).toBe(8)
    expect(store.tasks['task-2'].payload).toEqual({ initiatorId: 3, targetId: 8 })
    store._onDone({ taskId: 'task-1', aiResult: '{"workOrderId":null,"score":50,"analysis":"旧","pitchScript":""}' })
    store._onDone({ taskId: 'task-2', aiResult: '{"workOrderId":null,"score":88,"analysis":"新","pitchScript":"先聊旅行"}' })
    expect((await second.result).score).toBe(88)
    expect(first).not.toBeNull()
    expect(d.deepAnalyzingId.value).toBeNull()
    expect(d.viewedResults.value.has(7)).toBe(false)
    expect(d.viewedResults.value.get(8).analysis).toBe('新')
    expect(calls.filter(([name]) => name === 'spawn_background_deep_analysis').map(([, a]) => a)).toEqual([
      { jwtToken: '', initiatorId: 3, targetId: 7 },
      { jwtToken: '', initiatorId: 3, targetId: 8 },
    ])
  })

  it('frees the card when the submission comes back empty or the task fails', async () => {
    const d = useDeepAnalysis()
    const store = useTaskStore()
    replies.spawn_background_deep_analysis = ''
    expect(await d.openDeepAnalysis(3, 7)).toBeNull()
    expect(d.deepAnalyzingId.value).toBeNull()
    replies.spawn_background_deep_analysis = 'task-x'
    const pending = await d.openDeepAnalysis(3, 7)
    store._onError({ taskId: 'task-x', error: '深度分析超时（5分钟）' })
    expect(await pending.result).toBeNull()
    expect([d.deepAnalyzingId.value, document.body.textContent.includes('深度分析失败：深度分析超时（5分钟）')]).toEqual([null, true])
  })
})
