// @vitest-environment happy-dom
import { describe, it, expect } from 'vitest'
import Schema from 'async-validator'
import {
  chartClickPath,
  chartSeries,
  classifyPushError,
  countdownText,
  educationPieOption,
  energyTrendOption,
  funnelOption,
  isValidTarget,
  joinDateText,
  REGISTRATION_RULES,
  quotaChip,
  quotaStatusLine,
  quotaText,
  showQuotaRetry,
  summarizeIssues,
} from './team.js'
import { CloudRequestError } from '../api/client.js'

describe('performance charts', () => {
  it('maps each series onto its chart and treats a missing one as empty', () => {
    const s = chartSeries({ energyTrend: [{ date: '12-01', energy: 3 }, { date: '12-02', energy: 0 }], funnel: null })
    expect(s.educationPie).toEqual([])
    expect(s.funnel).toEqual([])
    const trend = energyTrendOption(s.energyTrend)
    expect(trend.xAxis.data).toEqual(['12-01', '12-02'])
    expect(trend.series[0].data).toEqual([3, 0])
    expect(trend.yAxis.minInterval).toBe(1)
    expect(trend.tooltip.formatter([{ name: '12-01', value: 3 }])).toBe('12-01<br/>⚡ <b>3</b> 算力')

    const pie = educationPieOption([{ name: '本科', value: 4, extra: 1 }])
    expect(pie.series[0]).toMatchObject({ roseType: 'area', radius: ['30%', '68%'], data: [{ name: '本科', value: 4 }] })
    const funnel = funnelOption([{ name: '总客户', value: 9 }, { name: '成功脱单', value: 1 }])
    expect(funnel.series[0]).toMatchObject({ sort: 'descending', gap: 3, data: [{ name: '总客户', value: 9 }, { name: '成功脱单', value: 1 }] })
    // Labels beside the stages, and no stage narrower than a fifth of the width.
    expect(funnel.series[0].label).toMatchObject({ position: 'right', formatter: '{b}：{c}人' })
    expect(parseFloat(funnel.series[0].minSize)).toBeGreaterThanOrEqual(20)
    expect(energyTrendOption(undefined).series[0].data).toEqual([])
  })

  // Funnel stages are led by the core's ids; their words (which differ between the agency's and a
  // matchmaker's first stage) decide nothing.
  it.each([
    ['education', '硕士', undefined, '/crm?education=%E7%A1%95%E5%A3%AB'],
    ['funnel', 'clients', undefined, '/crm'],
    ['funnel', 'in_progress', undefined, '/crm?collection=__smart__matching'],
    ['funnel', 'with_work_orders', 7, '/crm?matchmakerId=7&collection=__smart__has_work_order'],
    ['funnel', 'matched', 0, '/crm?matchmakerId=0&collection=__smart__matched'],
    ['funnel', 'clients', 7, '/crm?matchmakerId=7&'],
    ['education', '本科', NaN, '/crm?education=%E6%9C%AC%E7%A7%91'],
    ['funnel', 'matched', -1, '/crm?collection=__smart__matched'],
    ['funnel', 'other', 7, null],
    ['funnel', '跟进中', undefined, null],
    ['funnel', '总客户', 7, null],
    ['funnel', undefined, 7, null],
    ['funnel', 'toString', undefined, null],
  ])('a %s click on %s (id %s) opens %s', (kind, target, id, path) => {
    expect(chartClickPath(kind, target, id)).toBe(path)
  })

  it('keeps each funnel stage\'s id beside its words in the chart data', () => {
    const funnel = funnelOption([
      { name: '名下客户', value: 3, id: 'clients' },
      { name: '跟进中', value: 1, id: 'in_progress' },
    ])
    expect(funnel.series[0].data).toEqual([
      { name: '名下客户', value: 3, stage: 'clients' },
      { name: '跟进中', value: 1, stage: 'in_progress' },
    ])
  })
})

describe('quota and date texts', () => {
  it.each([
    [-1, '共享池', '共享'],
    [0, '已禁用', '已禁用'],
    [300, '300 点 / 月', '300'],
  ])('quota %s reads %s on the profile and %s in the table', (q, profile, chip) => {
    expect(quotaText(q)).toBe(profile)
    expect(quotaChip(q).text).toBe(chip)
  })

  it('reads no quota as the shared pool and cuts the join date to the day', () => {
    expect(quotaText(undefined)).toBe('共享池')
    expect(joinDateText('2024-03-01 09:30:00')).toBe('2024-03-01')
    expect(joinDateText('未知')).toBe('未知')
    expect(joinDateText('')).toBe('未知')
  })

  it('counts down in hours past a day and stops at zero', () => {
    const now = 1_000_000
    expect(countdownText(now + (26 * 3600 + 61) * 1000, now)).toBe('26:01:01')
    expect(countdownText(now + 9_000, now)).toBe('00:00:09')
    expect(countdownText(now - 1, now)).toBe('00:00:00')
    expect(countdownText(null, now)).toBe('--:--:--')
  })
})

