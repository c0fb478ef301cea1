// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'

const core = {}
const calls = []
vi.mock('../../shell/index.js', () => ({
  isInShell: () => true,
  listen: vi.fn(),
  invoke: vi.fn(async (name, args) => {
    calls.push([name, args])
    if (!(name in core)) throw `Command ${name} not found`
    return core[name](args)
  }),
}))

const { default: ClientTransferDialog } = await import('./ClientTransferDialog.vue')
const { useAuthStore } = await import('../../stores/auth.js')

// What the core answers for the selection: the current holder is left out there.
const RECEIVERS = [
  { id: 1, name: '王管理', status: '在职', own: true, canReceive: true, reason: null },
  { id: 2, name: '李红娘', status: '在职', own: false, canReceive: true, reason: null },
  { id: 3, name: '新红娘', status: '未激活', own: false, canReceive: false, reason: '未激活（待红娘首次登录后可分配）' },
  { id: 4, name: '赵红娘', status: '在职', own: false, canReceive: false, reason: '该红娘还没登录过桌面端，登录后即可分配' },
]
const SELECTION = [
  { id: 11, name: '林晓雨' },
  { id: 12, name: '陈志远' },
]
const footer = () => [...document.body.querySelectorAll('.el-dialog__footer button')]
const text = (sel) => document.body.querySelector(sel)?.textContent.trim()

function open() {
  const pinia = createPinia()
  setActivePinia(pinia)
  const auth = useAuthStore()
  auth.userInfo = { matcherDbId: 1, role: 'admin', nickname: '王管理' }
  auth.displayName = '王管理'
  const w = mount(ClientTransferDialog, {
    props: { modelValue: false, selection: SELECTION, 'onUpdate:modelValue': (v) => w.setProps({ modelValue: v }) },
    global: { plugins: [pinia, ElementPlus] },
    attachTo: document.body,
  })
  return w
}

// Chooses a target through the component's own select state, as a click on the option does.
async function choose(w, id) {
  await w.setProps({ modelValue: true })
  await flushPromises()
  w.vm.$.setupState.target = id
  await flushPromises()
}

beforeEach(() => {
  calls.length = 0
  for (const k of Object.keys(core)) delete core[k]
  document.body.innerHTML = ''
  core.list_transfer_receivers = () => RECEIVERS
})

describe('ClientTransferDialog', () => {
  it('offers the receivers the core names for the selection, one who never signed in disabled with why', async () => {
    const w = open()
    await w.setProps({ modelValue: true })
    await flushPromises()
    expect(calls.find(([n]) => n === 'list_transfer_receivers')[1]).toEqual({ clientIds: [11, 12] })
    document.body.querySelector('.transfer-target .el-select__wrapper, .transfer-target input')?.click()
    await flushPromises()
    const items = [...document.body.querySelectorAll('.el-select-dropdown__item')].map((li) => [
      li.querySelector('span')?.textContent.trim(),
      li.classList.contains('is-disabled'),
      li.querySelector('.option-hint')?.textContent.trim() ?? '',
    ])
    expect(items).toEqual([
      ['王管理（收回给自己）', false, '收回给自己'],
      ['李红娘', false, ''],
      ['新红娘', true, '未激活（待红娘首次登录后可分配）'],
      ['赵红娘', true, '该红娘还没登录过桌面端，登录后即可分配'],
    ])
    w.unmount()
  })

  it('keeps the last list and says so when the receivers cannot be read', async () => {
    core.list_transfer_receivers = () => null
    const w = open()
    await w.setProps({ modelValue: true })
    await flushPromises()
    expect(document.body.textContent).toContain('红娘列表可能不是最新，重新打开对话框可刷新')
    w.unmount()
  })

  it('transfers the selection, reports each client and retries a pending one', async () => {
    core.batch_transfer_clients = () => [
      { clientId: 11, clientUid: 'u11', receiverId: 2, state: 'pending', reason: 'network', diagnostic: '网络连接失败，本机将在网络恢复后自动重发' },
      { clientId: 12, clientUid: null, receiverId: 2, state: 'unknown', reason: null, diagnostic: null },
    ]
    core.retry_client_delivery = () => [{ clientId: 11, clientUid: 'u11', receiverId: 2, state: 'delivered', reason: null, diagnostic: null }]
    const w = open()
    await choose(w, 2)
    expect(text('.transfer-line')).toBe('将 2 位客户转交给：')
    expect(text('.transfer-expectation')).toContain('转交后，对方下次同步即可看到这些客户。')
    footer()[1].click()
    await flushPromises()

    expect(calls.find(([n]) => n === 'batch_transfer_clients')[1]).toEqual({ clientIds: [11, 12], targetMatchmakerId: 2, operatorName: '王管理' })
    expect(w.emitted('transferred')).toHaveLength(1)
    expect(text('.transfer-summary')).toBe('1 条待投递、1 条未知')
    const rows = [...document.body.querySelectorAll('.receipt-row')]
    expect(rows.map((r) => r.querySelector('.receipt-name').textContent)).toEqual(['林晓雨', '陈志远'])
    expect(rows[0].textContent).toContain('网络连接失败')
    const retry = rows[0].querySelector('button')
    expect(retry.textContent.trim()).toBe('重试')
    expect(rows[1].querySelector('button')).toBeNull()

    retry.click()
    await flushPromises()
    expect(calls.find(([n]) => n === 'retry_client_delivery')[1]).toEqual({ clientUids: ['u11'], receiverId: 2 })
    expect(text('.transfer-summary')).toBe('1 条已上传云端待接收、1 条未知')

    footer()[0].click()
    await flushPromises()
    expect(w.emitted('finished')).toHaveLength(1)
    w.unmount()
  })

  it('a recall to the own account lists the names as taken back', async () => {
    core.batch_transfer_clients = () => []
    const w = open()
    await choose(w, 1)
    expect(text('.transfer-expectation')).toContain('收回后，客户立即回到您名下')
    footer()[1].click()
    await flushPromises()
    expect(text('.transfer-summary')).toBe('已收回 2 位客户')
    expect([...document.body.querySelectorAll('.receipt-row')].map((r) => r.textContent.replace(/\s+/g, ''))).toEqual(['林晓雨已收回', '陈志远已收回'])
    w.unmount()
  })

  it('a refused transfer stays on the choice with the reason', async () => {
    core.batch_transfer_clients = () => {
      throw { error: 'UNKNOWN_ERROR', message: '错误: 该红娘还没登录过桌面端，登录后即可分配' }
    }
    const w = open()
    await choose(w, 2)
    footer()[1].click()
    await flushPromises()
    expect(document.body.textContent).toContain('转交失败: 该红娘还没登录过桌面端，登录后即可分配')
    expect(document.body.querySelector('.transfer-line')).not.toBeNull()
    expect(w.emitted('transferred')).toBeUndefined()
    w.unmount()
  })
})
