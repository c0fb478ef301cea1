// The client form's save, for the pages that hold the form: a new client (add_member, its
// folders, the files the AI read it from, the parse task that filled the form) and an edit
// (update_member with the values the form was loaded with, the folder choice, then the parse
// context closed or the change entry written). The page shows the outcome and moves on; a failure
// reaches it unchanged, with what was saved before it kept.
import * as commands from '../../core/commands.js'
import { attachSourceImages, finalizeParseContext, writeFieldDiffLog } from '../../composables/useAiParseSubmit.js'
import { diffFolderIds } from '../../constants/client.js'
import { memberSaveArgs } from '../../utils/memberSave.js'
import { requireAccountId } from '../../utils/session.js'
import { useMemberStore } from '../../stores/member.js'
import { useOnboardingStore } from '../../stores/onboarding.js'
import { useRefreshSignalStore } from '../../stores/refreshSignal.js'
import { useTaskStore } from '../../stores/task.js'

// The source files stay with the client; a failure there never fails the save.
function attachSources(id) {
  attachSourceImages(id, useOnboardingStore().sourceFiles).catch((e) => console.warn('[Onboarding] 附加原始文件失败:', e))
}

// The client's folders become `chosen`: the missing ones added, then the others removed, one call
// after another.
export async function applyFolderChoice(id, chosen) {
  const members = useMemberStore()
  const { toAdd, toRemove } = diffFolderIds(await members.getMemberFolders(id), chosen || [])
  for (const f of toAdd) await members.addMemberToFolder(id, f)
  for (const f of toRemove) await members.removeMemberFromFolder(id, f)
}

// A new client from the form's record; `taskId` the parse task whose result filled the form, if
// any. Resolves with the new id once the client and its folders are stored.
export async function saveNewMember(record, { taskId } = {}) {
  const { folderIds, ...data } = record
  const id = await commands.addMember({ data })
  await Promise.all((folderIds || []).map((folderId) => commands.addMemberToFolder({ memberId: id, folderId })))
  attachSources(id)
  if (taskId) useTaskStore().confirmTask(taskId, { memberId: id })
  useOnboardingStore().reset()
  useRefreshSignalStore().triggerRefresh()
  return id
}

// An edit of client `id` from the form's record; `unedited` the record as the form was loaded
// with it, `taskId` the parse task the route names. Resolves with update_member's report.
export async function saveMemberEdit(id, record, { unedited, taskId } = {}) {
  const accountId = requireAccountId()
  const args = memberSaveArgs(id, record, unedited)
  const report = await commands.updateMember(args)
  await applyFolderChoice(id, record.folderIds)
  attachSources(id)
  const tasks = useTaskStore()
  const closed = await finalizeParseContext({
    entityId: id, savedData: record, matchmakerId: accountId, onboardingStore: useOnboardingStore(), taskStore: tasks, taskId,
  })
  if (!closed && taskId) tasks.confirmTask(taskId, { memberId: id })
  if (!closed && unedited) {
    await writeFieldDiffLog({
      entityType: 'member', entityId: id, actionType: '资料编辑', newData: args.data, oldData: unedited, actorId: accountId,
    })
  }
  useRefreshSignalStore().triggerRefresh()
  return report
}
