import { describe, it, expect, vi } from 'vitest'
import * as d from './clientDetail.js'
import { UNREADABLE_MARKER, UNREADABLE_TEXT } from '../constants/client.js'

describe('the expiry a service record proposes', () => {
  it.each([
    // [type, package, date, current expiry, today, proposal]
    ['购买服务', '年度会员', '2025-03-01', '', '2025-03-01', '2026-03-01'],
    ['赠送', '月度会员', '2025-01-31', '2025-12-31', '2025-01-31', '2025-03-02'],
    ['续费', '年度会员', '2025-03-01', '2025-12-31', '2025-03-01', '2026-12-31'],
    // a renewal of a membership already over counts from the record's date
    ['续费', '季度会员', '2025-03-01', '2025-02-01', '2025-03-01', '2025-05-30'],
    ['续费', '年度会员', '2025-03-01', '2025-03-01', '2025-03-01', '2026-03-01'],
    // a leap day is a day like any other
    ['购买服务', '年度会员', '2024-01-01', null, '2024-01-01', '2024-12-31'],
  ])('%s of %s on %s (expiry %s) proposes %s', (recordType, packageName, recordDate, currentExpiry, today, expected) => {
    expect(d.proposeExpiry({ recordType, packageName, recordDate, currentExpiry, today })).toBe(expected)
  })

  it('proposes nothing for a typed package name or without a date', () => {
    expect(d.proposeExpiry({ recordType: '购买服务', packageName: '私人定制', recordDate: '2025-03-01' })).toBeNull()
    expect(d.proposeExpiry({ recordType: '购买服务', packageName: '年度会员', recordDate: '' })).toBeNull()
  })

  it('starts the dialog on the local date, not the UTC one', () => {
    const zone = process.env.TZ
    process.env.TZ = 'Asia/Shanghai'
    vi.useFakeTimers()
    try {
      // 00:30 on 1 March in Shanghai is still 28 February in UTC.
      vi.setSystemTime(new Date('2025-02-28T16:30:00Z'))
      expect(d.defaultServiceRecordForm().recordDate).toBe('2025-03-01')
    } finally {
      vi.useRealTimers()
      if (zone === undefined) delete process.env.TZ
      else process.env.TZ = zone
    }
  })

  it('sends no expiry for a refund and nulls for empty optional fields', () => {
    const form = { recordType: '退费', packageName: ' 年度会员 ', amount: null, recordDate: '2025-03-01', expiryDate: '2026-03-01', notes: '  ' }
    expect(d.serviceRecordArgs(7, form)).toEqual({
      clientId: 7,
      recordType: '退费',
      packageName: '年度会员',
      amount: null,
      recordDate: '2025-03-01',
      expiryDate: null,
      notes: null,
    })
    expect(d.serviceRecordArgs(7, { ...form, recordType: '购买服务', amount: 0, notes: '首单' })).toMatchObject({
      amount: 0,
      expiryDate: '2026-03-01',
      notes: '首单',
    })
  })
})

