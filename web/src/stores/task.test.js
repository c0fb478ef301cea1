// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, vi, afterEach } from 'vitest'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { useTaskStore, EARLY_EVENT_TTL_MS } from './task.js'

const add = (store, id, type = 'ai-match') => store.addTask({ id, type, title: id, total: 10, progress: 0, targetRoute: '/match', payload: {} })
const settle = async () => {
  for (let i = 0; i < 5; i++) await nextTick()
}

beforeEach(() => setActivePinia(createPinia()))
afterEach(() => vi.useRealTimers())

describe('task store', () => {
  it('shows at most three tasks as running; the fourth starts when one ends', async () => {
    const store = useTaskStore()
    for (const id of ['a', 'b', 'c', 'd']) add(store, id)
    await settle()
    expect(['a', 'b', 'c', 'd'].map((id) => store.tasks[id].status)).toEqual(['Analyzing', 'Analyzing', 'Analyzing', 'Pending'])
    store.onDone({ taskId: 'b', historyId: 7 })
    await settle()
    expect([store.tasks.b.status, store.tasks.b.historyId, store.tasks.d.status]).toEqual(['Completed', 7, 'Analyzing'])
  })

  it('applies outcomes that arrived before the task was added', () => {
    const store = useTaskStore()
    store.onDone({ taskId: 'p', parsedData: '{"name":"张三"}' })
    store.onDone({ taskId: 'm', historyId: 3 })
    store.onError({ taskId: 'e', error: '后台 AI 匹配任务失败 [e]: 超时' })
    add(store, 'p', 'ai-parse')
    add(store, 'm')
    add(store, 'e')
    expect([store.tasks.p.status, store.tasks.p.payload.parsedData]).toEqual(['PendingConfirm', { name: '张三' }])
    expect([store.tasks.m.status, store.tasks.m.historyId]).toEqual(['Completed', 3])
    expect([store.tasks.e.status, store.tasks.e.error]).toEqual(['Failed', { message: '后台 AI 匹配任务失败 [e]: 超时' }])
  })

  it('drops buffered outcomes older than five minutes and progress for unknown tasks', () => {
    vi.useFakeTimers()
    const store = useTaskStore()
    store.onDone({ taskId: 'old', historyId: 1 })
    store.onProgress({ taskId: 'nobody', progress: 1, total: 2 })
    vi.advanceTimersByTime(EARLY_EVENT_TTL_MS + 1)
    add(store, 'old')
    expect(store.tasks.old.status).toBe('Pending')
    expect(store.progressMap).toEqual({})
  })

  it('keeps the last progress on completion, ignores a stale outcome and parses results as JSON', async () => {
    const store = useTaskStore()
    add(store, 'x', 'ai-deep-analysis')
    add(store, 'y', 'ai-parse')
    await settle()
    store.onProgress({ taskId: 'x', progress: 100, total: 100 })
    store.onDone({ taskId: 'x', aiResult: '{"score":88,"analysis":"互补","pitchScript":"先聊旅行","workOrderId":null}' })
    expect([store.tasks.x.progress, store.tasks.x.payload.aiResult.score, 'x' in store.progressMap]).toEqual([100, 88, false])
    store.onDone({ taskId: 'y', parsedData: 'not json' })
    store.cancelTask('y')
    expect([store.tasks.y.status, store.tasks.y.error.code, store.tasks.y.payload.parsedData]).toEqual(['Canceled', 'USER_CANCELED', undefined])
    store.onError({ taskId: 'y', error: 'late' })
    store.confirmTask('x')
    expect([store.tasks.y.status, store.tasks.x.status]).toEqual(['Canceled', 'Completed'])
  })
})
