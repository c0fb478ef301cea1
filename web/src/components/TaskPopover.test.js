// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createRouter, createMemoryHistory } from 'vue-router'
import ElementPlus, { ElMessage } from 'element-plus'
import * as Icons from '@element-plus/icons-vue'

// The core answers `find_work_order_for_pair` from `pairs` ("i-t" -> work order id, or an error).
const pairs = {}
const asked = []
vi.mock('../shell/index.js', () => ({
  isInShell: () => true,
  listen: vi.fn(),
  invoke: vi.fn(async (name, args) => {
    if (name !== 'find_work_order_for_pair') throw `Command ${name} not found`
    asked.push(args)
    const answer = pairs[`${args.initiatorId}-${args.targetId}`]
    if (answer instanceof Error) throw answer.message
    return answer ?? null
  }),
}))

const { default: TaskPopover } = await import('./TaskPopover.vue')
const { useTaskStore } = await import('../stores/task.js')
const { openTaskResult, taskTimeText } = await import('../services/taskPopover.js')

const Blank = { template: '<div />' }
function makeRouter() {
  return createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: Blank },
      { path: '/match', component: Blank },
      { path: '/onboarding', component: Blank },
      { path: '/crm/client/:id', name: 'ClientDetail', component: Blank },
      { path: '/match/result/:id', name: 'MatchResult', component: Blank },
      { path: '/work-orders/:id', name: 'WorkOrderDetail', component: Blank },
      { path: '/crm', component: Blank },
    ],
  })
}

let seq = 0
const task = (fields) => ({
  id: `t${++seq}`, type: 'ai-parse', title: '任务', total: 100, progress: 0, targetRoute: '/onboarding',
  payload: {}, status: 'Pending', createdAt: Date.now() - seq, ...fields,
})

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  sessionStorage.clear()
  for (const k of Object.keys(pairs)) delete pairs[k]
  asked.length = 0
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('where a click on a task leads', () => {
  it.each([
    ['an extraction waiting for confirmation of a client', { status: 'PendingConfirm', payload: { memberId: 5 } }, '/onboarding?taskId=ID&id=5'],
    ['an extraction waiting for confirmation of a new record', { status: 'PendingConfirm' }, '/onboarding?taskId=ID'],
    ['another waiting task with its target route', { type: 'ai-match', status: 'PendingConfirm', targetRoute: '/crm' }, '/crm?taskId=ID'],
    ['a finished extraction of a client', { status: 'Completed', payload: { memberId: 9 } }, '/crm/client/9'],
    ['a failed extraction of a new record', { status: 'Failed' }, '/onboarding?taskId=ID'],
    ['a spreadsheet mapping', { type: 'ai-excel', status: 'Completed' }, '/onboarding'],
    ['a batch scoring without history', { type: 'ai-match', status: 'Failed' }, '/match'],
    ['a deep analysis whose result names its work order', { type: 'ai-deep-analysis', status: 'Completed', payload: { initiatorId: 1, targetId: 2, aiResult: { workOrderId: 31 } } }, '/work-orders/31'],
    ['a failed deep analysis without result or pair', { type: 'ai-deep-analysis', status: 'Failed' }, '/match'],
  ])('%s', async (_, fields, expected) => {
    const router = makeRouter()
    await router.push('/')
    const t = task(fields)
    await openTaskResult(router, t)
    expect(router.currentRoute.value.fullPath).toBe(expected.replace('ID', t.id))
  })

  it('opens a batch scoring with its history id and a fresh stamp', async () => {
    const router = makeRouter()
    await router.push('/')
    await openTaskResult(router, task({ type: 'ai-match', status: 'Completed', historyId: 12 }))
    const { path, query } = router.currentRoute.value
    expect(path).toBe('/match')
    expect(query.historyId).toBe('12')
    expect(Number(query._t)).toBeGreaterThan(0)
  })

  it('asks the core for the work order of the pair, and replaces the route on a work-order page', async () => {
    pairs['1-2'] = 44
    const router = makeRouter()
    await router.push('/')
    await router.push('/work-orders/3')
    const t = task({ type: 'ai-deep-analysis', status: 'Completed', payload: { initiatorId: 1, targetId: 2, aiResult: { score: 80 } } })
    await openTaskResult(router, t)
    expect(asked).toEqual([{ initiatorId: 1, targetId: 2 }])
    expect(router.currentRoute.value.fullPath).toBe('/work-orders/44')
    router.back()
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/')
  })

  it('opens the result view when the pair has no work order or the question fails', async () => {
    pairs['1-2'] = new Error('数据库错误: locked')
    const router = makeRouter()
    await router.push('/')
    const t = task({ type: 'ai-deep-analysis', status: 'Completed', historyId: 8, payload: { initiatorId: 1, targetId: 2, aiResult: { score: 80, workOrderId: null } } })
    await openTaskResult(router, t)
    expect(router.currentRoute.value.name).toBe('MatchResult')
    expect(router.currentRoute.value.params.id).toBe('2')
    expect(JSON.parse(sessionStorage.getItem('matchResult_2'))).toEqual({ aiResult: { score: 80, workOrderId: null }, historyId: 8, initiatorId: 1, targetId: 2 })
  })

  it('says so for a type it cannot open, and stays', async () => {
    const info = vi.spyOn(ElMessage, 'info').mockImplementation(() => {})
    const router = makeRouter()
    await router.push('/crm')
    await openTaskResult(router, task({ type: 'ai-unknown', status: 'Completed' }))
    expect(info).toHaveBeenCalledWith('暂不支持跳转该类型任务')
    expect(router.currentRoute.value.fullPath).toBe('/crm')
  })
})

