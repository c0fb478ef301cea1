// Bringing sync up for an account after its login or restore: the keys, the administrator's team
// rows, polling, the two backfills once the salt handshake settled, and the republish of clients
// whose sensitive fields still wait. The backfills and polling are also the page's own actions.
import { getErrorMessage } from '../../shell/invoke.js'
import { teamRowsToRestore } from '../../utils/team.js'
import { API_BASE } from '../../api/base.js'
import { listInvitations } from '../../api/staff.js'
import * as commands from '../../core/commands.js'

// `auth` is the session store; `state` the store's refs these steps set ({isPolling, syncError,
// keyInitError, backfillError}); `fetchSyncStatus` reads the status again after the bring-up.
export function useSyncBringUp(auth, { isPolling, syncError, keyInitError, backfillError }, fetchSyncStatus) {
  const messageOf = (e, fallback) => getErrorMessage(e) || fallback

  async function startSyncPolling() {
    if (!(auth.matcherDbId > 0)) {
      syncError.value = '无法获取用户信息'
      return
    }
    try {
      await commands.startSyncPolling()
      isPolling.value = true
      syncError.value = null
    } catch (e) {
      syncError.value = messageOf(e, '启动同步失败')
    }
  }

  async function stopSyncPolling() {
    try {
      await commands.stopSyncPolling()
      isPolling.value = false
    } catch (e) {
      syncError.value = messageOf(e, '停止同步失败')
    }
  }

  async function backfillDownlink(force = false) {
    try {
      const report = await commands.backfillClientDownsync({ force })
      const failed = Number(report?.failed) || 0
      backfillError.value = failed > 0 ? `历史客户补发失败 ${failed} 条，红娘那边看不到这些客户` : null
      return report
    } catch (e) {
      backfillError.value = messageOf(e, '历史客户补发失败')
      return null
    }
  }

  async function backfillUplink(force = false) {
    try {
      const report = await commands.backfillClientUplink({ force })
      const failed = Number(report?.failed) || 0
      if (failed > 0) backfillError.value = `本机客户补推失败 ${failed} 条，主账号那边看不到这些客户`
      return report
    } catch (e) {
      backfillError.value = messageOf(e, '本机客户补推失败')
      return null
    }
  }

  // The administrator's device learns its team rows from the accepted invitations before the
  // first round, so that her staff's events find their senders (a new device has none yet).
  async function learnTeamRows() {
    if (!auth.isAdmin) return
    try {
      const [invitations, stats] = await Promise.all([listInvitations(), commands.getDashboardStats()])
      const rows = teamRowsToRestore(stats?.matchmakerStats, invitations)
      if (rows.length) await commands.ensureMatchmakerRows({ rows, apiBaseUrl: API_BASE, authToken: auth.token || '' })
    } catch (e) {
      console.warn('[Sync] 登录时补建团队红娘档案失败（打开团队页时会再试）', e)
    }
  }

  async function ensureSyncReady() {
    try {
      await commands.ensureSyncKeys()
      keyInitError.value = null
    } catch (e) {
      const message = messageOf(e, '同步密钥初始化失败')
      keyInitError.value = message
      syncError.value = message
      return
    }
    await learnTeamRows()
    await startSyncPolling()
    await auth.whenSaltHandshakeSettled()
    await backfillDownlink(false)
    await backfillUplink(false)
    try {
      const n = Number(await commands.republishPendingSensitive()) || 0
      if (n > 0) console.info(`[Sync] 登录补发：${n} 位欠账客户已重推`)
    } catch (e) {
      console.warn('[Sync] 登录补发欠账客户失败（标记保留，下次登录再试）', e)
    }
    // The lamp may have read the status before the first pull and the bring-up; read it again so
    // that the lamp, its popover and the settings page show what they did.
    await fetchSyncStatus()
  }

  return { startSyncPolling, stopSyncPolling, backfillDownlink, backfillUplink, ensureSyncReady }
}
