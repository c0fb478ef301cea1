import { describe, it, expect } from 'vitest'
import * as d from './display.js'
import ageCases from '../../../tests/utils/age_cases.json'

describe('display helpers', () => {
  it('bands scores at their edges', () => {
    expect([90, 89, 80, 79, 70, 60, 59].map(d.scoreLabel)).toEqual(['极度推荐', '强烈推荐', '强烈推荐', '值得见面', '值得见面', '可以考虑', '谨慎评估'])
    expect(d.scoreClass(59)).toBe('score-low')
    expect(d.scoreTagType(60)).toBe('warning')
  })

  it('counts the age by the core rule, case by case from the core\'s own table', () => {
    expect(ageCases.cases.length).toBeGreaterThan(20)
    for (const c of ageCases.cases) {
      const [y, m, day] = c.today.split('-').map(Number)
      expect(d.calcAge(c.birth, new Date(y, m - 1, day, 23, 59)), `${c.birth} on ${c.today}`).toBe(c.age)
    }
    expect(d.calcAge(null)).toBeNull()
    expect(d.calcAge(undefined)).toBeNull()
  })

  it('tells membership expiry by the days left', () => {
    const now = new Date(2026, 5, 15, 10, 0)
    expect(d.membershipExpiryText('2026-06-18', now)).toBe('2026-06-18（3天后到期）')
    expect(d.membershipExpiryText('2026-06-23', now)).toBe('2026-06-23')
    expect(d.membershipExpiryText('2026-06-01', now)).toBe('2026-06-01（已过期）')
    expect(d.membershipExpiryText('', now)).toBe('非会员')
    expect(d.isMembershipExpiringSoon('2026-06-18', now)).toBe(true)
  })

  it('masks and sizes', () => {
    expect(d.maskPhone('123456')).toBe('***')
    expect(d.maskPhone('13812345678')).toBe('138****5678')
    expect(d.maskEmail('wang@x.cn')).toBe('w***@x.cn')
    expect(d.formatFileSize(1536)).toBe('1.5 KB')
    expect(d.formatFileSize(0)).toBe('0 B')
  })

  it('uses the local date, not the UTC one, for today', () => {
    // 00:30 local on the 1st is still the previous day in UTC for any zone east of Greenwich.
    const earlyMorning = new Date(2026, 0, 1, 0, 30)
    expect(d.localDateText(earlyMorning)).toBe('2026-01-01')
    expect(d.localMonthText(earlyMorning)).toBe('2026-01')
    expect(d.watermarkText('王主管', 'abc', earlyMorning)).toBe('内部机密 - 王主管 - abc - 2026-01-01')
    expect(d.watermarkText('', 'user-12345678', earlyMorning)).toBe('内部机密 - 未知用户 - 5678 - 2026-01-01')
  })

  it('makes the watermark tile an SVG whose text is the name, even one with markup in it', () => {
    const url = d.watermarkTileUrl('王<b>"主管"</b> & Co', 'abc', new Date(2026, 0, 1, 12))
    expect(url.startsWith('data:image/svg+xml;charset=utf-8,')).toBe(true)
    expect(url).not.toMatch(/[<>"#\s]/)
    const svg = decodeURIComponent(url.slice(url.indexOf(',') + 1))
    expect(svg).toMatch(/^<svg xmlns="http:\/\/www.w3.org\/2000\/svg" width="300" height="200">.*<\/svg>$/)
    const text = svg.match(/<text [^>]*>([^<]*)<\/text>/)[1]
    expect(text).toBe('内部机密 - 王&lt;b&gt;&quot;主管&quot;&lt;/b&gt; &amp; Co - abc - 2026-01-01')
  })

  it('labels gender and colours statuses, unknown values as info', () => {
    expect(d.genderLabel('男生')).toBe('♂ 男')
    expect(d.genderLabel('female', false)).toBe('女')
    expect(d.genderLabel('')).toBeUndefined()
    expect(d.memberStatusTagType('暂停')).toBe('danger')
    expect(d.workOrderStatusTagType('约见排期中')).toBe('primary')
    expect(d.serviceRecordTagType('未知')).toBe('info')
  })
})
