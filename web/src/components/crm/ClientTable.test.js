// @vitest-environment happy-dom
// The hall's client table as the hall fills it: a page of get_members from the fake core, sorted by
// a click on a column head.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))
const { core, resetFakeShell } = await import('../../testing/fakeShell.js')
const { default: ClientTable } = await import('./ClientTable.vue')
const { useMemberStore } = await import('../../stores/member.js')
const { useAuthStore } = await import('../../stores/auth.js')

enableAutoUnmount(afterEach)
beforeEach(() => {
  setActivePinia(createPinia())
  resetFakeShell()
  localStorage.clear()
  useAuthStore().userInfo = { id: 'u1', role: 'admin', matcherDbId: 1 }
})

async function hallTable(rows) {
  core.get_members = () => ({ data: rows, total: rows.length })
  await useMemberStore().fetchMembers({}, 1, 20)
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  const w = mount(ClientTable, { global: { plugins: [ElementPlus, router] }, attachTo: document.body })
  await flushPromises()
  return w
}

describe('client table', () => {
  it('sorts 年龄 by age, the youngest first when ascending, a client without a birth date last', async () => {
    // Birth dates as the core gives them, one without zero padding: their text order is not their
    // order in time.
    const born = ['1990-07-01', null, '1986-01-10', '1996-5-3', '1996-12-01', '1995-03-15', '1986-11-30']
    const w = await hallTable(born.map((birthDate, i) => ({ id: i + 1, name: `客户${i + 1}`, birthDate, status: '服务中' })))
    const columnOf = (label) => w.findAll('.wt-head .wt-cell').findIndex((c) => c.text() === label)
    const ageColumn = columnOf('年龄')
    const ages = () => w.findAll('.table-row').map((r) => r.findAll('.wt-cell').filter((c) => !c.classes('wt-check'))[ageColumn - 1].text())
    const names = () => w.findAll('.table-row .name-text').map((n) => n.text())
    const head = w.findAll('.wt-head .wt-cell')[ageColumn]

    await head.trigger('click')
    expect(names()).toEqual(['客户5', '客户4', '客户6', '客户1', '客户7', '客户3', '客户2'])
    const ascending = ages()
    expect(ascending.at(-1)).toBe('-')
    const years = ascending.slice(0, -1).map(Number)
    expect(years.every((y) => y > 20)).toBe(true)
    expect(years).toEqual([...years].sort((a, b) => a - b))

    await head.trigger('click')
    expect(names()).toEqual(['客户3', '客户7', '客户1', '客户6', '客户4', '客户5', '客户2'])
    expect(ages().at(-1)).toBe('-')
  })
})
