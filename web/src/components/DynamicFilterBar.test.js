// @vitest-environment happy-dom
import { describe, it, expect } from 'vitest'
import { mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import DynamicFilterBar from './DynamicFilterBar.vue'

const configs = [
  { key: 'status', label: '状态', type: 'select', options: [{ label: '服务中', value: '服务中' }], defaultVisible: true },
  { key: 'height', label: '身高', type: 'numberrange', unit: 'cm' },
  { key: 'owner', label: '红娘', type: 'input', hiddenDefault: true },
  { key: 'matchmakerId', label: '跟进红娘', type: 'select', options: [{ label: '李红娘', value: 2 }, { label: '赵红娘', value: 3 }] },
]

function bar(initialValues = {}) {
  return mount(DynamicFilterBar, { props: { configs, initialValues }, global: { plugins: [ElementPlus] } })
}

describe('DynamicFilterBar', () => {
  it('searches with the keyword, the visible chips and the hidden defaults', async () => {
    const w = bar({ height: { min: 160, max: 180 }, owner: '王主管' })
    expect(w.findAll('.chip-label').map((c) => c.text())).toEqual(['状态', '身高'])
    await w.find('.filter-keyword input').setValue('张')
    w.vm.handleSearch()
    expect(w.emitted('search')[0][0]).toEqual({ keyword: '张', height: { min: 160, max: 180 }, owner: '王主管' })
  })

  it('drops a removed chip\'s value and ignores setValues for chips that are not shown', async () => {
    const w = bar({ height: { min: 160, max: 180 } })
    await w.findAll('.chip-close')[1].trigger('click')
    expect(w.findAll('.chip-label').map((c) => c.text())).toEqual(['状态'])
    w.vm.setValues({ height: { min: 1, max: 2 } })
    w.vm.handleSearch()
    expect(w.emitted('search')[0][0]).toEqual({ keyword: '' })
  })

  it('shows a chosen option by its name before its list was ever opened', async () => {
    const w = bar({ matchmakerId: 3 })
    expect(w.findAll('.chip-label').map((c) => c.text())).toEqual(['状态', '跟进红娘'])
    expect(w.findAll('.filter-chip')[1].find('.el-select__placeholder').text()).toBe('赵红娘')
  })

  it('resets the chips to empty and the hidden defaults to their initial values, keeping the chips', async () => {
    const w = bar({ height: { min: 160 }, owner: '王主管' })
    w.vm.setValues({ status: '服务中' })
    w.vm.handleReset()
    w.vm.handleSearch()
    expect(w.emitted('reset')).toHaveLength(1)
    expect(w.emitted('search')[0][0]).toEqual({ keyword: '', height: { min: undefined, max: undefined }, owner: '王主管' })
    expect(w.findAll('.chip-label')).toHaveLength(2)
  })
})
