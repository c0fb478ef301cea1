// The page's record of the core's background AI tasks (profile extraction, batch scoring, deep
// analysis). Pages add a task once the core accepted it; the store follows the core's task
// events, shows at most three as running, keeps each result until a page uses it, and keeps the
// tasks across restarts under "ai-tasks".
//
// The core may finish a task before the page has the reply of the command that started it, so
// outcomes for ids not yet known are held for five minutes and applied when the id is added.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { isInShell } from '../utils/invoke.js'
import { listen } from '../shell/index.js'

export const MAX_ANALYZING_TASKS = 3
export const EARLY_EVENT_TTL_MS = 300000
export const FINAL_TASK_STATUSES = ['Completed', 'Failed', 'Canceled']

const TRANSITIONS = {
  Pending: ['Analyzing', 'Completed', 'Failed', 'Canceled'],
  Analyzing: ['Completed', 'PendingConfirm', 'Failed'],
  PendingConfirm: ['Completed', 'Canceled'],
  Completed: [],
  Failed: [],
  Canceled: [],
}

export const TASK_STATUS_RANK = { Analyzing: 0, Pending: 1, PendingConfirm: 2, Completed: 3, Failed: 4, Canceled: 5 }
const rank = (status) => TASK_STATUS_RANK[status] ?? 6
const isFinal = (status) => FINAL_TASK_STATUSES.includes(status)
const doneTarget = (task) => (task.type === 'ai-parse' ? 'PendingConfirm' : 'Completed')

function parseJson(text) {
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    return { ok: false }
  }
}