describe('the task popover', () => {
  async function mountPopover() {
    const pinia = createPinia()
    setActivePinia(pinia)
    const router = makeRouter()
    await router.push('/crm')
    const w = mount(TaskPopover, {
      global: { plugins: [pinia, router, ElementPlus], components: Icons },
      attachTo: document.body,
    })
    await flushPromises()
    return { w, router, store: useTaskStore() }
  }
  const popper = () => document.body.querySelector('.task-popover')
  const openIt = async (w) => {
    await w.find('.task-button').trigger('click')
    await flushPromises()
  }

  it('shows the running count capped at 9 and spins while a task runs', async () => {
    const { w, store } = await mountPopover()
    expect(w.find('.el-badge__content').exists() && w.find('.el-badge__content').isVisible()).toBe(false)
    for (let i = 0; i < 10; i++) {
      const t = task({ status: 'Analyzing' })
      store.tasks[t.id] = t
    }
    await flushPromises()
    expect(w.find('.el-badge__content').text()).toBe('9+')
    expect(w.find('.task-button .el-icon').classes()).toContain('is-loading')
    for (const id of Object.keys(store.tasks).slice(2)) store.tasks[id].status = 'Completed'
    await flushPromises()
    expect(w.find('.el-badge__content').text()).toBe('2')
    w.unmount()
  })

  it('lists progress, outcomes and their buttons, clears finished tasks and shows 暂无任务 when empty', async () => {
    const { w, store } = await mountPopover()
    const running = task({ title: '正在解析张三', status: 'Analyzing', total: 10 })
    const waiting = task({ title: '等待确认', status: 'PendingConfirm', completedAt: Date.now() })
    const failed = task({ title: '失败的', status: 'Failed', error: { message: '应用意外关闭导致任务中断' } })
    const done = task({ title: '完成的', type: 'ai-match', status: 'Completed' })
    for (const t of [running, waiting, failed, done]) store.tasks[t.id] = t
    store.progressMap[running.id] = { progress: 3, total: 10 }
    await openIt(w)
    const items = [...popper().querySelectorAll('.task-item')]
    const texts = items.map((li) => li.textContent.replace(/\s+/g, ' ').trim())
    expect(texts[0]).toMatch(/正在解析张三.*进行中.*3\/10 \(30%\).*取消/)
    expect(texts[1]).toMatch(/等待确认.*待确认.*点击查看 →/)
    expect(texts[1]).toContain(taskTimeText(waiting.completedAt))
    expect(texts[2]).toMatch(/完成的.*已完成.*点击查看.*清除/)
    expect(texts[3]).toMatch(/失败的.*失败.*应用意外关闭导致任务中断/)
    expect(texts[3]).not.toContain('取消')

    const clearOne = [...items[2].querySelectorAll('button')].find((b) => b.textContent.trim() === '清除')
    clearOne.click()
    await flushPromises()
    expect(store.tasks[done.id]).toBeUndefined()

    ;[...popper().querySelectorAll('button')].find((b) => b.textContent.includes('清除已完成')).click()
    await flushPromises()
    expect(Object.keys(store.tasks).sort()).toEqual([running.id, waiting.id].sort())

    delete store.tasks[running.id]
    delete store.tasks[waiting.id]
    await flushPromises()
    expect(popper().textContent).toContain('暂无任务')
    w.unmount()
  })

  it('closes on a click on a task and opens its result; 取消 cancels without opening', async () => {
    const { w, router, store } = await mountPopover()
    // three analysing tasks keep the fourth one queued
    for (let i = 0; i < 3; i++) {
      const t = task({ status: 'Analyzing' })
      store.tasks[t.id] = t
    }
    const queued = task({ title: '排队中', status: 'Pending', type: 'ai-deep-analysis' })
    const waiting = task({ title: '等待确认', status: 'PendingConfirm', payload: { memberId: 5 } })
    store.tasks[queued.id] = queued
    store.tasks[waiting.id] = waiting
    await openIt(w)
    const byTitle = (title) => [...popper().querySelectorAll('.task-item')].find((li) => li.textContent.includes(title))

    ;[...byTitle('排队中').querySelectorAll('button')].find((b) => b.textContent.trim() === '取消').click()
    await flushPromises()
    expect(store.tasks[queued.id].status).toBe('Canceled')
    expect(store.tasks[queued.id].error).toEqual({ message: '用户取消', code: 'USER_CANCELED' })
    expect(router.currentRoute.value.fullPath).toBe('/crm')

    byTitle('等待确认').click()
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe(`/onboarding?taskId=${waiting.id}&id=5`)
    expect(w.findComponent({ name: 'ElPopover' }).props('visible')).toBe(false)
    w.unmount()
  })
})

describe('task times', () => {
  it.each([
    [new Date(2026, 11, 16, 9, 5).getTime(), '09:05'],
    [new Date(2026, 2, 4, 18, 30).getTime(), '03/04 18:30'],
    [undefined, ''],
  ])('%s', (ms, text) => {
    expect(taskTimeText(ms, new Date(2026, 11, 16, 23, 59))).toBe(text)
  })
})
