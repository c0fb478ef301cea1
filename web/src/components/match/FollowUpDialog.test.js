// @vitest-environment happy-dom
// The follow-up dialog of a work order with the shared text-and-files input: a pasted chat
// screenshot shows as a thumbnail and reaches the analysis by its temporary path.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import * as icons from '@element-plus/icons-vue'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))
const { core, calls, resetFakeShell } = await import('../../testing/fakeShell.js')
const { default: FollowUpDialog } = await import('./FollowUpDialog.vue')

enableAutoUnmount(afterEach)
afterEach(() => {
  resetFakeShell()
  document.body.innerHTML = ''
})

function paste(target, files) {
  const event = new Event('paste', { bubbles: true, cancelable: true })
  event.clipboardData = { files }
  target.element.dispatchEvent(event)
}

describe('follow-up dialog', () => {
  it('takes a pasted screenshot with its thumbnail and sends its path to the AI analysis', async () => {
    setActivePinia(createPinia())
    core.write_temp_file = () => '/tmp/corvalen/chat-1.png'
    core.analyze_match_progress = () => ({ record: { id: 9, scoreDelta: 3 }, newScore: 84 })
    const w = mount(FollowUpDialog, { props: { modelValue: true, workOrderId: 5, mode: 'ai' }, global: { plugins: [ElementPlus], components: icons }, attachTo: document.body })
    await flushPromises()
    const dialog = document.body
    expect(dialog.textContent).toContain('文字描述')
    expect(dialog.textContent).toContain('聊天截图')
    const submit = () => [...dialog.querySelectorAll('.el-dialog__footer button')].find((b) => b.textContent.includes('AI 情感分析'))
    expect(submit().disabled).toBe(true)

    const png = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], 'image.png', { type: 'image/png' })
    paste(w.findComponent({ name: 'ElInput' }).find('textarea'), [png])
    await flushPromises()
    expect(calls.find((c) => c.name === 'write_temp_file').args).toEqual({ data: 'iVBORw==', extension: 'png' })
    // Its thumbnail is a data address: the page's policy shows no blob: pictures.
    expect([...dialog.querySelectorAll('.mm-tile img.mm-thumb')].map((img) => img.getAttribute('src'))).toEqual(['data:image/png;base64,iVBORw=='])
    expect(submit().disabled).toBe(false)

    submit().click()
    await flushPromises()
    expect(calls.find((c) => c.name === 'analyze_match_progress').args).toEqual({ jwtToken: '', workOrderId: 5, inputText: null, imagePaths: ['/tmp/corvalen/chat-1.png'] })
    expect(w.emitted('saved')).toEqual([[{ record: { id: 9, scoreDelta: 3 }, newScore: 84 }]])
  })
})
