// The login: a token from a QR scan or an invitation, or a code sent to a phone or an e-mail,
// taken into the session at once, then the chain in the background that hands it to the core,
// opens the account database (a staff device with no client pulls its account first), and brings
// up the salt and sync. Beside it the version is reported and queued error reports leave.
import { ElMessage, ElNotification } from 'element-plus'
import { getErrorMessage } from '../../shell/invoke.js'
import { getDeviceIdCached } from '../../core/device.js'
import { pb } from '../../api/pb.js'
import * as auth from '../../api/auth.js'
import { getVersion } from '../../shell/app.js'
import { rememberWindowAccount, storeToken } from './tokenKeeping.js'
import { normalizeUser } from './user.js'

// `session` is the store's shared state and steps ({token, userInfo, loginAbort, db, salt, profile,
// setAuthToken, bringUpSync, forceLogout}); `beginLogin` makes the chain the window's run.
export function useLoginFlow(session, { beginLogin }) {
  const { token, userInfo, loginAbort, db, salt, profile } = session
  const { dbReady, dbInitializing } = db

  // The core's identity first: without it no role-bound command works and the login ends here.
  async function confirmIdentity(value, record) {
    const [, roleCheck] = await Promise.allSettled([storeToken(value), session.setAuthToken(value, record), db.ensurePepper()])
    if (roleCheck.status === 'fulfilled') return true
    console.error('[Auth] set_auth_token 校验未通过:', roleCheck.reason)
    dbInitializing.value = false
    loginAbort.value = {
      title: '身份校验未通过',
      detail: `未能确认本账号的权限，请检查网络后重试。若网络正常仍反复出现，请联系管理员确认账号状态。原因：${getErrorMessage(roleCheck.reason)}`,
    }
    await session.forceLogout('rbac_verification_failed', roleCheck.reason)
    return false
  }

  // The account database; a login goes on without it, with the login page's notice kept.
  async function openDatabase(record) {
    try {
      await db.open(record)
      dbReady.value = true
    } catch (e) {
      dbReady.value = false
      console.error('[Auth] initUserDb 失败（登录仍继续，但 DB 不可用）:', e)
      loginAbort.value = {
        title: '本地数据未就绪',
        detail: `账号已通过验证，但本地数据库没有初始化成功，主界面无法使用。请检查磁盘空间后重试；反复出现请把这条信息发给管理员：${getErrorMessage(e)}`,
      }
    }
  }

  // A staff device's first pull; a failed one ends the session (the data stays in the cloud).
  async function pullFirstData(record) {
    if (!dbReady.value || record.role !== 'staff') return true
    try {
      await db.pullIfEmpty(record)
      return true
    } catch (e) {
      console.error('[Auth] 冷启动同步失败，强制退回登录页:', e)
      dbInitializing.value = false
      await session.forceLogout('cold_boot_sync_failed', e)
      return false
    }
  }

  // The chain after a login: core identity, database, staff's first pull, salt, sync.
  async function initialiseAfterLogin(value, record) {
    try {
      if (!(await confirmIdentity(value, record))) return
      await openDatabase(record)
      if (!(await pullFirstData(record))) return
      dbInitializing.value = false
      if (dbReady.value) {
        profile.refreshDisplayIdentity()
        profile.refreshProfileSilently()
      }
      await salt.afterLogin(value)
      if (record.matcherDbId > 0) session.bringUpSync()
    } catch (e) {
      console.error('[Auth] 登录初始化中断:', e)
      if (dbReady.value) {
        ElMessage.error(`部分初始化未完成：${getErrorMessage(e)}`)
        return
      }
      dbInitializing.value = false
      loginAbort.value = loginAbort.value || {
        title: '登录未能完成',
        detail: `账号已通过验证，但初始化过程中断了，主界面无法使用。请重试；反复出现请把这条信息发给管理员：${getErrorMessage(e)}`,
      }
      await session.forceLogout('rbac_verification_failed', e)
    }
  }

  function completeLogin(value, record) {
    loginAbort.value = null
    if (!(record.matcherDbId > 0)) console.warn('[Auth] matcherDbId 缺失或无效，数据库功能不可用')
    token.value = value
    userInfo.value = record
    rememberWindowAccount(record.id)
    profile.setDisplay(record)
    pb.authStore.save(value, null)
    profile.persistUser()
    dbInitializing.value = true
    const run = beginLogin(initialiseAfterLogin(value, record))
    getVersion()
      .then((version) => auth.updateMeta({ app_version: version, last_active_at: new Date().toISOString() }))
      .catch((e) => console.info('[Auth] 上报版本与活跃时间失败（下次登录再报）:', e))
    sendQueuedErrorReports()
    return run
  }

  // The error sentinel's queue consumer (`consumeOfflineQueue`), handed over by main.js: the
  // sentinel reads the settings store, which imports the session store.
  let queuedReportSender = null
  function setQueuedReportSender(send) {
    queuedReportSender = send
  }

  // Reports the user asked to send while logged out or offline leave with the new session.
  function sendQueuedErrorReports() {
    if (!queuedReportSender) return
    Promise.resolve()
      .then(() => queuedReportSender())
      .then((sent) => {
        if (sent > 0) {
          ElNotification({
            type: 'success',
            title: '反馈已上传',
            message: `您之前报告的 ${sent} 个问题已上传，感谢反馈`,
            duration: 4000,
            position: 'top-right',
          })
        }
      })
      .catch((e) => console.warn('[Auth] 离线错误报告上传失败:', e))
  }

  async function loginWithToken(value, rawUser) {
    try {
      completeLogin(value, normalizeUser(rawUser, 'wechat'))
    } catch (e) {
      console.error('[Auth] Token 登录失败:', e)
      throw new Error(e?.message || 'Token 登录失败')
    }
  }

  async function loginWithVerificationCode(channel, target, code, confirmCreate) {
    let deviceId
    try {
      deviceId = await getDeviceIdCached()
    } catch (e) {
      console.error('[Auth] 无法获取本机设备标识，登录中止', e)
      throw new Error('无法识别本机设备，请重启应用后重试')
    }
    const reply = await auth.verifyCode(channel, target, code, confirmCreate, deviceId)
    if (!reply?.verified) return { status: 'INVALID_CODE' }
    if (reply.status === 'NEW_USER') return { status: 'NEW_USER' }
    if (reply.token && reply.user) {
      const record = normalizeUser(reply.user, 'code')
      completeLogin(reply.token, record)
      return { status: reply.status || 'LOGIN_SUCCESS', user: record }
    }
    return { status: reply.status || 'VERIFIED', user_id: reply.user_id }
  }

  const sendCode = (channel, target, purpose = 'login') => auth.sendVerificationCode(channel, target, purpose)

  return { loginWithToken, loginWithVerificationCode, sendCode, setQueuedReportSender }
}
