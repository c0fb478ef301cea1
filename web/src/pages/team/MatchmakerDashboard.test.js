// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'
import { createRouter, createMemoryHistory } from 'vue-router'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))
const cloud = { invitations: [] }
vi.mock('../../api/staff.js', () => ({
  listInvitations: vi.fn(async () => cloud.invitations),
  createInvitation: vi.fn(),
  revokeInvitation: vi.fn(),
  setMatchmakerAccountStatus: vi.fn(),
}))

const { core, calls, resetFakeShell } = await import('../../testing/fakeShell.js')
const { default: MatchmakerDashboard } = await import('./MatchmakerDashboard.vue')
const { useAuthStore } = await import('../../stores/auth.js')

// The charts draw on a canvas, which the test page lacks.
const PerformanceChartsPanel = { props: ['data', 'loading'], template: '<div class="charts-stub" />' }

const row = (id, name, status, extra = {}) => ({
  id,
  name,
  role: id === 1 ? '管理员' : '红娘',
  status,
  memberCount: 0,
  activeOrderCount: 0,
  monthlyEnergyUsed: 0,
  energyQuota: -1,
  avatarUrl: null,
  parentMatchmakerId: id === 1 ? null : 1,
  ...extra,
})

async function mountAs(role, matcherDbId) {
  const auth = useAuthStore()
  auth.userInfo = { id: 'u', matcherDbId, role, nickname: 'x' }
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', name: 'any', component: { template: '<div />' } }, { path: '/m/:id', name: 'MatchmakerDetail', component: { template: '<div />' } }] })
  await router.push('/matchmaker-dashboard')
  const w = mount(MatchmakerDashboard, { global: { plugins: [ElementPlus, router], stubs: { PerformanceChartsPanel } }, attachTo: document.body })
  await flushPromises()
  return { w, router }
}
const rowOf = (w, name) => w.findAll('.el-table__row').find((r) => r.text().includes(name))
const menuLabels = () => [...document.body.querySelectorAll('.ctx-item')].map((li) => [li.textContent.trim(), li.classList.contains('disabled')])

beforeEach(() => {
  setActivePinia(createPinia())
  resetFakeShell()
  cloud.invitations = []
  document.body.innerHTML = ''
})

describe('MatchmakerDashboard', () => {
  it('shows a staff member the own performance only', async () => {
    core.get_single_matchmaker_dashboard_stats = () => ({
      profile: { id: 2, name: '李红娘', role: '红娘', phone: null, energyQuota: 0, joinedAt: '2024-03-01 09:30:00', avatarUrl: null },
      memberCount: 4,
      activeOrderCount: 1,
      todayMatched: 2,
      monthlyEnergyUsed: 7,
      needsFollowupCount: 3,
      charts: {},
    })
    core.get_matchmaker_recent_activities = () => [{ id: 1, actionType: 'AI匹配', content: '为客户配对', createdAt: '2024-03-02 10:00:00' }]
    const { w } = await mountAs('staff', 2)
    expect(calls.map((c) => [c.name, c.args])).toEqual([
      ['get_single_matchmaker_dashboard_stats', { staffId: 2 }],
      ['get_matchmaker_recent_activities', { staffId: 2 }],
    ])
    expect(w.text()).toContain('我的业绩')
    expect(w.text()).toContain('李红娘 · 红娘')
    expect(w.text()).toContain('入职 2024-03-01')
    expect(w.text()).toContain('月度算力额度：已禁用')
    expect(w.text()).toContain('今日牵线数')
    expect(w.text()).toContain('位客户超过 7 天未跟进')
    expect(w.text()).toContain('AI匹配：为客户配对')
    expect(w.text()).not.toContain('红娘业绩明细')
    w.unmount()
  })

  it('lists the team with quota chips, marks a registered invitee, and follows rows by their kind', async () => {
    core.get_dashboard_stats = () => ({
      totalMembers: 9,
      todayNewOrders: 1,
      matchmakerStats: [
        row(2, '李红娘', '在职', { memberCount: 5, energyQuota: 200 }),
        row(1, '王主管', '在职', { memberCount: 4 }),
        row(3, '赵红娘', '已离职', { energyQuota: 0 }),
        row(4, '新红娘', '未激活'),
      ],
    })
    core.get_unified_charts_data = () => ({ funnel: [] })
    core.get_active_client_stats = () => ({ activeCount: 6 })
    core.update_matchmaker_status = () => null
    cloud.invitations = [{ local_matchmaker_id: 4, matchmaker_name: '新红娘', status: 'used' }]
    // The row stays uninvited in this reply, as before the next reconciliation.
    const { w, router } = await mountAs('admin', 1)

    expect(w.findAll('.card-value').map((c) => c.text())).toEqual(['9', '6', '1'])
    const chips = ['李红娘', '王主管', '赵红娘', '新红娘'].map((n) => rowOf(w, n).find('.quota-chip').text())
    expect(chips).toEqual(['200', '共享', '已禁用', '共享'])
    expect(rowOf(w, '新红娘').text()).toContain('已注册')
    expect(rowOf(w, '赵红娘').text()).toContain('已离职')
    expect(calls.filter((c) => c.name === 'update_matchmaker_status').map((c) => c.args)).toEqual([{ id: 4, status: '在职' }])

    await rowOf(w, '新红娘').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.name).not.toBe('MatchmakerDetail')
    await rowOf(w, '赵红娘').trigger('contextmenu')
    await flushPromises()
    expect(menuLabels()).toEqual([['编辑资料（已离职，只读归档）', true], ['恢复在职', false]])
    await rowOf(w, '新红娘').trigger('contextmenu')
    await flushPromises()
    expect(menuLabels()).toEqual([['重新邀请', false], ['删除', false]])
    await rowOf(w, '李红娘').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/m/2')
    w.unmount()
  })

  it('reads the table again when its missing rows were restored by another reconciliation first', async () => {
    // The login's reconciliation writes 张红娘's row between this page's read and its own call,
    // which then restores none.
    let restoredElsewhere = false
    core.get_dashboard_stats = () => ({
      totalMembers: 0,
      todayNewOrders: 0,
      matchmakerStats: [row(1, '王主管', '在职'), ...(restoredElsewhere ? [row(3, '张红娘', '在职')] : [])],
    })
    core.get_unified_charts_data = () => ({})
    core.get_active_client_stats = () => ({ activeCount: 0 })
    core.ensure_matchmaker_rows = () => {
      restoredElsewhere = true
      return { restored: 0, skippedUnknown: [] }
    }
    cloud.invitations = [{ local_matchmaker_id: 3, matchmaker_name: '张红娘', status: 'used' }]
    const { w } = await mountAs('admin', 1)
    expect(calls.filter((c) => c.name === 'ensure_matchmaker_rows').map((c) => c.args.rows)).toEqual([[{ id: 3, name: '张红娘' }]])
    expect(rowOf(w, '张红娘')).toBeTruthy()
    w.unmount()
  })

  it('shows one message in the table when a start query fails', async () => {
    core.get_dashboard_stats = () => {
      throw { error: 'DATABASE_ERROR', message: '数据库错误: locked' }
    }
    core.get_unified_charts_data = () => ({})
    core.get_active_client_stats = () => ({ activeCount: 1 })
    const { w } = await mountAs('admin', 1)
    expect(w.find('.table-error').text()).toBe('数据操作失败，请重试')
    expect(w.findAll('.card-value').map((c) => c.text())).toEqual(['—', '—', '—'])
    w.unmount()
  })
})
