// @vitest-environment happy-dom
import { describe, it, expect } from 'vitest'
import { mount } from '@vue/test-utils'
import InfoRow from './InfoRow.vue'

describe('InfoRow', () => {
  it('shows its slot in place of the value text, and the value text without a slot', () => {
    const linked = mount(InfoRow, { props: { label: '跟进红娘', value: '—' }, slots: { default: '<a class="owner">王芳</a>' } })
    expect(linked.find('.info-value').text()).toBe('王芳')
    expect(linked.find('.owner').exists()).toBe(true)
    const plain = mount(InfoRow, { props: { label: '工单 ID', value: '#7' } })
    expect(plain.find('.info-value').text()).toBe('#7')
  })

  it('is hidden when the value is empty, whatever the slot holds', () => {
    for (const value of [undefined, null, '']) {
      const row = mount(InfoRow, { props: { label: '备注', value }, slots: { default: '<span>x</span>' } })
      expect(row.find('.info-row').exists()).toBe(false)
    }
  })
})
