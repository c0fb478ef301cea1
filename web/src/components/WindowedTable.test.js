// @vitest-environment happy-dom
import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { MoreFilled, Setting } from '@element-plus/icons-vue'
import WindowedTable from './WindowedTable.vue'
import { visibleWindow } from '../utils/tables.js'

const columns = [
  { prop: 'name', label: '姓名', sortable: true, defaultVisible: true, slotName: 'name' },
  { prop: 'city', label: '城市', defaultVisible: true },
  { prop: 'height', label: '身高', sortable: true },
]
const clients = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `客户${i + 1}`, city: '上海', height: 150 + (i % 40) }))

function table(props = {}) {
  return mount(WindowedTable, {
    props: { columns, data: clients(1000), selectable: true, showActionMenu: true, height: 400, rowHeight: 48, ...props },
    slots: { name: '<template #name="{ row }"><b class="name-text">{{ row.name }}</b></template>', empty: '<i class="nothing">暂无数据</i>' },
    global: { plugins: [ElementPlus], components: { MoreFilled, Setting } },
    attachTo: document.body,
  })
}
const names = (w) => w.findAll('.name-text').map((n) => n.text())
const lastSelection = (w) => w.emitted('selection-change').at(-1)[0].map((r) => r.id)

beforeEach(() => localStorage.clear())

describe('WindowedTable', () => {
  it('draws only the rows in view, and those around row 500 once scrolled there', async () => {
    const w = table()
    const first = names(w)
    expect(first[0]).toBe('客户1')
    expect(first.length).toBeLessThan(30)
    expect(w.find('.wt-body').attributes('style')).toContain(`height: ${1000 * 48}px`)
    const scroller = w.find('.wt-scroll')
    scroller.element.scrollTop = 500 * 48
    await scroller.trigger('scroll')
    const later = names(w)
    expect(later).toContain('客户501')
    expect(later).not.toContain('客户1')
    expect(later.length).toBeLessThan(30)
    w.unmount()
  })

  it('selects by row and by header over every row, drawn or not, and clears on new data only', async () => {
    const w = table({ data: clients(100) })
    await w.findAll('.row-check')[1].setValue(true)
    await w.findAll('.row-check')[3].setValue(true)
    expect(lastSelection(w)).toEqual([2, 4])
    expect(w.find('.head-check').element.indeterminate).toBe(true)
    expect(w.emitted('row-click')).toBeUndefined()

    await w.find('.head-check').setValue(true)
    expect(lastSelection(w)).toHaveLength(100)
    w.vm.clearSelection()
    w.vm.toggleRowSelection(w.props('data')[7], true)
    expect(lastSelection(w)).toEqual([8])

    // A sort keeps the selection; a new page of rows ends it.
    await w.findAll('.wt-head .sortable')[0].trigger('click')
    await w.findAll('.wt-head .sortable')[0].trigger('click')
    expect(w.emitted('sort-change').map((e) => e[0].order)).toEqual(['ascending', 'descending'])
    expect(names(w)[0]).toBe('客户99')
    expect(lastSelection(w)).toEqual([8])
    await w.setProps({ data: clients(5) })
    expect(lastSelection(w)).toEqual([])
    w.unmount()
  })

  it('sorts on the rows it was given, cycling back to their own order', async () => {
    const w = table({ data: clients(3).map((c, i) => ({ ...c, height: [170, null, 160][i] })), columns: columns.map((c) => ({ ...c, defaultVisible: true })) })
    const head = w.findAll('.wt-head .sortable')[1]
    await head.trigger('click')
    expect(names(w)).toEqual(['客户3', '客户1', '客户2'])
    await head.trigger('click')
    expect(names(w)).toEqual(['客户1', '客户3', '客户2'])
    await head.trigger('click')
    expect(names(w)).toEqual(['客户1', '客户2', '客户3'])
    w.unmount()
  })

  it('reports row clicks, right clicks and the action button under its left edge', async () => {
    const w = table({ data: clients(3) })
    const row = w.findAll('.table-row')[2]
    await row.trigger('click')
    await row.trigger('contextmenu')
    expect(w.emitted('row-click')[0][0].id).toBe(3)
    expect(w.emitted('row-contextmenu')[0][0].id).toBe(3)
    const icon = row.find('.row-action')
    icon.element.getBoundingClientRect = () => ({ left: 900, bottom: 120, top: 100, right: 916, width: 16, height: 20 })
    await icon.trigger('click')
    expect(w.emitted('action-menu-click')[0][0]).toMatchObject({ row: { id: 3 }, x: 900, y: 124 })
    expect(w.emitted('row-click')).toHaveLength(1)
    w.unmount()
  })

  it('shows the stored column choice and the empty slot without rows', () => {
    localStorage.setItem('dynamic-table:client-list', JSON.stringify(['height']))
    const w = table({ data: [], tableKey: 'client-list' })
    expect(w.findAll('.wt-head .wt-label').map((l) => l.text())).toEqual(['姓名', '城市', '身高'])
    expect(w.find('.nothing').exists()).toBe(true)
    expect(w.find('.head-check').element.disabled).toBe(true)
    w.unmount()
  })
})

describe('visibleWindow', () => {
  it.each([
    ['at the top', 1000, 0, { start: 0, end: 15 }],
    ['scrolled to row 100', 1000, 4800, { start: 94, end: 115 }],
    ['scrolled past the end of a list that shrank', 20, 4800, { start: 5, end: 20 }],
    ['a short list', 3, 0, { start: 0, end: 3 }],
  ])('%s', (_label, count, scrollTop, expected) => {
    expect(visibleWindow(count, 48, scrollTop, 356)).toEqual(expected)
  })
})