describe('what the detail page can show', () => {
  const full = {
    id: 3,
    name: '李雪',
    gender: 'female',
    height: 165,
    phone: '13800000000',
    wechat: UNREADABLE_MARKER,
    selfIntro: '喜欢旅行',
    mateAgeMin: 28,
    isMasked: false,
  }

  it('keeps contacts, lifestyle and mate criteria behind placeholders until the full record is in', () => {
    // A list summary, or a staff account refused another matchmaker's client, has no detail.
    const v = d.detailView({ id: 3, name: '李雪', gender: 'female' }, false)
    expect(v.lifestyleState).toBe('placeholder')
    expect(v.mateState).toBe('placeholder')
    expect(v.lifestyle).toEqual([])
    expect(v.basic.filter((r) => r.shimmer).map((r) => r.label)).toEqual(['手机', '微信', 'QQ', '其他社交'])
    expect(v.unreadableLabels).toEqual([])
    expect(v.basic.find((r) => r.label === '性别').value).toBe('女')
  })

  it('shows the full record with the unreadable contact and its banner label', () => {
    const v = d.detailView(full, true)
    expect(v.lifestyleState).toBe('fields')
    expect(v.mateState).toBe('fields')
    expect(v.basic.some((r) => r.shimmer)).toBe(false)
    expect(v.basic.find((r) => r.label === '微信').value).toBe(UNREADABLE_TEXT)
    // A value from another computer's backup may have no device left to fix it on: the text also
    // leads to the escrowed master key.
    expect(v.basic.find((r) => r.label === '微信').value).toContain('「设置 → 数据安全」用云端托管的主密钥恢复读取')
    expect(v.basic.find((r) => r.label === '身高').value).toBe('165 cm')
    expect(v.unreadableLabels).toEqual(['微信'])
    expect(v.mate.find((r) => r.label === '年龄范围').value).toBe('28 — 不限 岁')
    expect(v.maskedBanner).toBe(false)
  })

  it('shows an open answer of house, car and state employee as 待确认, and a given one as given', () => {
    const value = (v, section, label) => v[section].find((r) => r.label === label).value
    const open = d.detailView({ ...full, hasHouse: null, hasCar: null, isStateEmployee: null }, true)
    expect([value(open, 'assets', '有房'), value(open, 'assets', '有车'), value(open, 'career', '是否在编')]).toEqual(['待确认', '待确认', '待确认'])
    const given = d.detailView({ ...full, hasHouse: false, hasCar: true, isStateEmployee: false }, true)
    expect([value(given, 'assets', '有房'), value(given, 'assets', '有车'), value(given, 'career', '是否在编')]).toEqual(['❌ 无', '✅ 有', '否'])
  })

  it('shows the privacy banner for a masked client and the empty mate view without criteria', () => {
    const v = d.detailView({ ...full, isMasked: true, mateAgeMin: null }, true)
    expect(v.maskedBanner).toBe(true)
    expect(v.mateState).toBe('empty')
  })

  it.each([
    [{ mateIsStateEmployee: false }, true],
    [{ mateMaritalStatus: [] }, false],
    [{ mateMaritalStatus: ['未婚'] }, true],
    [{ mateMaritalStatus: '离异' }, true],
    [{ mateIsStateEmployee: null, coreRequirements: '' }, false],
  ])('mate criteria of %j: %s', (m, expected) => expect(d.hasMateCriteria(m)).toBe(expected))

  it('names the matchmaker, the age and the header tags', () => {
    expect(d.assignedMatchmakerText('王红', 5)).toBe('王红')
    expect(d.assignedMatchmakerText(null, 5)).toBe('红娘 #5')
    expect(d.assignedMatchmakerText(null, null)).toBe('未指派')
    const now = new Date(2026, 5, 15)
    expect(d.memberAgeText({ birthDate: '1990-06-16' }, now)).toBe('35')
    expect(d.memberAgeText({ age: 0 }, now)).toBe('0')
    expect(d.memberAgeText({}, now)).toBe('—')
    const tags = d.headerTags({ gender: 'male', birthDate: '1990-01-01', height: 180, isStateEmployee: true }, '杭州', now)
    expect(tags.map((t) => t.text)).toEqual(['♂ 男', '36 岁', '180 cm', '📍 杭州', '🏛️ 在编'])
  })

  it('colours the expiry by the days left', () => {
    const now = new Date(2026, 5, 15, 10)
    expect(d.expiryTone('2026-06-14', now)).toBe('danger')
    expect(d.expiryTone('2026-06-18', now)).toBe('warning')
    expect(d.expiryTone('2026-07-18', now)).toBe('')
    expect(d.expiryTone('', now)).toBe('')
  })
})

describe('the repair message', () => {
  it.each([
    [{ readable: ['phone', 'wechat'], stillUnreadable: [], skipped: [] }, '已恢复 2 项联系方式'],
    [{ readable: ['phone'], stillUnreadable: ['qq'], skipped: [] }, '恢复了 1 项，仍有 1 项在本机读不出来（这些字段是在别的设备上写入的，本机修不了）'],
    [{ readable: [], stillUnreadable: [], skipped: [] }, '没有需要修复的联系方式'],
    [{ readable: [], stillUnreadable: ['wechat'], skipped: [{ field: 'wechat', retryable: true }] }, '安全凭证未就绪，暂时无法修复；联网后重试即可（这不是数据损坏）'],
    [{ readable: [], stillUnreadable: ['wechat'], skipped: [{ field: 'wechat', retryable: false }] }, '这些字段在本机读不出来，且不是标签对不上的问题 —— 请在录入它的设备上查看，或重新录入'],
  ])('%j', (report, text) => expect(d.repairResultMessage(report)).toBe(text))
})

describe('the poster texts', () => {
  it('numbers, names the file and quotes', () => {
    expect(d.posterNumber(7)).toBe('No.0007')
    expect(d.posterFileName('', 1700000000000)).toBe('相亲名片_member_1700000000000.png')
    expect(d.posterFileName('李雪', 1)).toBe('相亲名片_李雪_1.png')
    expect(d.posterQuote({ appearance: '', values: '真诚'.repeat(50) })).toBe(`${'真诚'.repeat(40)}...`)
    expect(d.posterAgeRange({ mateAgeMax: 35 })).toBe('不限 — 35 岁')
  })

  it.each([
    [{ hasHouse: true, hasCar: false }, [['🏠 有房', true], ['🚗 暂无车', false]]],
    // An open answer (待确认) says nothing rather than "暂无".
    [{ hasHouse: null, hasCar: null, isStateEmployee: null }, []],
    [{ hasCar: true, isStateEmployee: true, membershipExpireTime: '2027-01-01' }, [['🚗 有车', true], ['🏛️ 在编', true], ['⭐ VIP', true]]],
  ])('badges of %j', (member, badges) => {
    expect(d.posterBadges(member).map((b) => [b.text, b.gold])).toEqual(badges)
  })
})
