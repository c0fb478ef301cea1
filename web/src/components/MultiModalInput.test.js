// @vitest-environment happy-dom
// The add tile of the multimodal input: the shell's open dialog in the desktop window, the
// browser's file input elsewhere.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
const { core, calls, channel, resetFakeShell } = await import('../testing/fakeShell.js')
const answer = (value) => (core['dialog|open'] = () => value)
const { default: MultiModalInput } = await import('./MultiModalInput.vue')

function mountInput(props = {}) {
  return mount(MultiModalInput, {
    props,
    global: { plugins: [ElementPlus], stubs: { Document: true, Close: true, Plus: true } },
    attachTo: document.body,
  })
}

afterEach(() => {
  resetFakeShell()
  document.body.innerHTML = ''
})

describe('MultiModalInput add tile', () => {
  it('adds every picked path of the open dialog, beyond maxFiles, with previews for images', async () => {
    const two = [{ name: 'x.txt', localPath: '/tmp/x.txt' }, { name: 'y.txt', localPath: '/tmp/y.txt' }]
    const picked = Array.from({ length: 8 }, (_, i) => `/home/u/资料/${i}.txt`)
    answer(['/home/u/照片/IMG 1.JPG', ...picked])
    const w = mountInput({ fileList: two })
    await w.find('.mm-add').trigger('click')
    await flushPromises()

    expect(calls).toEqual([
      {
        name: 'dialog|open',
        args: { multiple: true, filters: [{ name: '文件', extensions: ['jpg', 'jpeg', 'png', 'webp', 'pdf', 'txt', 'docx'] }] },
      },
    ])
    const [list] = w.emitted('update:fileList').at(-1)
    expect(list).toHaveLength(11)
    expect(list[2]).toEqual({
      name: 'IMG 1.JPG',
      localPath: '/home/u/照片/IMG 1.JPG',
      previewUrl: 'asset://localhost//home/u/%E7%85%A7%E7%89%87/IMG%201.JPG',
    })
    expect(list[3]).toEqual({ name: '0.txt', localPath: '/home/u/资料/0.txt' })
    expect(w.emitted('file-change')).toHaveLength(9)
    expect(document.body.textContent).not.toContain('最多添加')
    w.unmount()
  })

  it('does nothing when the dialog is cancelled and tells a failing dialog apart', async () => {
    answer(null)
    const w = mountInput({ multiple: false, accept: '.pdf' })
    await w.find('.mm-add').trigger('click')
    await flushPromises()
    expect(calls[0].args).toEqual({ multiple: false, filters: [{ name: '文件', extensions: ['pdf'] }] })
    expect(w.emitted('update:fileList')).toBeUndefined()

    core['dialog|open'] = () => {
      throw 'no display'
    }
    await w.find('.mm-add').trigger('click')
    await flushPromises()
    expect(document.body.querySelector('.el-message--error')?.textContent).toContain('文件选择失败: no display')
    expect(w.emitted('update:fileList')).toBeUndefined()
    w.unmount()
  })

  it('opens the browser file input outside the desktop window', async () => {
    channel.desktop = false
    const w = mountInput()
    const input = w.find('input[type=file]').element
    const click = vi.spyOn(input, 'click')
    await w.find('.mm-add').trigger('click')
    expect(click).toHaveBeenCalledTimes(1)
    expect(calls).toEqual([])
    w.unmount()
  })
})
