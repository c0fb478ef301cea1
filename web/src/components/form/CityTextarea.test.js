// @vitest-environment happy-dom
import { describe, it, expect } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import CityTextarea from './CityTextarea.vue'
import { appendPlaceNames } from '../../utils/memberForm.js'

const menus = () => [...document.body.querySelectorAll('.city-picker .el-cascader-menu')]
const labels = (menu) => [...menu.querySelectorAll('.el-cascader-node__label')].map((n) => n.textContent.trim())
async function choose(menuIndex, label) {
  const node = [...menus()[menuIndex].querySelectorAll('.el-cascader-node')].find(
    (n) => n.querySelector('.el-cascader-node__label').textContent.trim() === label,
  )
  node.click()
  await flushPromises()
}

function mountField(text) {
  const w = mount(CityTextarea, {
    props: { modelValue: text, 'onUpdate:modelValue': (v) => w.setProps({ modelValue: v }) },
    global: { plugins: [ElementPlus] },
    attachTo: document.body,
  })
  return w
}

describe('the place picker of a place text', () => {
  it.each([
    ['常驻上海 ', ['浙江省', '杭州市'], '常驻上海浙江省杭州市'],
    ['', ['北京市', '朝阳区'], '北京市朝阳区'],
    [undefined, ['浙江省', '杭州市'], '浙江省杭州市'],
  ])('%j + %j', (text, names, expected) => {
    expect(appendPlaceNames(text, names)).toBe(expected)
  })

  it('appends province and city to the trimmed text, clears the panel and closes', async () => {
    document.body.innerHTML = ''
    const w = mountField('常驻上海 ')
    await w.find('.city-button').trigger('click')
    await flushPromises()
    expect(document.body.querySelector('.city-picker .city-hint').textContent).toBe('选中后将自动追加到文本框末尾')
    expect(labels(menus()[0])).toContain('浙江省')
    await choose(0, '浙江省')
    expect(labels(menus()[1])).toContain('杭州市')
    await choose(1, '杭州市')
    expect(w.props('modelValue')).toBe('常驻上海浙江省杭州市')
    expect(w.findComponent({ name: 'ElPopover' }).props('visible')).toBe(false)
    expect(w.findComponent({ name: 'ElCascaderPanel' }).props('modelValue')).toEqual([])
    w.unmount()
  })

  it('lists the districts under a municipality', async () => {
    document.body.innerHTML = ''
    const w = mountField('')
    await w.find('.city-button').trigger('click')
    await flushPromises()
    await choose(0, '上海市')
    expect(labels(menus()[1])).toEqual(expect.arrayContaining(['黄浦区', '浦东新区']))
    await choose(1, '浦东新区')
    expect(w.props('modelValue')).toBe('上海市浦东新区')
    w.unmount()
  })
})
