// @vitest-environment happy-dom
import { describe, it, expect, vi, afterEach } from 'vitest'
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
const NOT_FOUND = '加密错误: 服务端未找到密钥托管记录，无法从服务器恢复。请尝试重新登录或联系技术支持。'
const LIMITED = '加密错误: 恢复请求过于频繁，请稍后再试（限制：每小时 3 次）'

let mounted = null
afterEach(() => {
  mounted?.unmount()
  mounted = null
  document.body.innerHTML = ''
})

function openDialog(failure) {
  const pinia = createPinia()
  setActivePinia(pinia)
  useAuthStore().token = 'jwt'
  core.recover_master_key = () => {
    throw failure
  }
  const w = mount(MasterKeyRecoveryDialog, {
    props: { modelValue: true, 'onUpdate:modelValue': (v) => w.setProps({ modelValue: v }) },
    global: { plugins: [pinia, ElementPlus] },
    attachTo: document.body,
  })
  mounted = w
  return w
}

describe('MasterKeyRecoveryDialog', () => {
  it('offers the recovery again when it is opened after an escrow-not-found failure was closed', async () => {
    const w = openDialog({ error: 'CRYPTO_ERROR', message: NOT_FOUND, reason: 'escrow_not_found' })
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
  })

  // The failure's reason decides; its words are only shown. A text that still carries the old
  // bracketed marks but no reason is an ordinary failure.
  it.each([
    [{ error: 'CRYPTO_ERROR', message: LIMITED, reason: 'rate_limited' }, `${LIMITED} 请等待一段时间后再次尝试。`],
    [{ error: 'CRYPTO_ERROR', message: '加密错误: 恢复 master key 失败 (502 Bad Gateway): ' }, '加密错误: 恢复 master key 失败 (502 Bad Gateway):'],
    [{ error: 'CRYPTO_ERROR', message: '加密错误: [RATE_LIMITED][ESCROW_NOT_FOUND]x' }, '加密错误: [RATE_LIMITED][ESCROW_NOT_FOUND]x'],
  ])('shows a failure with the wait hint only for a rate limit by its reason (%o)', async (failure, shown) => {
    openDialog(failure)
    await flushPromises()
    document.body.querySelectorAll('.el-dialog__footer button')[1].click()
    await flushPromises()
    expect(document.body.querySelector('.recovery-failure')?.textContent.trim()).toBe(shown)
    expect(buttons()).toEqual(['暂不恢复', '从服务器恢复密钥'])
    expect(document.body.querySelector('.recovery-box')).toBeNull()
  })
})
