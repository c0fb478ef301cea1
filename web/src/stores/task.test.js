// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import piniaPluginPersistedstate from 'pinia-plugin-persistedstate'
import { createApp, nextTick } from 'vue'

// The core's three task events, delivered by the test through the captured listeners.
const handlers = {}
vi.mock('../shell/index.js', () => ({
  isInShell: () => true,
  invoke: vi.fn(),
  listen: vi.fn(async (event, cb) => {
    handlers[event] = cb
    return () => delete handlers[event]
  }),
}))

const { useTaskStore } = await import('./task.js')

function freshStore() {
  // Pinia applies plugins only once it is installed in an application.
  const pinia = createPinia()
  pinia.use(piniaPluginPersistedstate)
  createApp({}).use(pinia)
  setActivePinia(pinia)
  return useTaskStore()
}
const emit = (event, payload) => handlers[event]({ event, payload })
const add = (store, id, type = 'ai-parse') =>
  store.addTask({ id, type, title: id, total: 100, progress: 0, targetRoute: '/onboarding', payload: {} })

beforeEach(() => {
  localStorage.clear()
  for (const k of Object.keys(handlers)) delete handlers[k]
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('restart', () => {
  it('fails only the tasks the core was still running; a result waiting for confirmation stays', async () => {
    const before = freshStore()
    for (const id of ['pending', 'analyzing', 'confirm', 'done']) add(before, id)
    before.tasks.pending.status = 'Pending'
    before.tasks.analyzing.status = 'Analyzing'
    before.tasks.confirm.status = 'PendingConfirm'
    before.tasks.confirm.payload = { parsedData: { name: '张三' } }
    before.tasks.done.status = 'Completed'
    await nextTick()
    const stored = JSON.parse(localStorage.getItem('ai-tasks'))
    expect(Object.keys(stored.tasks)).toHaveLength(4)

    const after = freshStore()
    after.hydrateFromStorage()
    expect(after.tasks.pending.status).toBe('Failed')
    expect(after.tasks.analyzing.error).toEqual({ message: '应用意外关闭导致任务中断', code: 'ORPHAN_TASK' })
    expect(after.tasks.confirm.status).toBe('PendingConfirm')
    expect(after.tasks.confirm.payload.parsedData).toEqual({ name: '张三' })
    expect(after.tasks.done.status).toBe('Completed')
  })
})

describe('events and the local queue', () => {
  it('shows three tasks as analysing and starts the fourth when one ends', async () => {
    const store = freshStore()
    await store.setupListeners()
    for (const id of ['a', 'b', 'c', 'd']) add(store, id, 'ai-match')
    await nextTick()
    expect(['a', 'b', 'c', 'd'].map((id) => store.tasks[id].status)).toEqual(['Analyzing', 'Analyzing', 'Analyzing', 'Pending'])
    emit('task-done', { taskId: 'b', historyId: 12 })
    await nextTick()
    expect(store.tasks.b).toMatchObject({ status: 'Completed', historyId: 12 })
    expect(store.tasks.d.status).toBe('Analyzing')
    expect(store.taskList.map((t) => t.id).slice(0, 3).sort()).toEqual(['a', 'c', 'd'])
  })

  it('applies outcomes that arrive before the task is added, and a readable result only', async () => {
    const store = freshStore()
    await store.setupListeners()
    emit('task-done', { taskId: 'early', parsedData: '{"name":"李四"}' })
    emit('task-error', { taskId: 'err', error: '后台 AI 解析任务失败' })
    emit('task-progress', { taskId: 'nobody', progress: 5, total: 100 })
    add(store, 'early')
    add(store, 'err')
    expect(store.tasks.early.status).toBe('PendingConfirm')
    expect(store.tasks.early.payload.parsedData).toEqual({ name: '李四' })
    expect(store.tasks.err).toMatchObject({ status: 'Failed', error: { message: '后台 AI 解析任务失败' } })
    expect(store.progressMap.nobody).toBeUndefined()

    add(store, 'broken')
    emit('task-done', { taskId: 'broken', parsedData: 'not json' })
    expect(store.tasks.broken.status).toBe('PendingConfirm')
    expect(store.tasks.broken.payload.parsedData).toBeUndefined()
  })

  it('takes a parse result that arrives before the queue moved the task, without a warning', async () => {
    const store = freshStore()
    await store.setupListeners()
    add(store, 'quick')
    emit('task-done', { taskId: 'quick', parsedData: '{"name":"李四"}' })
    expect(store.tasks.quick.status).toBe('PendingConfirm')
    expect(console.warn).not.toHaveBeenCalled()
    store.confirmTask('quick', { memberId: 8 })
    expect(store.tasks.quick).toMatchObject({ status: 'Completed', payload: { memberId: 8 } })
  })

  it('keeps a parsed profile\'s contact values out of local storage, and the rest of it in', async () => {
    const store = freshStore()
    await store.setupListeners()
    add(store, 'parse')
    const profile = { name: '李四', phone: '13800000004', wechat: 'lisi_wx', qq: 'qq8848', otherSocialMedia: '抖音 lisi', hobbies: '摄影' }
    emit('task-done', { taskId: 'parse', parsedData: JSON.stringify(profile) })
    await nextTick()
    expect(store.tasks.parse.payload.parsedData).toEqual(profile)
    const stored = localStorage.getItem('ai-tasks')
    for (const value of ['13800000004', 'lisi_wx', 'qq8848', '抖音']) expect(stored).not.toContain(value)
    expect(JSON.parse(stored).tasks.parse.payload.parsedData).toEqual({ name: '李四', hobbies: '摄影' })
  })

  it('ignores an outcome for a cancelled task and guards the moves', async () => {
    const store = freshStore()
    await store.setupListeners()
    add(store, 'x', 'ai-match')
    await nextTick()
    store.cancelTask('x')
    expect(store.tasks.x.status).toBe('Analyzing')
    add(store, 'p')
    store.tasks.p.status = 'PendingConfirm'
    store.cancelTask('p')
    expect(store.tasks.p).toMatchObject({ status: 'Canceled', error: { code: 'USER_CANCELED', message: '用户取消' } })
    emit('task-done', { taskId: 'p', parsedData: '{}' })
    expect(store.tasks.p.status).toBe('Canceled')
    expect(() => store.transitionTaskState('p', 'Completed')).toThrow('Invalid state transition: Canceled -> Completed')
    expect(() => store.transitionTaskState('nope', 'Completed')).toThrow('Task nope not found')
  })
})
