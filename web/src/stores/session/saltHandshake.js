// The device's part of a login: registering this device with the cloud and fetching the cloud salt
// (the server half of the account's keys), with what the device list says when the account has
// reached its device limit.
import { ref } from 'vue'
import * as commands from '../../core/commands.js'
import { API_BASE } from '../../api/base.js'

const UNAVAILABLE = () => ({ available: false, expired: false, revoked: false, expiresAt: null })

// `isAdmin()` tells whether the session is an administrator's: only those hand the core the
// cloud address (the core refuses it from anyone else).
export function useSaltHandshake({ isAdmin }) {
  const saltStatus = ref(null)
  let pending = null

  async function loadSaltFromDisk() {
    try {
      const status = await commands.loadSaltFromDisk()
      if (status) saltStatus.value = status
    } catch (e) {
      console.warn('[Auth] 从磁盘加载 cloud_salt 失败:', e)
    }
  }

  async function fetchSalt(token) {
    try {
      const reply = await commands.fetchCloudSalt({ apiBaseUrl: API_BASE, authToken: token })
      const current = saltStatus.value
      if (reply?.deviceError === 'device_limit' && !reply.devices?.length && current?.devices?.length) {
        reply.devices = current.devices
        reply.deviceLimitReached = true
      }
      saltStatus.value = reply
      if (!reply?.available) {
        const why = reply?.deviceError || (reply?.expired ? 'expired' : reply?.revoked ? 'revoked' : 'unknown')
        console.warn('[Auth] cloud_salt 不可用:', why)
      }
    } catch (e) {
      console.warn('[Auth] 获取 cloud_salt 失败:', e)
      const devices = saltStatus.value?.devices
      saltStatus.value = UNAVAILABLE()
      if (devices?.length) Object.assign(saltStatus.value, { devices, deviceLimitReached: true })
    }
  }

  async function registerDeviceAndFetchSalt(token) {
    if (isAdmin()) {
      commands
        .saveSettings({ settings: { proxyBaseUrl: API_BASE } })
        .catch((e) => console.warn('[Auth] 保存云端代理地址失败（下次登录再写）:', e))
    }
    try {
      const reply = await commands.registerDevice({ apiBaseUrl: API_BASE, authToken: token, platform: 'desktop' })
      if (reply?.deviceLimitReached) {
        saltStatus.value = { ...UNAVAILABLE(), deviceError: 'device_limit', deviceLimitReached: true, devices: reply.devices }
      }
    } catch (e) {
      console.warn('[Auth] 设备注册失败（可能已注册）:', e)
    }
    await fetchSalt(token)
  }

  // After a login: a salt kept on disk lets the login go on while the device registers in the
  // background (`whenSaltHandshakeSettled` waits for it); without one the login waits.
  async function afterLogin(token) {
    await loadSaltFromDisk()
    if (saltStatus.value?.available) {
      pending = registerDeviceAndFetchSalt(token)
    } else {
      await registerDeviceAndFetchSalt(token)
      pending = null
    }
  }

  // After a restored session: the device registers again only when no usable salt is kept.
  async function afterRestore(token) {
    await loadSaltFromDisk()
    if (!saltStatus.value?.available) await registerDeviceAndFetchSalt(token)
  }

  // A waiter only waits: the handshake logs its own failures and shows them through saltStatus.
  function whenSaltHandshakeSettled() {
    return (pending || Promise.resolve()).catch(() => {})
  }

  function reset() {
    saltStatus.value = null
  }

  return { saltStatus, loadSaltFromDisk, registerDeviceAndFetchSalt, afterLogin, afterRestore, whenSaltHandshakeSettled, reset }
}
