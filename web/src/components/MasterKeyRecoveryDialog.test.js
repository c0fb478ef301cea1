// @vitest-environment happy-dom
import { describe, it, expect, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'

const core = {}
vi.mock('../shell/index.js', () => ({
  isInShell: () => true,
  listen: vi.fn(),
  invoke: vi.fn(async (name, args) => {
    if (!(name in core)) throw `Command ${name} not found`
    return core[name](args)
  }),
}))

const { default: MasterKeyRecoveryDialog } = await import('./MasterKeyRecoveryDialog.vue')
const { useAuthStore } = await import('../stores/auth.js')

const buttons = () => [...document.body.querySelectorAll('.el-dialog__footer button')].map((b) => b.textContent.trim())

describe('MasterKeyRecoveryDialog', () => {
  it('offers the recovery again when it is opened after an escrow-not-found failure was closed', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    useAuthStore().token = 'jwt'
    core.recover_master_key = () => {
      throw { error: 'HTTP_ERROR', message: '[ESCROW_NOT_FOUND]服务端未找到密钥托管记录，无法从服务器恢复。' }
    }
    const w = mount(MasterKeyRecoveryDialog, {
      props: { modelValue: true, 'onUpdate:modelValue': (v) => w.setProps({ modelValue: v }) },
      global: { plugins: [pinia, ElementPlus] },
      attachTo: document.body,
    })
    await flushPromises()
    expect(buttons()).toEqual(['暂不恢复', '从服务器恢复密钥'])
    document.body.querySelectorAll('.el-dialog__footer button')[1].click()
    await flushPromises()
    expect(buttons()).toEqual(['关闭', '重置数据库'])
    expect(document.body.querySelector('.recovery-box')).not.toBeNull()

    document.body.querySelectorAll('.el-dialog__footer button')[0].click()
    await flushPromises()
    expect(w.emitted('cancelled')).toHaveLength(1)
    await w.setProps({ modelValue: true })
    await flushPromises()
    expect(buttons()).toEqual(['暂不恢复', '从服务器恢复密钥'])
    expect(document.body.querySelector('.recovery-box')).toBeNull()
    w.unmount()
  })
})
