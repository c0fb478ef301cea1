// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { enableAutoUnmount, mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import ElementPlus from 'element-plus'
import * as icons from '@element-plus/icons-vue'

const updateWorkOrder = vi.fn()
vi.mock('../../services/match.js', async (importOriginal) => ({ ...(await importOriginal()), updateWorkOrder: (p) => updateWorkOrder(p) }))

const { default: WorkOrderEditDialog } = await import('./WorkOrderEditDialog.vue')
const { default: PairCard } = await import('./PairCard.vue')
const { default: BatchStatusDialog } = await import('./BatchStatusDialog.vue')
const { default: WorkOrderStatusSelect } = await import('./WorkOrderStatusSelect.vue')

const global = { plugins: [ElementPlus], components: icons }
enableAutoUnmount(afterEach)
afterEach(() => (document.body.innerHTML = ''))
const order = (over = {}) => ({ id: 5, initiatorName: '张伟', targetName: '李娜', status: '待双方确认', terminationReason: null, ownerMatchmakerId: 2, notes: '', ...over })

function dialog(workOrder) {
  return mount(WorkOrderEditDialog, { props: { modelValue: true, workOrder, matchmakerOptions: [{ id: 2, name: '王红娘' }] }, global, attachTo: document.body })
}

beforeEach(() => {
  updateWorkOrder.mockReset()
  updateWorkOrder.mockResolvedValue(null)
})

describe('work-order edit dialog', () => {
  it('starts at no change: saving only a note keeps the state', async () => {
    const w = dialog(order())
    w.vm.form.notes = '周六见面'
    await w.vm.save()
    expect(updateWorkOrder).toHaveBeenCalledWith({ orderId: 5, ownerMatchmakerId: 2, notes: '周六见面', clearMatchmaker: false, clearNotes: false })
    expect(w.emitted('saved')).toEqual([[5]])
  })

  it('sends the chosen state, and a termination only with its reason', async () => {
    const w = dialog(order({ status: '约见排期中', notes: '旧备注', ownerMatchmakerId: 2 }))
    w.vm.form.status = '已终止'
    await w.vm.save()
    expect(updateWorkOrder).not.toHaveBeenCalled()
    expect(document.body.textContent).toContain('请选择终止原因')
    w.vm.form.terminationReason = '客户取消'
    w.vm.form.ownerMatchmakerId = null
    w.vm.form.notes = ''
    await w.vm.save()
    expect(updateWorkOrder).toHaveBeenCalledWith({
      orderId: 5,
      newStatus: '已终止',
      terminationReason: '客户取消',
      ownerMatchmakerId: null,
      notes: null,
      clearMatchmaker: true,
      clearNotes: true,
    })
  })

  it('has no state field for a final work order and sends no state for it', async () => {
    const w = dialog(order({ status: '成功脱单' }))
    await nextTick()
    expect(document.body.textContent).not.toContain('变更状态')
    w.vm.form.status = '已终止'
    expect(w.vm.buildParams(order({ status: '成功脱单' })).newStatus).toBeUndefined()
  })

  it('keeps the dialog open and shows the core\'s refusal', async () => {
    updateWorkOrder.mockRejectedValue({ error: 'UNKNOWN_ERROR', message: '工单状态已被其他操作变更，请刷新后重试' })
    const w = dialog(order())
    w.vm.form.status = '约见排期中'
    await w.vm.save()
    expect(w.emitted('saved')).toBeUndefined()
    expect(document.body.textContent).toContain('工单状态已被其他操作变更，请刷新后重试')
  })
})

describe('pair card', () => {
  const side = (memberId) => ({ name: memberId ? '张伟' : '远端客户', gender: 'male', memberId })

  it('shows a final state as a plain tag, however editable', () => {
    const w = mount(PairCard, { props: { initiator: side(1), target: side(2), score: 79.6, status: '成功脱单', editable: true }, global })
    expect(w.find('.el-dropdown').exists()).toBe(false)
    expect(w.find('.status-tag').text()).toBe('成功脱单')
    expect(w.find('.score-value').text()).toBe('80')
  })

  it('shows "--" without a score and lets only sides with a member id be clicked', async () => {
    const w = mount(PairCard, { props: { initiator: side(1), target: side(undefined), score: null }, global })
    expect(w.find('.score-value').text()).toBe('--')
    const names = w.findAll('.snippet-name')
    await names[1].trigger('click')
    await names[0].trigger('click')
    expect(w.emitted('click-member')).toEqual([[1]])
    expect(w.find('.pair-actions').exists()).toBe(false)
  })

  it('offers exactly the allowed next states', () => {
    const w = mount(WorkOrderStatusSelect, { props: { status: '约见排期中' }, global })
    const items = w.findAllComponents({ name: 'ElDropdownItem' }).map((i) => i.props('command'))
    expect(items).toEqual(['撮合跟进中', '已终止'])
    expect(mount(WorkOrderStatusSelect, { props: { status: '约见排期中', disabled: true }, global }).find('.el-dropdown').exists()).toBe(false)
  })
})

describe('batch state change', () => {
  const orders = [
    { id: 1, status: '待双方确认' },
    { id: 2, status: '约见排期中' },
    { id: 3, status: '成功脱单' },
  ]
  const batch = () => mount(BatchStatusDialog, { props: { modelValue: true, workOrders: orders }, global, attachTo: document.body })

  it('moves only the work orders whose own state allows the change', async () => {
    const w = batch()
    expect(w.vm.offered).toEqual(['约见排期中', '撮合跟进中', '已终止'])
    w.vm.status = '约见排期中'
    await w.vm.apply()
    expect(updateWorkOrder.mock.calls).toEqual([[{ orderId: 1, newStatus: '约见排期中', clearMatchmaker: false, clearNotes: false }]])
    expect(document.body.textContent).toContain('已更新 1 条，2 条当前状态不能变更为「约见排期中」已跳过')
  })

  it('terminates only with a reason, and never touches a final work order', async () => {
    const w = batch()
    w.vm.status = '已终止'
    await w.vm.apply()
    expect(updateWorkOrder).not.toHaveBeenCalled()
    w.vm.reason = '对方拒绝'
    await w.vm.apply()
    expect(updateWorkOrder.mock.calls.map(([p]) => [p.orderId, p.terminationReason])).toEqual([
      [1, '对方拒绝'],
      [2, '对方拒绝'],
    ])
  })
})
