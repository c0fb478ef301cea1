// @vitest-environment happy-dom
// The hall's group counts beside its list, with the fake core's members changing under it as sync
// brings clients: the counts are read with every list the hall fetches.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import * as Icons from '@element-plus/icons-vue'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))
const { core, listen, resetFakeShell } = await import('../../testing/fakeShell.js')
const { default: CrmDashboard } = await import('./CrmDashboard.vue')
const { useAuthStore } = await import('../../stores/auth.js')
const { useRefreshSignalStore } = await import('../../stores/refreshSignal.js')

enableAutoUnmount(afterEach)

// The account database as the fake core answers it: the list and the counts read the same rows.
let rows
const handlers = {}
beforeEach(() => {
  setActivePinia(createPinia())
  resetFakeShell()
  localStorage.clear()
  rows = []
  listen.mockImplementation(async (name, cb) => {
    handlers[name] = cb
    return () => delete handlers[name]
  })
  const auth = useAuthStore()
  auth.userInfo = { id: 'u1', role: 'admin', matcherDbId: 1 }
  auth.dbReady = true
  core.get_members = ({ page = 1, pageSize = 20 }) => ({ data: rows.slice((page - 1) * pageSize, page * pageSize), total: rows.length })
  core.get_dashboard_data = () => ({ folders: [], smartCounts: { all: rows.length, needsFollowup: 0, thisWeek: rows.length, matching: 0 } })
  core.list_matchmakers = () => ({ data: [] })
})

const clients = (from, n) => Array.from({ length: n }, (_, i) => ({ id: from + i, name: `客户${from + i}`, status: '服务中' }))

async function hall() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  await router.push('/crm')
  const w = mount(CrmDashboard, { global: { plugins: [ElementPlus, router], components: Icons }, attachTo: document.body })
  await flushPromises()
  return w
}

const allCount = (w) => w.findAll('.smart-item').find((i) => i.text().includes('全部客户'))?.find('.smart-count').text()
const total = (w) => w.find('.hall-total').text()

describe('the client hall counts', () => {
  it('equal the list total after a sync brought clients, after a save elsewhere and after a reload', async () => {
    rows = clients(1, 4)
    const w = await hall()
    expect([allCount(w), total(w)]).toEqual(['4', '共 4 位客户'])

    // Ten clients arrive through sync.
    rows = [...clients(100, 10), ...rows]
    handlers['sync-events-applied']({ payload: { applied: 10 } })
    await flushPromises()
    expect([allCount(w), total(w)]).toEqual(['14', '共 14 位客户'])

    // Another page saved a client.
    rows = [...clients(200, 1), ...rows]
    useRefreshSignalStore().triggerRefresh()
    await flushPromises()
    expect([allCount(w), total(w)]).toEqual(['15', '共 15 位客户'])

    // A new page instance (the hall opened again) reads both afresh.
    w.unmount()
    rows = rows.slice(1)
    const again = await hall()
    expect([allCount(again), total(again)]).toEqual(['14', '共 14 位客户'])
  })
})
