// Step two of the match engine: the LLM scores the eligible candidates in a background task of
// the core; the finished run is a match history entry, and the page works with its ten best.
import { computed, onBeforeUnmount, ref } from 'vue'
import { ElMessage } from 'element-plus'
import { isInShell, getAppErrorUserMessage } from '../../shell/invoke.js'
import { useTaskStore } from '../../stores/task.js'
import { sessionToken } from '../../services/match.js'
import { NOT_IN_SHELL } from './useMatchInitiator.js'
import { followTask } from './followTask.js'
import * as commands from '../../core/commands.js'

export const AI_SCORING_TIMEOUT_MS = 300000

// The scored candidates best first, at most ten.
export const topTen = (list) => (list ? [...list].sort((a, b) => (b.aiScore ?? 0) - (a.aiScore ?? 0)).slice(0, 10) : [])

// `onScored` runs after a finished run has been loaded as the scored list.
export function useAiScoring({ onScored } = {}) {
  const taskStore = useTaskStore()
  const aiScoring = ref(false)
  const aiScoredList = ref(null)
  const finalDisplayList = computed(() => topTen(aiScoredList.value))
  let stopFollowing = null
  let timer = null

  function clearFollow() {
    stopFollowing?.()
    stopFollowing = null
    clearTimeout(timer)
    timer = null
  }

  async function restoreFromHistory(historyId) {
    try {
      const detail = await commands.getHistoryDetail({ historyId })
      if (!detail) return null
      aiScoredList.value = (detail.topCandidates ?? []).map((c) => ({ member: c.member, softScore: c.softScore, aiScore: c.aiScore }))
      return detail
    } catch (e) {
      console.error('历史恢复失败:', e)
      return null
    }
  }

  // Starts scoring; true when the run was submitted (the page then shows step two).
  async function runAiScoring(initiator, candidates) {
    if (!initiator || !candidates?.length) return false
    if (aiScoring.value) return false
    if (!isInShell()) {
      ElMessage.error(NOT_IN_SHELL)
      return false
    }
    aiScoring.value = true
    try {
      await taskStore.setupListeners()
      const taskId = await commands.spawnBackgroundAiMatch({
        jwtToken: sessionToken(),
        initiatorId: initiator.id,
        candidateIds: candidates.map((c) => c.member.id),
      })
      if (!taskId) {
        aiScoring.value = false
        ElMessage.error('提交后台 AI 匹配任务失败：返回空结果')
        return false
      }
      taskStore.addTask({
        id: taskId,
        type: 'ai-match',
        title: `正在为 ${initiator.name || `ID#${initiator.id}`} 寻找匹配...`,
        total: candidates.length,
        progress: 0,
        targetRoute: '/match',
      })
      clearFollow()
      stopFollowing = followTask(taskStore, taskId, async (task) => {
        try {
          if (task.status === 'Completed' && task.historyId) {
            const detail = await restoreFromHistory(task.historyId)
            if (detail) {
              ElMessage.success(`AI 精筛完成，共 ${(detail.topCandidates ?? []).length} 位候选人`)
              if (detail.topCandidates?.length) onScored?.()
            }
          } else if (task.status === 'Failed') {
            ElMessage.error(getAppErrorUserMessage(task.error?.message ?? task.error, 'AI匹配'))
          }
        } catch (e) {
          ElMessage.error(getAppErrorUserMessage(e, 'AI结果处理'))
        } finally {
          aiScoring.value = false
          clearTimeout(timer)
          timer = null
        }
      })
      timer = setTimeout(() => {
        if (!aiScoring.value) return
        aiScoring.value = false
        ElMessage.warning('AI 匹配超时，请稍后重试')
        clearFollow()
      }, AI_SCORING_TIMEOUT_MS)
      return true
    } catch (e) {
      aiScoring.value = false
      ElMessage.error(getAppErrorUserMessage(e, '提交AI匹配'))
      return false
    }
  }

  onBeforeUnmount(clearFollow)

  return { aiScoring, aiScoredList, finalDisplayList, runAiScoring, restoreFromHistory }
}
