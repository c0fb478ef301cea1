// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))

const { calls, core, resetFakeShell } = await import('../../testing/fakeShell.js')
const { saveMemberEdit, saveNewMember } = await import('./memberFormSave.js')
const { useAuthStore } = await import('../../stores/auth.js')
const { useOnboardingStore } = await import('../../stores/onboarding.js')
const { useRefreshSignalStore } = await import('../../stores/refreshSignal.js')
const { useTaskStore } = await import('../../stores/task.js')

const called = (...names) => calls.filter((c) => names.includes(c.name)).map((c) => [c.name, c.args])

function addParseTask(id) {
  const tasks = useTaskStore()
  tasks.addTask({ id, type: 'ai-parse', title: id, total: 100, progress: 0, targetRoute: '/onboarding', payload: {} })
  tasks._onDone({ taskId: id, parsedData: JSON.stringify({ name: '王五' }) })
  return tasks
}

beforeEach(() => {
  setActivePinia(createPinia())
  resetFakeShell()
  localStorage.clear()
  useAuthStore().userInfo = { id: 'u', matcherDbId: 7, role: 'admin', nickname: '王主管' }
  core.add_member_to_folder = () => null
  core.remove_member_from_folder = () => null
  core.add_activity_log = () => 1
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('saving a new client from the form', () => {
  it('stores the record without its folders, links every folder, finishes the parse task and clears the form', async () => {
    core.add_member = () => 11
    const tasks = addParseTask('t1')
    const onboarding = useOnboardingStore()
    onboarding.setMode('ai')
    onboarding.setFormData({ name: '王五' })

    expect(await saveNewMember({ name: '王五', phone: '13900000005', folderIds: [2, 5] }, { taskId: 't1' })).toBe(11)
    expect(called('add_member', 'add_member_to_folder')).toEqual([
      ['add_member', { data: { name: '王五', phone: '13900000005', matchmakerId: 7 } }],
      ['add_member_to_folder', { memberId: 11, folderId: 2 }],
      ['add_member_to_folder', { memberId: 11, folderId: 5 }],
    ])
    expect(tasks.tasks.t1.status).toBe('Completed')
    expect(tasks.tasks.t1.payload.memberId).toBe(11)
    expect([onboarding.selectedMode, onboarding.formData]).toEqual([null, {}])
    expect(useRefreshSignalStore().refreshKey).toBe(1)
  })

  it('hands a refusal on unchanged and keeps the form as it was', async () => {
    const refusal = { error: 'UNKNOWN_ERROR', message: '错误: 该手机号已登记在其他客户名下' }
    core.add_member = () => {
      throw refusal
    }
    const onboarding = useOnboardingStore()
    onboarding.setMode('manual')
    onboarding.setFormData({ name: '王五' })

    await expect(saveNewMember({ name: '王五', folderIds: [2] })).rejects.toBe(refusal)
    expect(called('add_member_to_folder')).toEqual([])
    expect([onboarding.selectedMode, onboarding.formData]).toEqual(['manual', { name: '王五' }])
    expect(useRefreshSignalStore().refreshKey).toBe(0)
  })
})

describe('saving an edit from the form', () => {
  const 李四 = { id: 3, name: '李四', currentResidence: '杭州', sensitiveSnapshot: 's1' }

  it('adds the folders newly chosen, then takes out the others, and writes what changed as an edit', async () => {
    core.update_member = () => ({ savedFields: ['currentResidence'], keptFields: [], conflictFields: [] })
    core.get_member_folders = () => [1, 2]

    const report = await saveMemberEdit(3, { ...李四, currentResidence: '上海', folderIds: [1, 3] }, { unedited: { ...李四 } })
    expect(report.savedFields).toEqual(['currentResidence'])
    expect(called('update_member').map(([, a]) => [a.id, a.sensitiveSnapshot, a.data.currentResidence])).toEqual([[3, 's1', '上海']])
    expect(called('add_member_to_folder', 'remove_member_from_folder')).toEqual([
      ['add_member_to_folder', { memberId: 3, folderId: 3 }],
      ['remove_member_from_folder', { memberId: 3, folderId: 2 }],
    ])
    const [[, entry]] = called('add_activity_log')
    expect([entry.entityId, entry.actionType, entry.actorId]).toEqual([3, '资料编辑', 7])
    expect(useRefreshSignalStore().refreshKey).toBe(1)
  })

  it('closes a pending parse of this client instead of writing an edit entry, and finishes its task', async () => {
    core.update_member = () => ({ savedFields: ['hobbies'], keptFields: [], conflictFields: [] })
    core.get_member_folders = () => []
    core.mark_all_parsed_batch = () => null
    const tasks = addParseTask('t2')
    const onboarding = useOnboardingStore()
    onboarding.setPendingParseContext({ imageIds: [], textIds: [9], originalData: { ...李四 }, memberId: 3 })

    await saveMemberEdit(3, { ...李四, hobbies: '摄影' }, { unedited: { ...李四 }, taskId: 't2' })
    expect(called('mark_all_parsed_batch')).toEqual([['mark_all_parsed_batch', { activityLogIds: [9], attachmentIds: [] }]])
    expect(called('add_activity_log').map(([, a]) => a.actionType)).not.toContain('资料编辑')
    expect(onboarding.pendingParseContext).toBeNull()
    expect(tasks.tasks.t2.status).toBe('Completed')
  })

  it('stops at a refused update: no folder changes, no entry, the failure handed on', async () => {
    const conflict = { error: 'CONFLICT', message: '档案已被改动: 这条客户在你编辑期间已被改动，请刷新后重试' }
    core.update_member = () => {
      throw conflict
    }
    await expect(saveMemberEdit(3, { ...李四, folderIds: [4] }, { unedited: { ...李四 } })).rejects.toBe(conflict)
    expect(called('get_member_folders', 'add_member_to_folder', 'add_activity_log')).toEqual([])
  })
})
