// Deep analysis of one pair as a background task, and the analyses the page already knows.
// Only the latest request is followed; an earlier one still finishes in the core and the task
// panel. The follow outlives the page, so a result that arrives later still opens the result page.
import { ref } from 'vue'
import { ElMessage } from 'element-plus'
import { getErrorMessage } from '../../shell/invoke.js'
import { useTaskStore } from '../../stores/task.js'
import { sessionToken } from '../../services/match.js'
import { followTask } from './followTask.js'
import * as commands from '../../core/commands.js'

export function useDeepAnalysis() {
  const taskStore = useTaskStore()
  const deepAnalyzingId = ref(null)
  const deepAnalysisResult = ref(null)
  const viewedResults = ref(new Map())
  const analyzedCandidateIds = ref(new Set())
  let stopFollowing = null
  let generation = 0

  function refreshAnalyzedIds() {
    const keys = [...viewedResults.value.keys()]
    const same = keys.length === analyzedCandidateIds.value.size && keys.every((k) => analyzedCandidateIds.value.has(k))
    if (!same) analyzedCandidateIds.value = new Set(keys)
  }

  function rememberResult(targetId, result) {
    const next = new Map(viewedResults.value)
    next.set(targetId, result)
    viewedResults.value = next
    refreshAnalyzedIds()
  }

  async function loadAnalyzedFromDB(initiatorId) {
    try {
      const pairs = (await commands.getAnalyzedTargetIds({ initiatorId })) ?? []
      const next = new Map(viewedResults.value)
      for (const { targetId, score } of pairs) {
        if (!next.has(targetId)) next.set(targetId, { workOrderId: null, score, analysis: '', pitchScript: '' })
      }
      viewedResults.value = next
      refreshAnalyzedIds()
      return pairs.map((p) => p.targetId)
    } catch {
      return []
    }
  }

  // Submits the analysis of the pair. Resolves with null when nothing was submitted, else with a
  // promise of the result (null when the analysis failed or a later request replaced this one).
  async function openDeepAnalysis(initiatorId, targetId) {
    const mine = ++generation
    deepAnalyzingId.value = targetId
    deepAnalysisResult.value = null
    try {
      await taskStore.setupListeners()
      const taskId = await commands.spawnBackgroundDeepAnalysis({ jwtToken: sessionToken(), initiatorId, targetId })
      if (!taskId) {
        if (mine === generation) deepAnalyzingId.value = null
        ElMessage.error('提交深度分析任务失败：返回空结果')
        return null
      }
      taskStore.addTask({
        id: taskId,
        type: 'ai-deep-analysis',
        title: 'AI 深度分析中...',
        total: 100,
        progress: 0,
        targetRoute: '/match',
        payload: { initiatorId, targetId },
      })
      stopFollowing?.()
      let settle
      const result = new Promise((resolve) => (settle = resolve))
      stopFollowing = followTask(taskStore, taskId, (task) => {
        stopFollowing = null
        if (mine !== generation) return settle(null)
        let value = null
        if (task.status === 'Completed' && task.payload?.aiResult) {
          value = task.payload.aiResult
          deepAnalysisResult.value = value
          rememberResult(targetId, value)
          ElMessage.success('深度分析完成')
        } else if (task.status === 'Failed') {
          ElMessage.error(`深度分析失败：${task.error?.message || '未知错误'}`)
        }
        deepAnalyzingId.value = null
        settle(value)
      })
      return { result }
    } catch (e) {
      if (mine === generation) deepAnalyzingId.value = null
      ElMessage.error(`深度分析失败：${getErrorMessage(e)}`)
      return null
    }
  }

  return { deepAnalyzingId, deepAnalysisResult, analyzedCandidateIds, viewedResults, openDeepAnalysis, loadAnalyzedFromDB, rememberResult }
}
