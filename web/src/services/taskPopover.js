// What the top bar's task popover shows of a background AI task, and where a click on a task leads.
import { ElMessage } from 'element-plus'
import { findWorkOrderForPair, openClientDetail, openMatchResult, withFreshStamp } from './match.js'

export const RUNNING_BADGE_MAX = 9

const STATUS_TAGS = {
  Completed: { label: '已完成', type: 'success' },
  Failed: { label: '失败', type: 'danger' },
  Canceled: { label: '已取消', type: 'danger' },
  PendingConfirm: { label: '待确认', type: 'warning' },
}

export const taskStatusTag = (status) => STATUS_TAGS[status] || { label: '进行中', type: 'primary' }

const TYPE_ICONS = {
  'ai-parse': 'DocumentAdd',
  'ai-match': 'Connection',
  'ai-deep-analysis': 'DataAnalysis',
  'ai-excel': 'Grid',
}
export const taskTypeIcon = (type) => TYPE_ICONS[type] || 'Cpu'

const two = (n) => String(n).padStart(2, '0')

// "14:05" for a moment of today, "12/03 14:05" for one of another day; empty without a moment.
export function taskTimeText(ms, now = new Date()) {
  if (!ms) return ''
  const d = new Date(ms)
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()
  return sameDay ? time : `${two(d.getMonth() + 1)}/${two(d.getDate())} ${time}`
}

// {percentage, text} of an analysing task: the last progress event, else the task's own pair.
export function taskProgress(task, progressEntry) {
  const progress = Number(progressEntry?.progress ?? task.progress ?? 0) || 0
  const total = Number(progressEntry?.total ?? task.total ?? 0) || 0
  const percentage = total > 0 ? Math.min(100, Math.max(0, Math.round((progress / total) * 100))) : 0
  return { percentage, text: `${progress}/${total} (${percentage}%)` }
}

function positive(value) {
  const n = Number(value)
  return Number.isInteger(n) && n > 0 ? n : null
}

async function openDeepAnalysis(router, task) {
  const payload = task.payload || {}
  const result = payload.aiResult
  let workOrderId = positive(result?.workOrderId)
  if (!workOrderId && payload.initiatorId && payload.targetId) {
    try {
      workOrderId = positive(await findWorkOrderForPair(payload.initiatorId, payload.targetId))
    } catch {
      // without a work order the result view or the match page opens instead
    }
  }
  if (workOrderId) {
    const target = { name: 'WorkOrderDetail', params: { id: String(workOrderId) } }
    return router.currentRoute.value?.name === 'WorkOrderDetail' ? router.replace(target) : router.push(target)
  }
  if (result) {
    return openMatchResult(router, {
      aiResult: result,
      historyId: task.historyId ?? null,
      initiatorId: payload.initiatorId,
      targetId: payload.targetId,
    })
  }
  return router.push('/match')
}

// Opens what the task produced; a type the page cannot show gives a message instead.
export async function openTaskResult(router, task) {
  const payload = task.payload || {}
  if (task.status === 'PendingConfirm') {
    if (task.type === 'ai-parse') {
      const query = { taskId: task.id }
      if (payload.memberId) query.id = String(payload.memberId)
      return router.push({ path: '/onboarding', query })
    }
    if (task.targetRoute) return router.push({ path: task.targetRoute, query: { taskId: task.id } })
  }
  switch (task.type) {
    case 'ai-deep-analysis':
      return openDeepAnalysis(router, task)
    case 'ai-match':
      return task.historyId
        ? router.push({ path: '/match', query: withFreshStamp({ historyId: String(task.historyId) }) })
        : router.push('/match')
    case 'ai-parse':
      return payload.memberId
        ? openClientDetail(router, payload.memberId)
        : router.push({ path: '/onboarding', query: { taskId: task.id } })
    case 'ai-excel':
      return router.push('/onboarding')
    default:
      ElMessage.info('暂不支持跳转该类型任务')
      return undefined
  }
}
