// A staff matchmaker's move between "在职" and "已离职": the cloud account first (it decides
// whether the person can still log in and sync), then the local row, which follows only when the
// cloud accepted. Also the confirmation and result texts the team table and the edit form show.
import { ElMessageBox } from 'element-plus'
import { getAppErrorUserMessage } from '../shell/invoke.js'
import { setMatchmakerAccountStatus } from '../api/staff.js'
import { LOCAL_WRITE_FAILED_TEXT } from '../utils/team.js'
import * as commands from '../core/commands.js'

export const MATCHMAKER_STATUS = { ACTIVE: '在职', INACTIVE: '已离职', UNINVITED: '未激活' }

export const CLOUD_TIME_LIMIT_MS = 8000

export const STATUS_TEXTS = {
  resignConfirmTitle: (name) => `确认设置「${name}」为已离职`,
  resignConfirmBody: [
    '1) 云端账号立即失效：她正在使用的客户端会被登出，也无法再登录或同步；',
    '2) 她电脑上的历史数据无法远程删除；本次撤权会在 48 小时后吊销她本地数据库的密钥，届时该数据库将无法再打开；',
    '3) 她设备上尚未上传的改动会暂停上传；恢复在职后自动继续（若不再恢复则不会上传）；',
    '4) 如需恢复：在红娘列表右键选择「恢复在职」即可重新登录（云端账号同步恢复）。',
  ].join('\n'),
  resignConfirmOk: '确定离职',
  resignConfirmCancel: '取消',
  restoreConfirmTitle: (name) => `确认恢复「${name}」为在职`,
  restoreConfirmBody: [
    '1) 云端账号重新启用：她能再次登录客户端、收发同步事件；',
    '2) 如果她的本地数据库密钥已被吊销，这次会连同吊销时间戳一起清掉，48 小时倒计时重新起算（密钥种子从未销毁，清掉即可恢复下发）；',
    '3) 她设备上暂停的上传会恢复；',
  ].join('\n'),
  restoreConfirmOk: '确定恢复',
  resignSuccess: (name) => `已设置「${name}」为已离职，云端账号已停用`,
  restoreSuccess: (name) => `已恢复「${name}」为在职，云端账号已启用`,
  cloudFailed: '无法连接云端，本次变更未完成；本地状态未更改，请检查网络后重试。',
  unconfirmed: '请求已发出、结果未确认；请按上方状态行处理（会自动重读）。',
  localWriteFailed: LOCAL_WRITE_FAILED_TEXT,
  banned: '该账号处于平台封禁状态，无法在此处变更；请联系平台。',
  notRegistered: '该红娘尚未注册云端账号，无法同步云端状态；请先完成注册。',
}

export class TimeoutError extends Error {
  constructor(timeoutMs, label) {
    super(`${label ? `${label}：` : ''}等待超过 ${timeoutMs}ms，结果未确认`)
    this.name = 'TimeoutError'
    this.timeoutMs = timeoutMs
  }
}

export class MatchmakerHasDependenciesError extends Error {
  constructor(deps) {
    super(`该红娘名下还有 ${deps.memberCount} 位客户、${deps.activeOrderCount} 个进行中工单，请先转移处理后再设为已离职`)
    this.name = 'MatchmakerHasDependenciesError'
    this.deps = deps
  }
}

export function withTimeout(promise, ms, label) {
  let timer
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TimeoutError(ms, label)), ms)
  })
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer))
}

export async function checkDependencies(id) {
  const reply = await commands.checkMatchmakerDependencies({ id })
  return {
    memberCount: Number(reply?.memberCount) || 0,
    activeOrderCount: Number(reply?.activeOrderCount) || 0,
  }
}

// target "disabled" or "active"; currentStatus the row's status as the caller knows it.
export async function changeMatchmakerStatus(id, target, currentStatus) {
  const local = target === 'disabled' ? MATCHMAKER_STATUS.INACTIVE : MATCHMAKER_STATUS.ACTIVE
  if (target === 'disabled' && currentStatus !== MATCHMAKER_STATUS.INACTIVE) {
    const deps = await checkDependencies(id)
    if (deps.memberCount > 0 || deps.activeOrderCount > 0) throw new MatchmakerHasDependenciesError(deps)
  }
  const reply = await withTimeout(setMatchmakerAccountStatus(id, target), CLOUD_TIME_LIMIT_MS, '同步云端账号状态')
  const cloudChanged = !!reply?.changed
  if (currentStatus === local) return { cloudChanged, localApplied: true }
  try {
    await commands.updateMatchmakerStatus({ id, status: local })
    return { cloudChanged, localApplied: true }
  } catch (e) {
    console.error('[matchmakerStatus] 云端已生效但本地写入失败（第三终态）:', e)
    return { cloudChanged, localApplied: false }
  }
}

export function statusErrorMessage(error, label = '设为离职') {
  switch (error?.name) {
    case 'MatchmakerHasDependenciesError':
      return error.message
    case 'MatchmakerBannedError':
      return STATUS_TEXTS.banned
    case 'MatchmakerNotRegisteredError':
      return STATUS_TEXTS.notRegistered
    case 'TimeoutError':
      return STATUS_TEXTS.unconfirmed
    case 'CloudRequestError':
      return STATUS_TEXTS.cloudFailed
    default:
      return getAppErrorUserMessage(error, label)
  }
}

// Asks the administrator to confirm a resignation ("disabled") or a restoration ("active") of
// `name`; true when confirmed. The body keeps its line breaks through the "status-confirm" class.
export async function confirmStatusChange(target, name) {
  const resign = target === 'disabled'
  try {
    await ElMessageBox.confirm(
      resign ? STATUS_TEXTS.resignConfirmBody : STATUS_TEXTS.restoreConfirmBody,
      resign ? STATUS_TEXTS.resignConfirmTitle(name) : STATUS_TEXTS.restoreConfirmTitle(name),
      {
        confirmButtonText: resign ? STATUS_TEXTS.resignConfirmOk : STATUS_TEXTS.restoreConfirmOk,
        cancelButtonText: STATUS_TEXTS.resignConfirmCancel,
        confirmButtonClass: 'el-button--danger',
        type: 'warning',
        customClass: 'status-confirm',
      },
    )
    return true
  } catch {
    return false
  }
}