export const useTaskStore = defineStore(
  'task',
  () => {
    const tasks = ref({})
    const progressMap = ref({})
    const earlyDone = new Map()
    const earlyError = new Map()
    let listening = false
    let subscribing = null

    const all = () => Object.values(tasks.value)
    const taskList = computed(() =>
      all().sort((a, b) => rank(a.status) - rank(b.status) || (b.createdAt ?? 0) - (a.createdAt ?? 0)),
    )
    const analyzingTasks = computed(() => all().filter((t) => t.status === 'Analyzing'))
    const pendingTasks = computed(() =>
      all()
        .filter((t) => t.status === 'Pending')
        .sort((a, b) => (a.createdAt ?? 0) - (b.createdAt ?? 0)),
    )
    const pendingConfirmTasks = computed(() => all().filter((t) => t.status === 'PendingConfirm'))
    const runningTasksCount = computed(() => analyzingTasks.value.length)
    const hasAnyTask = computed(() => all().length > 0)

    function transitionTaskState(id, to) {
      const task = tasks.value[id]
      if (!task) {
        console.error(`[TaskStore] Task ${id} not found`)
        throw new Error(`Task ${id} not found`)
      }
      if (!(TRANSITIONS[task.status] || []).includes(to)) {
        console.warn(`[TaskStore] Invalid transition: ${task.status} -> ${to}`)
        throw new Error(`Invalid state transition: ${task.status} -> ${to}`)
      }
      task.status = to
      if (to === 'Analyzing') task.startedAt = Date.now()
      if (isFinal(to)) task.completedAt = Date.now()
    }

    function dropProgress(id) {
      if (id in progressMap.value) delete progressMap.value[id]
    }

    function applyOutcome(id, target, update) {
      const task = tasks.value[id]
      try {
        transitionTaskState(id, target)
      } catch {
        if (task.status !== 'Pending') {
          console.warn(`[TaskStore] Ignoring stale ${target.toLowerCase()} event for task ${id} in state ${task.status}`)
          return
        }
        task.status = target
      }
      const now = Date.now()
      if (!task.startedAt) task.startedAt = now
      if (isFinal(target) || target === 'PendingConfirm') task.completedAt = now
      update(task)
      dropProgress(id)
    }

    function applyDone(id, event) {
      applyOutcome(id, doneTarget(tasks.value[id]), (task) => {
        if (event.historyId !== null && event.historyId !== undefined) task.historyId = event.historyId
        for (const key of ['aiResult', 'parsedData', 'mappingResult']) {
          if (event[key] === undefined || event[key] === null) continue
          const parsed = typeof event[key] === 'string' ? parseJson(event[key]) : { ok: true, value: event[key] }
          if (parsed.ok) task.payload = { ...(task.payload || {}), [key]: parsed.value }
        }
        const p = progressMap.value[id]
        if (p) {
          task.progress = p.progress
          task.total = p.total
        }
      })
    }

    function applyError(id, message) {
      applyOutcome(id, 'Failed', (task) => {
        task.error = { message }
      })
    }

    function onDone(payload) {
      const id = payload?.taskId
      if (!id) return
      if (!tasks.value[id]) {
        earlyDone.set(id, {
          historyId: payload.historyId,
          aiResult: payload.aiResult,
          parsedData: payload.parsedData,
          mappingResult: payload.mappingResult,
          receivedAt: Date.now(),
        })
        return
      }
      applyDone(id, payload)
    }

    function onError(payload) {
      const id = payload?.taskId
      if (!id) return
      if (!tasks.value[id]) {
        earlyError.set(id, { error: payload.error, receivedAt: Date.now() })
        return
      }
      applyError(id, payload.error)
    }

    function onProgress(payload) {
      const id = payload?.taskId
      if (!id || !tasks.value[id]) return
      progressMap.value[id] = { progress: payload.progress, total: payload.total }
    }

    function addTask({ id, type, title, total, progress, targetRoute, payload }) {
      tasks.value[id] = { id, type, title, total, progress, targetRoute, payload: payload ?? {}, status: 'Pending', createdAt: Date.now() }
      const now = Date.now()
      for (const buffer of [earlyDone, earlyError]) {
        for (const [key, entry] of buffer) if (now - entry.receivedAt > EARLY_EVENT_TTL_MS) buffer.delete(key)
      }
      if (earlyDone.has(id)) {
        const event = earlyDone.get(id)
        earlyDone.delete(id)
        applyDone(id, event)
      } else if (earlyError.has(id)) {
        const { error } = earlyError.get(id)
        earlyError.delete(id)
        applyError(id, error)
      }
      return id
    }

    function removeTask(id) {
      delete tasks.value[id]
      dropProgress(id)
    }

    function clearCompletedTasks() {
      for (const task of all()) if (isFinal(task.status)) removeTask(task.id)
    }

    function dispatchNextTask() {
      if (runningTasksCount.value >= MAX_ANALYZING_TASKS) return
      const next = pendingTasks.value[0]
      if (next) transitionTaskState(next.id, 'Analyzing')
    }

    function cancelTask(id, reason = '用户取消') {
      const task = tasks.value[id]
      if (!task || !['Pending', 'PendingConfirm'].includes(task.status)) return
      transitionTaskState(id, 'Canceled')
      task.error = { message: reason, code: 'USER_CANCELED' }
    }

    function confirmTask(id) {
      if (tasks.value[id]?.status === 'PendingConfirm') transitionTaskState(id, 'Completed')
    }

    async function setupListeners() {
      if (listening || !isInShell()) return
      if (subscribing) return subscribing
      subscribing = (async () => {
        const offs = []
        try {
          offs.push(await listen('task-done', (e) => onDone(e.payload)))
          offs.push(await listen('task-error', (e) => onError(e.payload)))
          offs.push(await listen('task-progress', (e) => onProgress(e.payload)))
          listening = true
        } catch (e) {
          for (const off of offs) off()
          console.error('[TaskStore] 订阅任务事件失败:', e)
        } finally {
          subscribing = null
        }
      })()
      return subscribing
    }

    function hydrateFromStorage() {
      if (!isInShell()) return
      for (const task of all()) {
        if (isFinal(task.status)) continue
        task.status = 'Failed'
        task.error = { message: '应用意外关闭导致任务中断', code: 'ORPHAN_TASK' }
        console.warn(`[TaskStore] Orphan task detected: ${task.id}`)
      }
    }

    watch([runningTasksCount, () => pendingTasks.value.length], () => dispatchNextTask(), { immediate: true })

    return {
      tasks, progressMap, taskList, analyzingTasks, pendingTasks, pendingConfirmTasks, runningTasksCount, hasAnyTask,
      addTask, removeTask, clearCompletedTasks, transitionTaskState, dispatchNextTask, cancelTask, confirmTask,
      setupListeners, hydrateFromStorage,
      // the event handlers, for the tests of the store
      onDone, onError, onProgress,
    }
  },
  { persist: { key: 'ai-tasks', pick: ['tasks'] } },
)
