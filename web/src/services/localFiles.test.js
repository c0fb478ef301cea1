// @vitest-environment happy-dom
// Choosing local files: by path through the shell's open dialog in the desktop window, as browser
// files (copied to the uploads folder when the core needs a path) elsewhere.
import { afterEach, describe, expect, it, vi } from 'vitest'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
const { core, calls, channel, resetFakeShell } = await import('../testing/fakeShell.js')
const { chooseLocalFiles, dialogFilters, localDisplayUrl, localPathOf, openLocalFile, storeChosenFile } = await import('./localFiles.js')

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

  it('yields browser files outside the desktop window and streams them to the core when a path is needed', async () => {
    channel.desktop = false
    core.bridgeFetch = () => new Response(JSON.stringify('/data/uploads/tmp_1.txt'), { status: 200 })
    const pending = chooseLocalFiles({ accept: '.txt' })
    const input = document.body.querySelector('input[type=file]')
    expect(input.accept).toBe('.txt')
    const file = new File(['hi'], 'notes.TXT', { type: 'text/plain' })
    Object.defineProperty(input, 'files', { value: [file] })
    input.dispatchEvent(new Event('change'))
    const choices = await pending
    expect(choices).toEqual([{ name: 'notes.TXT', file }])
    expect(calls).toEqual([])

    expect(await localPathOf(choices[0])).toBe('/data/uploads/tmp_1.txt')
    expect(calls).toEqual([{ name: 'bridgeFetch', args: { path: '/upload-file?extension=txt', method: 'POST', size: 2 } }])
  })
})

describe('storeChosenFile', () => {
  const big = (size) => ({ name: 'camera.jpg', size, type: 'image/jpeg' })

  it('hands a dropped file to write_temp_file in the window, and its refusal to the caller', async () => {
    core.write_temp_file = () => {
      throw { error: 'UNKNOWN_ERROR', message: '错误: 文件过大: 10485761 字节 (最大 10485760 字节)' }
    }
    await expect(storeChosenFile(new File(['hi'], 'a.png'))).rejects.toMatchObject({ message: expect.stringContaining('最大 10485760 字节') })
    expect(calls).toEqual([{ name: 'write_temp_file', args: { data: 'aGk=', extension: 'png' } }])
  })

  it('refuses under the bridge what the core refuses, with a message', async () => {
    channel.desktop = false
    await expect(storeChosenFile(big(100 * 1024 * 1024 + 1))).rejects.toThrow('文件超过 100MB 限制')
    expect(calls).toEqual([])
    core.bridgeFetch = () => new Response('"request body too large"', { status: 413 })
    await expect(storeChosenFile(new File(['x'], 'a.jpg'))).rejects.toThrow('文件超过 100MB 限制')
    // An extension the core would refuse is not sent: the copy goes without one.
    const asked = []
    core.bridgeFetch = (url) => {
      asked.push(url)
      return new Response(JSON.stringify({ error: 'IO_ERROR', message: 'IO 错误: 写入临时文件失败: 上传中断' }), { status: 400 })
    }
    await expect(storeChosenFile(new File(['x'], 'a.v2-final'))).rejects.toThrow('写入临时文件失败')
    expect(asked).toEqual(['/upload-file?extension='])
    delete core.bridgeFetch
    await expect(storeChosenFile(new File(['x'], 'a.jpg'))).rejects.toThrow('传给本机程序失败')
  })
})

describe('stored files under the bridge', () => {
  it('are shown and opened from the bridge address of their absolute path', async () => {
    channel.desktop = false
    core['path|app_data_dir'] = () => '/home/u/.local/share/com.vantlor.engine'
    expect(await localDisplayUrl('attachments/thumbnails/a b#1.webp')).toBe(
      '/local-file/home/u/.local/share/com.vantlor.engine/attachments/thumbnails/a%20b%231.webp',
    )
    let opened = null
    document.body.addEventListener('click', (e) => {
      opened = { href: e.target.getAttribute('href'), target: e.target.target }
      e.preventDefault()
    })
    await openLocalFile('attachments/member/3/合同_1_ab.pdf', '合同.pdf')
    expect(opened).toEqual({
      href: `/local-file/home/u/.local/share/com.vantlor.engine/attachments/member/3/${encodeURI('合同_1_ab.pdf')}?name=${encodeURIComponent('合同.pdf')}`,
      target: '_blank',
    })
    expect(calls.filter((c) => c.name === 'path|app_data_dir')).toHaveLength(1)
  })
})
