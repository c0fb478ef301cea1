import { describe, expect, it } from 'vitest'
import { isNoPhoneNumber, isShortenedNumber, phoneFindings, phoneNotices, rowListText } from './importPhones.js'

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
