// The account database of the session: opening it (and the encryption pepper it needs), the
// staff's first pull into an empty one, reopening it after a master key recovery, and the state
// the frame shows while it opens.
import { ref } from 'vue'
import * as commands from '../../core/commands.js'
import { failureWithReason, FAILURE_REASONS } from '../../shell/invoke.js'

export function useAccountDatabase() {
  const dbReady = ref(false)
  const dbInitializing = ref(false)
  const coldBootResult = ref(null)

  // The local id of the account `record` ({matcherDbId, parentMatcherDbId}); an account without
  // one is refused with the reason "invalid_user_id".
  function accountIdOf(record, purpose) {
    const id = record?.matcherDbId
    if (!id || id <= 0) {
      throw failureWithReason(`无效的用户 ID (${id ?? 'undefined'})，无法${purpose}数据库`, FAILURE_REASONS.INVALID_USER_ID)
    }
    return id
  }

  async function open(record) {
    const userId = accountIdOf(record, '初始化')
    return commands.initUserDb({ userId, parentMatcherDbId: record.parentMatcherDbId ?? null })
  }

  async function ensurePepper() {
    try {
      if (!(await commands.isPepperInitialized())) await commands.initEncryptionPepper()
    } catch (e) {
      console.error('[Auth] 初始化加密 Pepper 失败:', e)
    }
  }

  // A staff device whose database has no client yet pulls everything of its account once; the
  // report is kept for the hall's empty text. Throws when the pull fails.
  async function pullIfEmpty(record) {
    let count = null
    try {
      count = await commands.getMemberCount()
    } catch (e) {
      console.warn('[Auth] 无法统计本地客户数，跳过冷启动同步判定:', e)
    }
    if (count === 0) coldBootResult.value = await commands.pullAllStaffData({ role: record.role })
  }

  // After a master key recovery: the same database opened again.
  async function reopen(record) {
    accountIdOf(record, '重新初始化')
    dbInitializing.value = true
    try {
      await open(record)
      dbReady.value = true
      dbInitializing.value = false
      console.info('[Auth] master key 恢复后重新初始化数据库成功')
    } catch (e) {
      dbReady.value = false
      dbInitializing.value = false
      console.error('[Auth] master key 恢复后重新初始化数据库失败:', e)
      throw e
    }
  }

  async function close() {
    try {
      await commands.closeUserDb()
    } catch (e) {
      console.error('[Auth] 关闭用户数据库失败:', e)
    }
  }

  function reset() {
    dbReady.value = false
    dbInitializing.value = false
    coldBootResult.value = null
  }

  return { dbReady, dbInitializing, coldBootResult, open, ensurePepper, pullIfEmpty, reopen, close, reset }
}
