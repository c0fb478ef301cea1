// @vitest-environment happy-dom
// The detail pages follow their address: the router keeps the page when only the id changes, and
// the page then shows the record of the new id, never a late answer for the old one.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
const { core, calls, resetFakeShell } = await import('../testing/fakeShell.js')
const { default: ClientDetail } = await import('./crm/ClientDetail.vue')
const { default: MatchmakerDetail } = await import('./team/MatchmakerDetail.vue')
const { useAuthStore } = await import('../stores/auth.js')

enableAutoUnmount(afterEach)
beforeEach(() => {
  setActivePinia(createPinia())
  resetFakeShell()
  useAuthStore().userInfo = { id: 'u1', role: 'admin', matcherDbId: 1 }
  document.body.innerHTML = ''
})

const Blank = { template: '<div />' }
// Children that load on their own (they follow their entity id themselves) and the charts, which
// draw on a canvas the test page lacks.
const stubs = { AttachmentManager: Blank, Timeline: Blank, PerformanceChartsPanel: Blank }

async function mountAt(path, route) {
  const router = createRouter({ history: createMemoryHistory(), routes: [route, { path: '/:p(.*)*', component: Blank }] })
  await router.push(path)
  const w = mount(RouterView, { global: { plugins: [ElementPlus, router], stubs }, attachTo: document.body })
  await flushPromises()
  return { w, router }
}

// Answers held until the test releases them: `answers[id]` resolves the call for that id.
function held(make) {
  const answers = {}
  return { answers, reply: (id) => new Promise((resolve) => (answers[id] = () => resolve(make(id)))) }
}

describe('detail pages and their address', () => {
  it('the client page shows the client of the new address, and drops the old late answer', async () => {
    const names = { 3: '李娜', 14: '周敏', 15: '韩雪' }
    const late = held((id) => ({ id, name: names[id], matchmakerId: 1 }))
    core.get_member_by_id = ({ id }) => (id === 14 ? late.reply(id) : { id, name: names[id], matchmakerId: 1 })
    Object.assign(core, {
      get_client_service_records: ({ clientId }) => [{ id: clientId * 10, type: '购买服务', packageName: `套餐${clientId}` }],
      get_client_status_logs: () => [],
      get_matchmaker_by_id: () => ({ name: '王芳' }),
      update_member_last_active: () => null,
    })
    const { w, router } = await mountAt('/crm/client/3', { path: '/crm/client/:id', name: 'ClientDetail', component: ClientDetail })
    expect(w.find('.detail-name').text()).toBe('李娜')

    await router.push('/crm/client/14')
    await flushPromises()
    expect(w.find('.detail-name').exists()).toBe(false) // the skeleton, not 李娜
    await router.push('/crm/client/15')
    await flushPromises()
    expect(w.find('.detail-name').text()).toBe('韩雪')
    late.answers[14]()
    await flushPromises()
    expect(w.find('.detail-name').text()).toBe('韩雪')
    expect(w.text()).toContain('套餐15')
    expect(w.text()).not.toContain('套餐3')
    expect(calls.filter((c) => c.name === 'update_member_last_active').map((c) => c.args.memberId)).toEqual([3, 14, 15])
  })

  it('the matchmaker page shows the matchmaker of the new address', async () => {
    const names = { 2: '李红娘', 3: '赵红娘' }
    core.get_single_matchmaker_dashboard_stats = ({ staffId }) => ({
      profile: { id: staffId, name: names[staffId], role: '红娘', energyQuota: -1, joinedAt: '2024-03-01' },
      memberCount: staffId * 11,
      activeOrderCount: 0,
      monthlyEnergyUsed: 0,
      charts: {},
    })
    const { w, router } = await mountAt('/admin/matchmaker/2', { path: '/admin/matchmaker/:id', name: 'MatchmakerDetail', component: MatchmakerDetail })
    expect(w.text()).toContain('李红娘')
    await router.push('/admin/matchmaker/3')
    await flushPromises()
    expect(w.text()).toContain('赵红娘')
    expect(w.text()).toContain('33')
    expect(w.text()).not.toContain('李红娘')
    expect(calls.map((c) => c.args.staffId)).toEqual([2, 3])
  })
})
