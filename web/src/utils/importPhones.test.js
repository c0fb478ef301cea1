import { describe, expect, it } from 'vitest'
import { holdsMoreThanANumber, isNoPhoneNumber, isShortenedNumber, phoneFindings, phoneNotices, phoneReadText, rowListText, writtenPhoneFindings, writtenPhoneNotices } from './importPhones.js'

describe('phones the duplicate check passes over', () => {
  it('tells shortened numbers and values that are no number from numbers', () => {
    for (const t of ['1.38001E+10', ' 1,38E+10 ', '8.61391e+012', '1E+10']) expect(isShortenedNumber(t), t).toBe(true)
    for (const t of ['13800138000', '1.38001', '1.38001E10', '138E+0013800', '1.38001E+10 号']) expect(isShortenedNumber(t), t).toBe(false)
    for (const t of ['无', '-', '未留', '0', '不详', '/', '123456', '00000000000', '０００００００']) expect(isNoPhoneNumber(t), t).toBe(true)
    for (const t of ['13800138000', '１３８００１３８０００', '6234567', '1.38001E+10', '+1 415 555 0100']) expect(isNoPhoneNumber(t), t).toBe(false)
  })

  it('finds them by the sheet row of their record, and names many rows by count', () => {
    const records = [{ phone: '无' }, { phone: '13800138000' }, { name: '甲' }, { phone: '1.38E+10' }]
    expect(phoneFindings(records, [3, 4, 6, 9])).toEqual({ shortened: [{ row: 9, phone: '1.38E+10' }], noNumber: [{ row: 3, phone: '无' }] })
    expect(phoneFindings(records).noNumber).toEqual([{ row: 2, phone: '无' }])
    expect(phoneNotices({ shortened: [], noNumber: [] })).toEqual([])
    const many = Array.from({ length: 25 }, (_, i) => ({ row: i + 2, phone: '-' }))
    expect(rowListText(many)).toBe(`第 ${Array.from({ length: 20 }, (_, i) => i + 2).join('、')} 行等 25 行`)
  })
})

describe('phone cells read as written', () => {
  const read = (shown, extra = {}) => ({ kind: 'number', shown, extension: '', others: [], ...extra })

  it('tells a cell that holds more than a number from a number as typed', () => {
    for (const t of ['13912345678（本人）', '137 0000 1111 / 137 0000 2222', '021-62345678 转 801', '手机：139']) {
      expect(holdsMoreThanANumber(t), t).toBe(true)
    }
    for (const t of ['13912345678', '+86 139-1234-5678', '(021) 6234 5678', '１３９　１２３４', '139.1234.5678', '']) {
      expect(holdsMoreThanANumber(t), t).toBe(false)
    }
  })

  it('says which number is compared, its extension and the numbers kept beside it', () => {
    expect(phoneReadText(read('139 1234 5678'), '13912345678（本人）')).toBe('按号码 139 1234 5678 查重')
    expect(phoneReadText(read('021 6234 5678', { extension: '801' }), '021-62345678 转 801')).toBe('按号码 021 6234 5678 查重（分机 801）')
    expect(phoneReadText(read('137 0000 1111', { others: ['137 0000 2222'] }), '137 0000 1111 / 137 0000 2222')).toBe(
      '按号码 137 0000 1111 查重；另有 137 0000 2222 保留在原文中，不参与查重',
    )
    expect(phoneReadText({ kind: 'foreign', shown: '4155550100' }, '415 555 0100')).toMatch(/^未写国家代码的境外号码：按数字 4155550100 查重/)
    // A number as typed, no number and no reading say nothing.
    expect(phoneReadText(read('139 1234 5678'), '+86 139 1234 5678')).toBe('')
    expect(phoneReadText({ kind: 'noNumber', shown: '' }, '无')).toBe('')
    expect(phoneReadText(undefined, '13912345678（本人）')).toBe('')
  })

  it('names the import rows whose cells were read inside more than a number', () => {
    const records = [{ phone: '13912345678（本人）' }, { phone: '13800138000' }, { phone: ' 021-62345678 转 801 ' }, { name: '甲' }]
    const readings = new Map([
      ['13912345678（本人）', read('139 1234 5678')],
      ['021-62345678 转 801', read('021 6234 5678', { extension: '801' })],
    ])
    const found = writtenPhoneFindings(records, [3, 4, 5, 6], readings)
    expect(found.map((f) => f.row)).toEqual([3, 5])
    const [preview] = writtenPhoneNotices(found, 'preview')
    expect(preview.kind).toBe('written')
    expect(preview.text).toBe('第 3、5 行的手机号写着备注、分机或几个号码（如“13912345678（本人）”：按号码 139 1234 5678 查重）：照常导入，按其中的号码查重，原文照存')
    expect(writtenPhoneNotices(found, 'done')[0].text).toMatch(/已按原文保存，按其中的号码查重$/)
    expect(writtenPhoneNotices([], 'done')).toEqual([])
  })
})