describe('the edit form quota line', () => {
  const base = { quota: -1, quotaConfirmed: true, cloudQuota: null, quotaEditable: true, needsConfirm: false }
  it.each([
    [{ quota: 100, quotaConfirmed: false, needsConfirm: true, cloudQuota: { quota: -1, configured: false } }, '本机 100（未确认） · 云端：未配置 · 保存时可一并应用'],
    [{ quotaConfirmed: false, needsConfirm: true }, '本机：未确认 · 保存时可一并应用'],
    [{ quota: 200, cloudQuota: { quota: 200, configured: true } }, '云端：已生效 200'],
    [{ quota: -1, cloudQuota: { quota: -1, configured: true } }, '云端：当前不限额'],
    [{ quota: 200, cloudQuota: { quota: -1, configured: true } }, '云端 不限额 ≠ 本机 200（待同步）'],
    [{ quota: 200, cloudQuota: { quota: 50, configured: true }, syncing: true }, '同步中…'],
    [{ pendingRegistration: true }, '待生效（待红娘注册）'],
    [{ cloudReadFailed: true, pendingRegistration: true }, '云端：读取失败，本机值未确认'],
  ])('%o reads %s', (state, line) => {
    expect(quotaStatusLine({ ...base, ...state })).toBe(line)
  })

  it('offers a retry for an unregistered account or a drift, not while a confirmation is due', () => {
    expect(showQuotaRetry({ ...base, pendingRegistration: true })).toBe(true)
    expect(showQuotaRetry({ ...base, quota: 200, cloudQuota: { quota: 50, configured: true } })).toBe(true)
    expect(showQuotaRetry({ ...base, quota: 200, cloudQuota: { quota: 200, configured: true } })).toBe(false)
    expect(showQuotaRetry({ ...base, pendingRegistration: true, needsConfirm: true })).toBe(false)
  })

  it('sums the cloud issues of a save up in one warning, the gravest first', () => {
    const deterministic = classifyPushError(new CloudRequestError('nickname too long', { status: 400 }))
    expect(deterministic).toEqual({ kind: 'deterministic', reason: 'nickname too long' })
    expect(classifyPushError(new CloudRequestError('slow', { status: 429 }))).toEqual({ kind: 'throttled' })
    expect(classifyPushError(new Error('boom'))).toEqual({ kind: 'transient' })
    expect(summarizeIssues([{ kind: 'throttled' }, deterministic])).toBe('红娘信息已保存，但同步到红娘账号失败：nickname too long。请修正后重新保存')
    expect(summarizeIssues([{ kind: 'unconfirmed' }, { kind: 'local_write_failed' }])).toMatch(/^云端账号状态已生效；本地状态未更新/)
    expect(summarizeIssues([{ kind: 'transient' }, { kind: 'unconfirmed' }])).toBe('红娘信息已保存，同步结果未确认，重开本页会自动核对')
    expect(summarizeIssues([{ kind: 'transient' }])).toBe('红娘信息已保存，但同步到红娘账号失败。重开本页会自动重试')
  })
})

describe('the registration form', () => {
  const errorsOf = (values) =>
    new Schema(REGISTRATION_RULES).validate(values).then(
      () => [],
      (e) => e.errors.map((x) => x.message),
    )

  it.each([
    [{ target: 'zhou@hongniang.cn', verification_code: '123456' }, []],
    [{ target: 'zhou@hongniang.cn', verification_code: '12345' }, ['验证码为 6 位数字']],
    [{ target: 'zhou@hongniang', verification_code: '' }, ['请输入正确的邮箱地址', '请输入验证码']],
    [{ target: '', verification_code: '1234567' }, ['请输入手机号或邮箱', '验证码为 6 位数字']],
  ])('%o is refused with %o', async (values, messages) => {
    expect(await errorsOf(values)).toEqual(messages)
  })

  it('lets the code be sent only to an address on the e-mail tab', () => {
    expect(isValidTarget('email', ' zhou@hongniang.cn ')).toBe(true)
    expect(isValidTarget('email', 'zhou@ hongniang.cn')).toBe(false)
    expect(isValidTarget('wechat', 'zhou@hongniang.cn')).toBe(false)
  })
})
