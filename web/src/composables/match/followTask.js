// Following one background task of the task store until it completes or fails. The watch lives
// in its own detached scope, so it ends when stopped or finished, not with the component that
// started it.
import { effectScope, watch } from 'vue'

export function followTask(taskStore, taskId, onFinal) {
  const scope = effectScope(true)
  let done = false
  const stop = () => {
    done = true
    scope.stop()
  }
  scope.run(() =>
    watch(
      () => taskStore.tasks[taskId]?.status,
      (status) => {
        if (done || (status !== 'Completed' && status !== 'Failed')) return
        done = true
        queueMicrotask(() => scope.stop())
        onFinal(taskStore.tasks[taskId])
      },
      { immediate: true },
    ),
  )
  return stop
}
