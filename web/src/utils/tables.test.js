// @vitest-environment happy-dom
import { describe, it, expect } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import ContextMenu from '../components/ContextMenu.vue'
import {
  clampMenuPosition,
  gridTracks,
  initialFilterState,
  initialVisibleProps,
  isEmptyFilterValue,
  shownColumns,
  sortRows,
  visiblePropsAfterReplace,
} from './tables.js'

describe('filter bar state', () => {
  const configs = [
    { key: 'status', type: 'select', defaultVisible: true },
    { key: 'age', type: 'numberrange' },
    { key: 'tags', type: 'select', multiple: true },
    { key: 'owner', type: 'input', hiddenDefault: true },
  ]

  it.each([
    [undefined, true], [null, true], ['', true], [0, true], [[], true],
    [{ min: undefined, max: undefined }, true], [{ min: 0, max: '' }, true],
    [{ min: 18, max: undefined }, false], ['服务中', false], [['a'], false], [false, false],
  ])('isEmptyFilterValue(%j) is %s', (v, empty) => {
    expect(isEmptyFilterValue(v)).toBe(empty)
  })

  it('shows default chips with empty values, adds chips for given values, but not for 0 or hidden defaults', () => {
    const s = initialFilterState(configs, { age: { min: 20, max: 30 }, tags: 0, owner: 'me', unknown: 'x' })
    expect(s.visible).toEqual(['status', 'age'])
    expect(s.values).toEqual({ status: undefined, age: { min: 20, max: 30 }, tags: 0, owner: 'me' })
  })
})

describe('column choice', () => {
  const columns = [
    { prop: 'name', defaultVisible: true },
    { prop: 'gender', defaultVisible: true },
    { prop: 'height' },
    { prop: 'status', defaultVisible: true },
    { prop: 'id', alwaysShow: true },
  ]

  it('lays a stored choice over the defaults, in configuration order', () => {
    const visible = initialVisibleProps(columns, ['name', 'height', 'gone'])
    expect(shownColumns(columns, visible).map((c) => c.prop)).toEqual(['name', 'gender', 'height', 'status', 'id'])
  })

  it('uses the defaults without a stored choice and when nothing would show', () => {
    expect(initialVisibleProps(columns, null)).toEqual(['name', 'gender', 'status', 'id'])
    expect(shownColumns(columns, []).map((c) => c.prop)).toEqual(['name', 'gender', 'status'])
  })

  it('keeps the visible props that still exist when the columns are replaced', () => {
    const next = [{ prop: 'height' }, { prop: 'city', defaultVisible: true }, { prop: 'id', alwaysShow: true }]
    expect(visiblePropsAfterReplace(next, ['name', 'height'])).toEqual(['id', 'height', 'city'])
  })
})

describe('sortRows', () => {
  const rows = [{ v: 3 }, { v: null }, { v: 1 }]
  it('puts empty values last in both directions', () => {
    expect(sortRows(rows, 'v', 'ascending').map((r) => r.v)).toEqual([1, 3, null])
    expect(sortRows(rows, 'v', 'descending').map((r) => r.v)).toEqual([3, 1, null])
  })
  it('compares texts in Chinese collation and leaves the given order without a sort', () => {
    const names = [{ v: '王' }, { v: '安' }, { v: '李' }]
    expect(sortRows(names, 'v', 'ascending').map((r) => r.v)).toEqual(['安', '李', '王'])
    expect(sortRows(rows, 'v', null)).toBe(rows)
  })
})

describe('context menu', () => {
  it('moves a menu opened near the right edge so it ends 6 pixels before it', () => {
    expect(clampMenuPosition(1260, 100, 160, 120, 1280, 800)).toEqual({ x: 1114, y: 100 })
    expect(clampMenuPosition(0, 790, 160, 120, 100, 800)).toEqual({ x: 0, y: 674 })
  })

  it('emits the key of an active item, and nothing for a divider or a disabled item', async () => {
    const items = [{ key: 'edit', label: '编辑' }, { divider: true }, { key: 'del', label: '删除', disabled: true }]
    const w = mount(ContextMenu, { props: { visible: true, x: 10, y: 10, items }, attachTo: document.body, global: { stubs: { ElIcon: true } } })
    await nextTick()
    document.querySelector('.ctx-divider').click()
    document.querySelectorAll('.ctx-item')[1].click()
    expect(w.emitted('action')).toBeUndefined()
    expect(w.emitted('close')).toBeUndefined()
    document.querySelectorAll('.ctx-item')[0].click()
    expect(w.emitted('action')).toEqual([['edit']])
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })
})

describe('gridTracks', () => {
  // The client hall's columns (all but 创建时间) in the width a 1360 px window leaves the table.
  const hall = [
    { prop: 'name', minWidth: 120 }, { prop: 'gender', width: 80 }, { prop: 'age', width: 80 }, { prop: 'height', width: 80 },
    { prop: 'highestEducation', minWidth: 100 }, { prop: 'annualIncome', minWidth: 100 }, { prop: 'currentResidence', minWidth: 120 },
    { prop: 'maritalStatus', width: 90 }, { prop: 'hasHouse', width: 60 }, { prop: 'hasCar', width: 60 }, { prop: 'nativePlace', minWidth: 120 },
    { prop: 'status', width: 100 },
  ]
  const options = { selectable: true, actionMenu: true }

  it.each([
    ['the default five columns fit as asked', [0, 1, 2, 6, 11], 847, 55 + 500 + 60, false],
    ['twelve columns give way to fit', hall.map((_, i) => i), 847, 847, true],
    ['an unknown width keeps the asked widths', hall.map((_, i) => i), 0, 55 + 1110 + 60, false],
    ['too many for the floor scroll only by what is left', hall.map((_, i) => i), 500, 115 + 12 * 48, true],
  ])('%s', (_, picked, width, minWidth, compact) => {
    const t = gridTracks(picked.map((i) => hall[i]), { ...options, width })
    expect(t.minWidth).toBeLessThanOrEqual(minWidth)
    expect(t.minWidth).toBeGreaterThanOrEqual(Math.min(minWidth, width || minWidth) - picked.length)
    expect(t.compact).toBe(compact)
    expect(t.template.match(/minmax\([^)]*\)|\d+px/g)).toHaveLength(picked.length + 2)
  })
})
