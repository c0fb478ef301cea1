// @vitest-environment happy-dom
// The file dialogs: the shell's native ones in the desktop window, the typed-path prompt under the
// loopback bridge of `corvalen --serve`.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const prompt = vi.fn()
vi.mock('element-plus', () => ({ ElMessageBox: { prompt: (...a) => prompt(...a) } }))

const BACKUP = { name: 'QVX 加密备份', extensions: ['qvx_bak'] }

// The desktop window's channel: every posted request is answered by `answers[command]`, a value or
// a function of the arguments; a thrown value becomes the shell's rejection.
function installWindow(answers) {
  const posted = []
  window.webkit = {
    messageHandlers: {
      corvalen: {
        postMessage(text) {
          const request = JSON.parse(text)
          posted.push(request)
          const a = answers[request.command]
          queueMicrotask(() => {
            try {
              window.__corvalenReply(request.id, true, typeof a === 'function' ? a(request.args) : a)
            } catch (e) {
              window.__corvalenReply(request.id, false, e)
            }
          })
        },
      },
    },
  }
  return posted
}

async function loadDialog() {
  vi.resetModules()
  return import('./dialog.js')
}

beforeEach(() => {
  prompt.mockReset()
  vi.stubGlobal('fetch', vi.fn(async () => new Response('"no bridge in this test"', { status: 500 })))
})
afterEach(() => {
  delete window.webkit
  sessionStorage.clear()
  vi.unstubAllGlobals()
})

describe('in the desktop window', () => {
  it('opens and saves through the shell native dialogs and never prompts', async () => {
    const posted = installWindow({
      'dialog|open': (args) => (args.multiple ? ['/home/u/a.qvx_bak', '/home/u/b.qvx_bak'] : '/home/u/a.qvx_bak'),
      'dialog|save': '/home/u/备份/qvx_backup_2026-12-16.qvx_bak',
    })
    const dialog = await loadDialog()

    expect(await dialog.open({ title: '选择 QVX 加密备份文件', filters: [BACKUP] })).toBe('/home/u/a.qvx_bak')
    expect(await dialog.open({ filters: [BACKUP], multiple: true })).toEqual(['/home/u/a.qvx_bak', '/home/u/b.qvx_bak'])
    expect(
      await dialog.save({ title: '选择备份保存位置', defaultPath: 'qvx_backup_2026-12-16.qvx_bak', filters: [BACKUP] }),
    ).toBe('/home/u/备份/qvx_backup_2026-12-16.qvx_bak')

    expect(posted.map(({ command, args }) => ({ command, args }))).toEqual([
      { command: 'dialog|open', args: { title: '选择 QVX 加密备份文件', filters: [BACKUP], multiple: false } },
      { command: 'dialog|open', args: { filters: [BACKUP], multiple: true } },
      {
        command: 'dialog|save',
        args: { title: '选择备份保存位置', defaultPath: 'qvx_backup_2026-12-16.qvx_bak', filters: [BACKUP] },
      },
    ])
    expect(prompt).not.toHaveBeenCalled()
    expect(fetch).not.toHaveBeenCalled()
  })

  it('answers null when cancelled and rejects with the shell failure', async () => {
    installWindow({
      'dialog|save': null,
      'dialog|open': () => {
        throw 'invalid args `filters` for command `dialog|open`: expected a list of {name, extensions}'
      },
    })
    const dialog = await loadDialog()
    expect(await dialog.save({ title: '选择备份保存位置' })).toBeNull()
    await expect(dialog.open({ filters: 'txt' })).rejects.toMatch(/^invalid args `filters`/)
  })
})

describe('in a browser against the loopback bridge', () => {
  beforeEach(() => {
    window.location.hash = '#token=ab12'
  })

  it('asks for the path with the suggestion filled in and checks it against the filter', async () => {
    prompt.mockResolvedValue({ value: '  /home/u/a.QVX_BAK ' })
    const dialog = await loadDialog()
    expect(await dialog.save({ title: '选择备份保存位置', defaultPath: '/home/u/x.qvx_bak', filters: [BACKUP] })).toBe(
      '/home/u/a.QVX_BAK',
    )
    const [text, title, options] = prompt.mock.calls[0]
    expect([text, title, options.inputValue]).toEqual(['文件路径', '选择备份保存位置', '/home/u/x.qvx_bak'])
    const rule = options.inputValidator
    expect(rule('backup.qvx_bak')).toBe('请输入完整路径')
    expect(rule('/home/u/a.txt')).toBe('请选择 QVX 加密备份（.qvx_bak）')
    expect(rule('C:\\备份\\a.qvx_bak')).toBe(true)
    expect(fetch).not.toHaveBeenCalled()
  })

  it('takes any file for the every-file filter, gives a list of one for several, and null when cancelled', async () => {
    prompt.mockResolvedValueOnce({ value: '/home/u/notes' })
    const dialog = await loadDialog()
    expect(await dialog.open({ filters: [{ name: '所有文件', extensions: ['*'] }], multiple: true })).toEqual(['/home/u/notes'])
    expect(prompt.mock.calls[0][2].inputValidator('/home/u/notes')).toBe(true)
    prompt.mockRejectedValueOnce('cancel')
    expect(await dialog.open({ filters: [BACKUP] })).toBeNull()
  })
})
