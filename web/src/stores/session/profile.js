// The user record of the session as the page shows and edits it: the name and avatar shown (a
// staff account shows its local matchmaker row's), the silent refresh from the cloud profile
// (written back into the local row), and binding or unbinding phone, e-mail and WeChat.
import { ref } from 'vue'
import * as commands from '../../core/commands.js'
import * as cloudAuth from '../../api/auth.js'
import { requestWechatBind } from '../../api/wechat.js'
import { saveStoredJson } from '../../utils/storage.js'

export const USER_KEY = 'auth_user'
const PROFILE_COOLDOWN_MS = 60000

// `userInfo` is the session's user record (a ref the login owns), `token` its token ref.
export function useProfile({ userInfo, token }) {
  const displayName = ref(userInfo.value?.nickname || '')
  const displayAvatar = ref(userInfo.value?.avatar || '')
  let cooldownUntil = 0

  const persistUser = () => saveStoredJson(USER_KEY, userInfo.value)
  const setDisplay = (record) => {
    displayName.value = record?.nickname || ''
    displayAvatar.value = record?.avatar || ''
  }

  async function refreshDisplayIdentity() {
    const record = userInfo.value
    setDisplay(record)
    if (record?.role !== 'staff' || !(record.matcherDbId > 0)) return
    try {
      const row = await commands.getMatchmakerById({ id: record.matcherDbId })
      if (!row || userInfo.value?.id !== record.id) return
      if (row.name && row.name !== `红娘_${record.matcherDbId}`) displayName.value = row.name
      if (row.avatarUrl) displayAvatar.value = row.avatarUrl
    } catch (e) {
      console.warn('[Auth] 读取本地红娘档案失败，沿用云端显示身份:', e)
    }
  }

  function updateUserInfo(changes) {
    if (!userInfo.value) return
    const differs = Object.entries(changes).some(([k, v]) => userInfo.value[k] !== v)
    if (!differs) return
    userInfo.value = { ...userInfo.value, ...changes }
    persistUser()
    if (userInfo.value.role !== 'staff') {
      if ('nickname' in changes) displayName.value = changes.nickname
      if ('avatar' in changes) displayAvatar.value = changes.avatar
    }
  }

  async function refreshProfileSilently(force = false) {
    if (!token.value || !userInfo.value) return
    if (!force && Date.now() < cooldownUntil) return
    cooldownUntil = Date.now() + PROFILE_COOLDOWN_MS
    const asked = userInfo.value.id
    try {
      const profile = await cloudAuth.getProfile()
      const record = userInfo.value
      if (!record || record.id !== asked) return
      if (record.matcherDbId > 0) {
        try {
          await commands.applyCloudIdentity({
            matcherDbId: record.matcherDbId,
            name: profile?.nickname || null,
            energyQuota: record.role === 'staff' ? (profile?.energy_quota ?? null) : null,
          })
        } catch (e) {
          console.warn('[Auth] 回写云端红娘身份到本地档案失败:', e)
        }
      }
      const changes = {}
      if (profile?.nickname && profile.nickname !== record.nickname) changes.nickname = profile.nickname
      if (profile?.avatar !== undefined && profile.avatar !== record.avatar) changes.avatar = profile.avatar || ''
      if (Object.keys(changes).length) updateUserInfo(changes)
      if (record.role === 'staff') await refreshDisplayIdentity()
    } catch {
      // a silent refresh stays silent
    }
  }

  async function bindPhone(phone, code) {
    const reply = await cloudAuth.bindPhoneRequest(phone, code)
    if (!reply?.success || !reply.user) return null
    updateUserInfo({ phone: reply.user.phone ?? phone })
    return userInfo.value
  }
  async function bindEmail(email, code) {
    const reply = await cloudAuth.bindEmailRequest(email, code)
    if (!reply?.success || !reply.user) return null
    updateUserInfo({ verified_email: reply.user.verified_email ?? email })
    return userInfo.value
  }
  async function unbind(kind, field, code, viaWechat) {
    const reply = await cloudAuth.confirmUnbind(kind, code, viaWechat)
    if (!reply?.success || !reply.user) return null
    const next = { ...userInfo.value }
    delete next[field]
    userInfo.value = next
    persistUser()
    return next
  }
  const unbindPhone = (code, viaWechat = false) => unbind('phone', 'phone', code, viaWechat)
  const unbindEmail = (code, viaWechat = false) => unbind('email', 'verified_email', code, viaWechat)
  const bindWechat = () => requestWechatBind()

  // Forgets the refresh pause, so that the next login refreshes at once.
  const resetCooldown = () => {
    cooldownUntil = 0
  }

  return {
    displayName, displayAvatar, setDisplay, persistUser, refreshDisplayIdentity, refreshProfileSilently, updateUserInfo,
    resetCooldown, bindPhone, bindEmail, unbindPhone, unbindEmail, bindWechat,
  }
}
