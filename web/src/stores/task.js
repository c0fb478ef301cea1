// The page's record of the core's background AI tasks: added when the core accepted one, moved
// by its "task-progress" / "task-done" / "task-error" events, shown as at most three running, and
// kept across restarts in local storage ("ai-tasks"), without the contact values of a parsed
// profile: those are sealed wherever the application keeps them, and page storage is clear text.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { isInShell } from '../shell/invoke.js'
import { listen } from '../shell/index.js'
import { CONTACT_FIELDS } from '../utils/memberForm.js'

export const MAX_ANALYZING_TASKS = 3
export const EARLY_EVENT_TTL_MS = 300000
export const TASK_STATUS_RANK = { Analyzing: 0, Pending: 1, PendingConfirm: 2, Completed: 3, Failed: 4, Canceled: 5 }
const FINAL = ['Completed', 'Failed', 'Canceled']
const TRANSITIONS = {
  Pending: ['Analyzing', 'Completed', 'Failed', 'Canceled'],
  Analyzing: ['Completed', 'PendingConfirm', 'Failed'],
  PendingConfirm: ['Completed', 'Canceled'],
  Completed: [],
  Failed: [],
  Canceled: [],
}
// Tasks the core was still working on when the page went away; their results can never arrive.
const ORPHANED_AT_RESTART = ['Pending', 'Analyzing']

const rank = (s) => TASK_STATUS_RANK[s] ?? 6
const isFinal = (s) => FINAL.includes(s)

// The stored form of the tasks: every task as it is, but the profiles in its results without their
// contact values (a task restored after a restart offers its result with those fields empty).
const RESULT_PROFILES = ['parsedData', 'aiResult']
function withoutContacts(profile) {
  if (!profile || typeof profile !== 'object' || Array.isArray(profile)) return profile
  const kept = { ...profile }
  for (const key of CONTACT_FIELDS) delete kept[key]
  return kept
}
export function storableTasks(state) {
  const tasks = {}
  for (const [id, task] of Object.entries(state?.tasks || {})) {
    const payload = { ...(task?.payload || {}) }
    for (const key of RESULT_PROFILES) if (key in payload) payload[key] = withoutContacts(payload[key])
    tasks[id] = { ...task, payload }
  }
  return { ...state, tasks }
}

