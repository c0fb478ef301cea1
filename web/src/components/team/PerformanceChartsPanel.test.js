// @vitest-environment happy-dom
import { describe, it, expect, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'

// ECharts draws on a canvas the test DOM lacks; the stand-in keeps each chart's options and click
// handler, and a click hands the handler what ECharts hands it: the clicked data item as given.
const charts = []
vi.mock('echarts/core', () => ({
  use: () => {},
  init: () => {
    const chart = { option: null, handlers: {} }
    chart.setOption = (o) => (chart.option = o)
    chart.on = (event, handler) => (chart.handlers[event] = handler)
    chart.resize = () => {}
    chart.dispose = () => {}
    chart.click = (index) => {
      const item = chart.option.series[0].data[index]
      chart.handlers.click({ name: item.name, value: item.value, data: item, dataIndex: index })
    }
    charts.push(chart)
    return chart
  },
}))

const { default: PerformanceChartsPanel } = await import('./PerformanceChartsPanel.vue')

// The agency's and a matchmaker's funnels: the same stages under other first words.
const charts_of = (first) => ({
  energyTrend: [],
  educationPie: [{ name: '本科', value: 2 }],
  funnel: [
    { name: first, value: 5, id: 'clients' },
    { name: '已建工单', value: 3, id: 'with_work_orders' },
    { name: '跟进中', value: 2, id: 'in_progress' },
    { name: '成功脱单', value: 1, id: 'matched' },
  ],
})

describe('PerformanceChartsPanel', () => {
  it.each(['总客户', '名下客户'])('names a clicked funnel stage by its id (first stage %s) and a slice by its name', async (first) => {
    charts.length = 0
    const wrapper = mount(PerformanceChartsPanel, { props: { data: charts_of(first) }, global: { stubs: { 'el-icon': true } } })
    await flushPromises()
    const [, education, funnel] = charts
    for (let i = 0; i < 4; i += 1) funnel.click(i)
    education.click(0)
    expect(wrapper.emitted('chart-click')).toEqual([
      ['funnel', 'clients'],
      ['funnel', 'with_work_orders'],
      ['funnel', 'in_progress'],
      ['funnel', 'matched'],
      ['education', '本科'],
    ])
    wrapper.unmount()
  })
})
