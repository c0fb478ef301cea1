// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'

vi.mock('../shell/index.js', () => ({ isInShell: () => true, listen: vi.fn(async () => () => {}), invoke: vi.fn() }))

const { default: UpdateProgressDialog } = await import('./UpdateProgressDialog.vue')
const { useUpdateStore } = await import('../stores/update.js')
const updater = await import('../services/updater.js')

// The version service, the shell's updater and the clock, as the test drives them.
let clock = 1_000_000
let service
let shell
const asked = []

function install() {
  updater.deps.inShell = () => true
  updater.deps.getVersion = async () => '0.9.0'
  updater.deps.now = () => clock
  updater.deps.askService = async (params) => {
    asked.push(params)
    return service(params)
  }
  updater.deps.updater = shell
}

const dialogText = () => document.body.querySelector('.update-dialog')?.textContent ?? ''
const footer = () => [...document.body.querySelectorAll('.update-dialog .el-dialog__footer button')]
const clickButton = async (label) => {
  footer().find((b) => b.textContent.trim() === label).click()
  await flushPromises()
}

let store
beforeEach(() => {
  setActivePinia(createPinia())
  store = useUpdateStore()
  document.body.innerHTML = ''
  localStorage.clear()
  asked.length = 0
  clock += 10 * 86400000
  updater.resetCheckState()
  service = async () => ({ updateAvailable: true, version: '0.9.1', releaseNotes: '修复若干问题' })
  shell = {
    check: vi.fn(async () => ({ version: '0.9.1' })),
    downloadAndInstall: vi.fn(async () => {}),
    relaunch: vi.fn(async () => {}),
  }
  install()
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  mount(UpdateProgressDialog, { global: { plugins: [ElementPlus], stubs: { transition: false } }, attachTo: document.body })
})

describe('update check', () => {
  it('a second check within 24 hours asks nothing; the badge path resets the spacing', async () => {
    service = async () => ({ updateAvailable: false })
    expect(await updater.checkForUpdates('u1')).toBe(false)
    clock += 3600000
    expect(await updater.checkForUpdates('u1')).toBe(false)
    expect(asked).toEqual([{ current_version: '0.9.0', user_id: 'u1' }])
    updater.resetCheckState()
    await updater.checkForUpdates('u1')
    expect(asked).toHaveLength(2)
  })

  it('offers the version; "稍后提醒" keeps the badge, "跳过此版本" stores it and it is never offered again', async () => {
    const first = updater.checkForUpdates('u1')
    await flushPromises()
    expect(store.status).toBe('available')
    expect(dialogText()).toContain('发现新版本 v0.9.1')
    expect(dialogText()).toContain('修复若干问题')
    await clickButton('稍后提醒')
    expect(await first).toBe(true)
    expect(store.status).toBe('idle')
    expect(store.availableVersion).toBe('0.9.1')

    updater.resetCheckState()
    const second = updater.checkForUpdates('u1')
    await flushPromises()
    await clickButton('跳过此版本')
    expect(await second).toBe(true)
    expect(updater.getDismissedVersion()).toBe('0.9.1')
    expect(store.availableVersion).toBe('')

    updater.resetCheckState()
    expect(await updater.checkForUpdates('u1')).toBe(false)
    expect(store.status).toBe('idle')
    service = async () => ({ updateAvailable: true, version: '0.9.2', releaseNotes: '' })
    updater.resetCheckState()
    updater.checkForUpdates('u1')
    await flushPromises()
    expect(store.version).toBe('0.9.2')
  })

  it('"立即更新" downloads with progress, installs and restarts', async () => {
    let emitProgress
    let finishDownload
    shell.downloadAndInstall = vi.fn(
      (onEvent) =>
        new Promise((resolve) => {
          emitProgress = onEvent
          finishDownload = resolve
        }),
    )
    updater.checkForUpdates('u1')
    await flushPromises()
    await clickButton('立即更新')
    expect(store.status).toBe('downloading')
    emitProgress({ event: 'Started', contentLength: 2048 })
    clock += 1000
    emitProgress({ event: 'Progress', chunkLength: 1024 })
    await flushPromises()
    expect(store.progress).toBe(50)
    expect(dialogText()).toContain('新版本 v0.9.1')
    expect(dialogText()).toContain('1.0 KB / 2.0 KB')
    expect(footer()).toHaveLength(0)
    emitProgress({ event: 'Progress', chunkLength: 1024 })
    emitProgress({ event: 'Finished' })
    await flushPromises()
    expect(store.status).toBe('installing')
    expect(dialogText()).toContain('正在安装更新，应用即将重启...')
    finishDownload()
    await flushPromises()
    expect(store.status).toBe('done')
    expect(shell.relaunch).toHaveBeenCalledOnce()
  })

  it('a package of unknown size shows the bytes without a total and the bar at 0 until it is finished', async () => {
    let emitProgress
    shell.downloadAndInstall = vi.fn((onEvent) => {
      emitProgress = onEvent
      return new Promise(() => {})
    })
    updater.installUpdate('0.9.1', '')
    await flushPromises()
    emitProgress({ event: 'Started', contentLength: null })
    clock += 1000
    emitProgress({ event: 'Progress', chunkLength: 1536 })
    await flushPromises()
    expect(store.progress).toBe(0)
    expect(dialogText()).toContain('1.5 KB')
    expect(dialogText()).not.toContain(' / ')
  })

  it('a refused signature ends in the error state with the updater\'s text; "关闭" resets', async () => {
    shell.downloadAndInstall = vi.fn(async () => {
      throw '更新包签名校验失败，已拒绝安装（签名与安装包内容不符）'
    })
    await updater.installUpdate('0.9.1', '')
    await flushPromises()
    expect(store.status).toBe('error')
    expect(dialogText()).toContain('更新包签名校验失败，已拒绝安装')
    expect(shell.relaunch).not.toHaveBeenCalled()
    await clickButton('关闭')
    expect(store.status).toBe('idle')
  })

  it('no update found by the updater is an error of its own', async () => {
    shell.check = vi.fn(async () => null)
    await updater.installUpdate('0.9.1', '')
    expect(store.status).toBe('error')
    expect(store.errorMessage).toBe('未发现可用更新')
    expect(shell.downloadAndInstall).not.toHaveBeenCalled()
  })

  it('a "version" stream event while a download runs starts no check', async () => {
    const listeners = []
    const { useNotificationStore } = await import('../stores/notification.js')
    vi.spyOn(useNotificationStore(), 'onVersionEvent').mockImplementation((cb) => {
      listeners.push(cb)
      return () => {}
    })
    const onVersion = vi.fn()
    store.startListening(onVersion)
    store.status = 'downloading'
    listeners[0]({ version: '0.9.3' })
    expect(onVersion).not.toHaveBeenCalled()
    store.status = 'idle'
    listeners[0]({ version: '0.9.3' })
    expect(onVersion).toHaveBeenCalledWith('0.9.3')
  })
})