function parseJson(text) {
  if (typeof text !== 'string') return { ok: false }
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
    const earlyErrors = new Map()
    let listening = false

    const list = () => Object.values(tasks.value)
    const taskList = computed(() =>
      list().sort((a, b) => rank(a.status) - rank(b.status) || (b.createdAt || 0) - (a.createdAt || 0)),
    )
    const analyzingTasks = computed(() => list().filter((t) => t.status === 'Analyzing'))
    const pendingTasks = computed(() =>
      list()
        .filter((t) => t.status === 'Pending')
        .sort((a, b) => (a.createdAt || 0) - (b.createdAt || 0)),
    )
    const pendingConfirmTasks = computed(() => list().filter((t) => t.status === 'PendingConfirm'))
    const runningTasksCount = computed(() => analyzingTasks.value.length)
    const hasAnyTask = computed(() => list().length > 0)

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

    function dispatchNextTask() {
      if (analyzingTasks.value.length >= MAX_ANALYZING_TASKS) return
      const next = pendingTasks.value[0]
      if (next) transitionTaskState(next.id, 'Analyzing')
    }

    watch(
      () => [analyzingTasks.value.length, pendingTasks.value.length],
      () => dispatchNextTask(),
    )

    // An outcome may reach a task that the local queue has not moved on yet (the core had finished
    // before the page drew it as running): a pending task takes any outcome directly.
    function applyOutcome(id, target, update) {
      const task = tasks.value[id]
      if (!task) return
      if (task.status === 'Pending') {
        task.status = target
        if (isFinal(target)) task.completedAt = Date.now()
      } else if ((TRANSITIONS[task.status] || []).includes(target)) {
        transitionTaskState(id, target)
      } else {
        console.warn(`[TaskStore] Ignoring stale ${target.toLowerCase()} event for task ${id} in state ${task.status}`)
        return
      }
      if (!task.startedAt) task.startedAt = Date.now()
      if (isFinal(target) || target === 'PendingConfirm') task.completedAt = Date.now()
      update(task)
      delete progressMap.value[id]
    }

    const doneTarget = (task) => (task.type === 'ai-parse' ? 'PendingConfirm' : 'Completed')

    function applyDone(id, event) {
      const task = tasks.value[id]
      applyOutcome(id, doneTarget(task), (t) => {
        if (event.historyId !== null && event.historyId !== undefined) t.historyId = event.historyId
        for (const key of ['aiResult', 'parsedData', 'mappingResult']) {
          if (event[key] === undefined) continue
          const parsed = parseJson(event[key])
          if (parsed.ok) t.payload = { ...(t.payload || {}), [key]: parsed.value }
        }
        const p = progressMap.value[id]
        if (p) {
          t.progress = p.progress
          t.total = p.total
        }
      })
    }

    function applyError(id, message) {
      applyOutcome(id, 'Failed', (t) => {
        t.error = { message }
      })
    }

    function onDone(payload = {}) {
      const id = payload.taskId
      if (!id) return
      if (!tasks.value[id]) {
        earlyDone.set(id, { ...payload, receivedAt: Date.now() })
        return
      }
      applyDone(id, payload)
    }

    function onError(payload = {}) {
      const id = payload.taskId
      if (!id) return
      if (!tasks.value[id]) {
        earlyErrors.set(id, { error: payload.error, receivedAt: Date.now() })
        return
      }
      applyError(id, payload.error)
    }

    function onProgress(payload = {}) {
      const id = payload.taskId
      if (!id || !tasks.value[id]) return
      progressMap.value[id] = { progress: payload.progress, total: payload.total }
    }

    function addTask({ id, type, title, total, progress, targetRoute, payload }) {
      tasks.value[id] = { id, type, title, total, progress, targetRoute, payload: payload || {}, status: 'Pending', createdAt: Date.now() }
      const now = Date.now()
      for (const buffer of [earlyDone, earlyErrors]) {
        for (const [key, entry] of buffer) if (now - entry.receivedAt > EARLY_EVENT_TTL_MS) buffer.delete(key)
      }
      if (earlyDone.has(id)) {
        const event = earlyDone.get(id)
        earlyDone.delete(id)
        applyDone(id, event)
      } else if (earlyErrors.has(id)) {
        const event = earlyErrors.get(id)
        earlyErrors.delete(id)
        applyError(id, event.error)
      }
      return id
    }

    function removeTask(id) {
      delete tasks.value[id]
      delete progressMap.value[id]
    }

    function clearCompletedTasks() {
      for (const t of list()) if (isFinal(t.status)) removeTask(t.id)
    }

    function cancelTask(id, reason = '用户取消') {
      const task = tasks.value[id]
      if (!task || !['Pending', 'PendingConfirm'].includes(task.status)) return
      task.status = 'Canceled'
      task.completedAt = Date.now()
      task.error = { message: reason, code: 'USER_CANCELED' }
    }

    // The user saved the task's result; `memberId` names the client it was saved as, which the
    // task popover then opens.
    function confirmTask(id, { memberId } = {}) {
      const task = tasks.value[id]
      if (task?.status !== 'PendingConfirm') return
      transitionTaskState(id, 'Completed')
      if (memberId) task.payload = { ...(task.payload || {}), memberId }
    }

    async function setupListeners() {
      if (!isInShell() || listening) return
      const stops = []
      try {
        stops.push(await listen('task-done', ({ payload }) => onDone(payload)))
        stops.push(await listen('task-error', ({ payload }) => onError(payload)))
        stops.push(await listen('task-progress', ({ payload }) => onProgress(payload)))
        listening = true
      } catch (e) {
        console.warn('[TaskStore] 监听后台任务事件失败:', e)
        for (const stop of stops) stop?.()
      }
    }

    // A task the core was still running when the page last went away can never finish; one that
    // had finished and waits for the user's confirmation keeps its result.
    function hydrateFromStorage() {
      if (!isInShell()) return
      for (const t of list()) {
        if (!ORPHANED_AT_RESTART.includes(t.status)) continue
        t.status = 'Failed'
        t.completedAt = Date.now()
        t.error = { message: '应用意外关闭导致任务中断', code: 'ORPHAN_TASK' }
        console.warn(`[TaskStore] Orphan task detected: ${t.id}`)
      }
    }

    return {
      tasks, progressMap, taskList, analyzingTasks, pendingTasks, pendingConfirmTasks, runningTasksCount, hasAnyTask,
      addTask, removeTask, clearCompletedTasks, transitionTaskState, dispatchNextTask, cancelTask, confirmTask,
      setupListeners, hydrateFromStorage,
      // the event handlers, for the page's own tests of the event rules
      _onDone: onDone, _onError: onError, _onProgress: onProgress,
    }
  },
  {
    persist: {
      key: 'ai-tasks',
      pick: ['tasks'],
      serializer: { serialize: (state) => JSON.stringify(storableTasks(state)), deserialize: JSON.parse },
    },
  },
)
