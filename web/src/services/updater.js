// The update check and installation: ask the cloud's version service whether a newer version
// exists for this user, offer it in the update dialog, and on "update" let the shell's updater
// download, verify and install it, then restart. At most one check per 24 hours unless the check
// state is reset (the update badge and the settings page do); a skipped version is never offered
// again.
import { apiClient } from '../api/client.js'
import { isInShell } from '../shell/invoke.js'
import { loadStoredJson, saveStoredJson, removeStored } from '../utils/storage.js'
import { getVersion } from '../shell/app.js'
import * as shellUpdater from '../shell/updater.js'
import { useUpdateStore } from '../stores/update.js'

export const CHECK_PATH = '/api/v1/system/app-versions/check'
export const CHECK_INTERVAL_MS = 86400000
export const DISMISSED_KEY = 'ota_dismissed_version'
const PROGRESS_PUBLISH_MS = 200

const log = (...args) => console.info('[OTA]', ...args)
const warn = (...args) => console.warn('[OTA]', ...args)

class PromptCancelled extends Error {}

// What the module talks to; tests replace parts of it.
export const deps = {
  inShell: () => isInShell(),
  getVersion: () => getVersion(),
  askService: (params) => apiClient.get(CHECK_PATH, params),
  updater: shellUpdater,
  now: () => Date.now(),
  store: () => useUpdateStore(),
}

const state = { lastCheck: 0, running: false, version: null, prompt: null }

export function getDismissedVersion() {
  const v = loadStoredJson(DISMISSED_KEY, null)
  return typeof v === 'string' && v ? v : null
}

export function clearDismissedVersion() {
  removeStored(DISMISSED_KEY)
}

export function resolvePromptAction(action) {
  const prompt = state.prompt
  if (!prompt) return
  state.prompt = null
  prompt.resolve(action)
}

export function resetCheckState() {
  state.lastCheck = 0
  state.running = false
  state.version = null
  const prompt = state.prompt
  state.prompt = null
  if (prompt) prompt.reject(new PromptCancelled())
}

function waitForAnswer() {
  return new Promise((resolve, reject) => {
    state.prompt = { resolve, reject }
  })
}

// Downloads, verifies and installs through the shell's updater, then restarts.
export async function installUpdate(version, notes) {
  const store = deps.store()
  store.reset()
  store.status = 'downloading'
  store.version = version
  store.releaseNotes = notes || ''
  try {
    const offer = await deps.updater.check()
    if (!offer) {
      store.status = 'error'
      store.errorMessage = '未发现可用更新'
      return
    }
    let received = 0
    let size = 0
    let lastPublish = 0
    const publish = () => {
      store.downloadedBytes = received
      if (size > 0) store.progress = Math.round((received / size) * 100)
    }
    await deps.updater.downloadAndInstall((e) => {
      if (e.event === 'Started') {
        size = Number(e.contentLength) || 0
        store.totalBytes = size
      } else if (e.event === 'Progress') {
        received += Number(e.chunkLength) || 0
        const now = deps.now()
        if (now - lastPublish >= PROGRESS_PUBLISH_MS) {
          lastPublish = now
          publish()
        }
      } else if (e.event === 'Finished') {
        publish()
        store.progress = 100
        store.status = 'installing'
      }
    })
    store.status = 'done'
    await deps.updater.relaunch()
  } catch (e) {
    warn('更新失败:', e)
    store.status = 'error'
    const message = typeof e === 'string' ? e : e?.message
    store.errorMessage = message || '更新失败，请手动下载安装'
  }
}

export async function checkForUpdates(userId) {
  if (!deps.inShell() || state.running) return false
  if (state.lastCheck && deps.now() - state.lastCheck < CHECK_INTERVAL_MS) return false
  state.running = true
  state.lastCheck = deps.now()
  try {
    if (!state.version) state.version = await deps.getVersion()
    const current = state.version
    let reply
    try {
      reply = await deps.askService({ current_version: current, user_id: userId })
    } catch (e) {
      warn('自定义更新检查失败，跳过本次检查（下次重试）:', e)
      return false
    }
    if (!reply?.updateAvailable) {
      log('当前已是最新版本: ' + current)
      return false
    }
    const offered = reply.version
    if (offered === getDismissedVersion()) {
      log('版本 ' + offered + ' 已被忽略，跳过提示')
      return false
    }
    log('发现新版本: ' + offered + ' (当前: ' + current + ')')
    const store = deps.store()
    store.reset()
    store.status = 'available'
    store.version = offered
    store.releaseNotes = reply.releaseNotes || ''
    store.availableVersion = offered
    const answer = await waitForAnswer()
    if (answer === 'update') {
      // The dialog follows the installation; the check itself is over.
      installUpdate(offered, reply.releaseNotes)
    } else if (answer === 'skip') {
      saveStoredJson(DISMISSED_KEY, offered)
      store.dismissAvailable()
    }
    return true
  } catch (e) {
    if (!(e instanceof PromptCancelled)) warn('检查更新失败:', e)
    return false
  } finally {
    state.running = false
  }
}
