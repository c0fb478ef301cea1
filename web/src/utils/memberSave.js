// The save of the client edit form: the arguments of update_member, what the page says about its
// report, and the message of a failed save.
import { initialMemberRecord } from './memberForm.js'
import { fieldLabel } from './memberFields.js'
import { getAppErrorUserMessage, parseAppError } from './failures.js'

// The arguments of update_member for a save of the edit form: the record as the user left it, and
// the values the form was loaded with, laid over the form's defaults as the form itself does, so
// that the core writes only what the user changed (an empty WeChat sent back as '' is no change)
// over the record as it is by then. Folder links are not part of the record.
export function memberSaveArgs(id, record, loaded, now = new Date()) {
  const { folderIds: _chosen, ...data } = record
  const args = { id, data, sensitiveSnapshot: loaded?.sensitiveSnapshot }
  if (loaded && typeof loaded === 'object') {
    const { folderIds: _held, ...baseline } = initialMemberRecord(loaded, now)
    args.loadedData = baseline
  }
  return args
}

const fieldNames = (keys) => `「${keys.map(fieldLabel).join('、')}」`

// What the page says after a save, from update_member's report: a plain success, or how the save
// was merged with what a colleague changed while the form was open.
export function memberSaveNotice(report) {
  const kept = report?.keptFields ?? []
  const contested = report?.conflictFields ?? []
  if (!kept.length && !contested.length) return { type: 'success', title: '保存成功', message: '档案已更新' }
  const parts = []
  if (kept.length) parts.push(`${fieldNames(kept)}是同事在你编辑期间改的，已保留`)
  if (contested.length) parts.push(`${fieldNames(contested)}你和同事都改了，保存了较新的你的修改，被替换的值记在「系统设置 → 同步 → 冲突历史」`)
  return { type: 'warning', title: '已与同事的改动合并保存', message: `你的修改已保存；${parts.join('；')}` }
}

// The message of a failed save. A record changed under the save keeps the form as the user left
// it: saving again merges it onto the new record.
export function memberSaveFailureText(failure) {
  if (parseAppError(failure).code === 'CONFLICT') return '这位客户刚被同事改动，你填写的内容都还在，请再点一次保存'
  return getAppErrorUserMessage(failure, '保存')
}
