// @vitest-environment happy-dom
// Choosing local files: by path through the shell's open dialog in the desktop window, as browser
// files (copied to the uploads folder when the core needs a path) elsewhere.
import { afterEach, describe, expect, it, vi } from 'vitest'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
const { core, calls, channel, resetFakeShell } = await import('../testing/fakeShell.js')
const { chooseLocalFiles, dialogFilters, localPathOf } = await import('./localFiles.js')

afterEach(() => {
  resetFakeShell()
  document.body.innerHTML = ''
})

describe('dialogFilters', () => {
  it('turns an input accept list into one named filter, and no extensions into every file', () => {
    expect(dialogFilters('.jpg, .PDF,image/png')).toEqual([{ name: '文件', extensions: ['jpg', 'PDF'] }])
    expect(dialogFilters('', '文件')).toEqual([{ name: '所有文件', extensions: ['*'] }])
    expect(dialogFilters('image/jpeg')).toEqual([{ name: '所有文件', extensions: ['*'] }])
  })
})

describe('chooseLocalFiles', () => {
  it('yields the picked paths of the desktop dialog with their file names', async () => {
    core['dialog|open'] = () => ['/home/u/a.txt', 'C:\\Users\\u\\b.PDF']
    const choices = await chooseLocalFiles({ accept: '.txt,.pdf' })
    expect(calls).toEqual([
      { name: 'dialog|open', args: { filters: [{ name: '文件', extensions: ['txt', 'pdf'] }], multiple: true } },
    ])
    expect(choices).toEqual([
      { name: 'a.txt', localPath: '/home/u/a.txt' },
      { name: 'b.PDF', localPath: 'C:\\Users\\u\\b.PDF' },
    ])
    expect(await localPathOf(choices[0])).toBe('/home/u/a.txt')
    expect(calls).toHaveLength(1)

    core['dialog|open'] = () => '/home/u/one.png'
    expect(await chooseLocalFiles({ multiple: false })).toEqual([{ name: 'one.png', localPath: '/home/u/one.png' }])
    core['dialog|open'] = () => null
    expect(await chooseLocalFiles()).toEqual([])
  })

  it('yields browser files outside the desktop window and copies them when a path is needed', async () => {
    channel.desktop = false
    core.write_temp_file = () => '/data/uploads/tmp_1.txt'
    const pending = chooseLocalFiles({ accept: '.txt' })
    const input = document.body.querySelector('input[type=file]')
    expect(input.accept).toBe('.txt')
    const file = new File(['hi'], 'notes.txt', { type: 'text/plain' })
    Object.defineProperty(input, 'files', { value: [file] })
    input.dispatchEvent(new Event('change'))
    const choices = await pending
    expect(choices).toEqual([{ name: 'notes.txt', file }])
    expect(calls).toEqual([])

    expect(await localPathOf(choices[0])).toBe('/data/uploads/tmp_1.txt')
    expect(calls).toEqual([{ name: 'write_temp_file', args: { data: 'aGk=', extension: 'txt' } }])
  })
})
