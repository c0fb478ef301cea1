// The contacts of a backup made on another computer: after the login that puts such a backup in
// place, the core reads them again by itself (the escrowed master key of that computer opens them,
// they are sealed under this one's key and indexed for the search and the duplicate check). This
// store holds how that stands, as the core's status command and its event
// "restored-contacts-status" tell it, the notice the frame shows, and the retry that the notice and
// a contact field's repair offer. The page decides on the status's `state` and `reason` only.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { listen } from '../shell/index.js'
import { isInShell } from '../shell/invoke.js'
import * as commands from '../core/commands.js'

export const RESTORED_CONTACTS_EVENT = 'restored-contacts-status'

// Until the contacts read, what a new client or an import on this computer is told.
export const DUPLICATES_UNCHECKED_TEXT =
  '本机还读不出从另一台电脑恢复的联系方式，暂时无法检查重复：新录入或导入的客户可能与已有客户重复，请等联系方式读取完成后再录入或导入。'

// The states in which the blind index does not yet hold the restored clients.
const UNCHECKED_STATES = new Set(['pending', 'running', 'failed'])
export const contactsUnchecked = (status) => UNCHECKED_STATES.has(status?.state)

// "HH:MM" of a time text, in local time; '' when it is no time.
function clockText(time) {
  const d = new Date(time)
  if (Number.isNaN(d.getTime())) return ''
  const pad = (n) => String(n).padStart(2, '0')
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`
}

// What the frame shows for a status: {type, title, text, retry} or null when there is nothing to
// say (nothing restored, or a restore whose contacts needed no work).
export function restoredContactsNotice(status) {
  const resealed = Number(status?.resealed) || 0
  const still = Number(status?.stillUnreadable) || 0
  const reindexed = Number(status?.reindexed) || 0
  switch (status?.state) {
    case 'pending':
    case 'running':
      return {
        type: 'info',
        title: '正在读取从另一台电脑恢复的联系方式',
        text: '备份来自另一台电脑：正在用云端托管的主密钥读取手机号、微信等联系方式，并为搜索和查重重建索引。完成前无法检查新客户是否重复。',
        retry: false,
      }
    case 'done':
      if (resealed === 0 && reindexed === 0) return null
      return {
        type: 'success',
        title: '已读取从另一台电脑恢复的联系方式',
        text: `${resealed} 项联系方式已改用本机密钥加密，${reindexed} 位客户可以按手机号、微信搜索和查重了。`,
        retry: false,
      }
    case 'failed':
      break
    default:
      return null
  }
  switch (status.reason) {
    case 'no_escrow':
      return {
        type: 'warning',
        title: '从另一台电脑恢复的联系方式还读不出',
        text:
          `${resealed > 0 ? `已读取 ${resealed} 项，` : ''}仍有 ${still} 项联系方式本机读不出：云端没有备份来源那台电脑的主密钥托管，` +
          '按手机号、微信搜索和查重暂时找不到这些客户。请在那台电脑上联网登录一次（登录后会自动上传托管），再回到这里点“再试一次”。',
        retry: true,
      }
    case 'rate_limited': {
      const at = clockText(status.retryAt)
      return {
        type: 'warning',
        title: '从另一台电脑恢复的联系方式稍后再读',
        text: `云端每小时最多允许 3 次密钥恢复，本小时已用完；${at ? `本机将于 ${at} 自动再试` : '本机稍后会自动再试'}。`,
        retry: true,
      }
    }
    default:
      return {
        type: 'warning',
        title: '从另一台电脑恢复的联系方式暂时读不了',
        text: '连接云端或读取密钥没有成功。请联网后点“再试一次”；下次登录时也会自动再试。',
        retry: true,
      }
  }
}

export const useRestoredContactsStore = defineStore('restoredContacts', () => {
  const status = ref(null)
  const dismissed = ref(false)
  let stopListening = null

  const unchecked = computed(() => contactsUnchecked(status.value))
  const notice = computed(() => {
    const n = restoredContactsNotice(status.value)
    return n && !(dismissed.value && n.type === 'success') ? n : null
  })

  function take(next) {
    if (next && typeof next === 'object') status.value = next
  }

  // Reads the status and follows its changes (once); a status that cannot be read leaves the last.
  async function start() {
    if (!isInShell()) return
    if (!stopListening) {
      try {
        stopListening = (await listen(RESTORED_CONTACTS_EVENT, (e) => take(e?.payload))) || (() => {})
      } catch (e) {
        console.warn('[RestoredContacts] 无法监听联系方式读取进度:', e)
      }
    }
    try {
      take(await commands.restoredContactsStatus())
    } catch (e) {
      console.warn('[RestoredContacts] 读取联系方式读取进度失败:', e)
    }
  }

  async function retry() {
    take(await commands.retryRestoredContacts())
    return status.value
  }

  // The repair of a contact field that does not read: while restored contacts wait, the same
  // recovery; the message to show, or null when there is no restore to recover (the caller then
  // repairs the field's label as before).
  async function repairFromField() {
    if (!unchecked.value) return null
    const next = await retry()
    if (next?.state === 'running' || next?.state === 'pending') {
      return '正在用云端托管的主密钥读取从另一台电脑恢复的联系方式，完成后页面顶部会提示'
    }
    return restoredContactsNotice(next)?.text ?? null
  }

  function dismiss() {
    dismissed.value = true
  }

  function reset() {
    if (stopListening) stopListening()
    stopListening = null
    status.value = null
    dismissed.value = false
  }

  return { status, unchecked, notice, start, retry, repairFromField, dismiss, reset }
})
