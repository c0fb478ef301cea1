import { describe, it, expect } from 'vitest'
import { buildImportRows, convertCellValue, localHeaderMapping, readWorkbook } from './excelImport.js'

const NOW = new Date(2026, 5, 1)

describe('convertCellValue', () => {
  it.each([
    ['gender', '女性', 'female'],
    ['gender', '1', 'male'],
    ['gender', '未知', undefined],
    ['age', '35', 1991],
    ['age', '120', undefined],
    ['birthYear', '1899', undefined],
    ['birthDate', '1990年5月3日', '1990-05-03'],
    ['birthDate', '1990-02-30', undefined],
    ['height', '175.6cm', 176],
    ['annualIncome', '30万', 30],
    ['annualIncome', '300,000', 30],
    ['annualIncome', '800', 800],
    ['annualIncome', '面议', undefined],
    ['hasHouse', 'Yes', true],
    ['hasCar', '无', false],
    ['hasChildren', '不清楚', undefined],
    ['education', '本科（985大学）', '本科'],
    ['education', '研究生', '硕士'],
    ['education', '中专', '中专'],
    ['maritalStatus', '离婚', '离异'],
    ['maritalStatus', '未', '未婚'],
    ['maritalStatus', '再婚', undefined],
    ['phone', ' 13800000000 ', '13800000000'],
  ])('%s %s gives %s', (field, text, expected) => {
    expect(convertCellValue(text, field, {}, NOW)).toBe(expected)
  })

  it('a monthly figure is made yearly before the unit rule', () => {
    expect(convertCellValue('8,000', 'annualIncome', { monthly: true })).toBe(9.6)
    expect(convertCellValue('2万', 'annualIncome', { monthly: true })).toBe(24)
    expect(convertCellValue('50', 'annualIncome', { monthly: true })).toBe(600)
  })
})

describe('buildImportRows', () => {
  it('keeps what it cannot map or read in the matchmaker note', () => {
    const headers = ['姓名', '电话', '备注', '星座', '婚姻', '月收入', '年龄']
    const mapping = localHeaderMapping(headers)
    expect(mapping).toEqual({ 姓名: 'name', 电话: 'phone', 备注: 'matchmakerNote', 婚姻: 'maritalStatus', 月收入: 'annualIncome', 年龄: 'age' })
    const rows = [
      { 姓名: '王芳', 电话: '139', 备注: '爱笑', 星座: '射手', 婚姻: '再婚', 月收入: '8000', 年龄: '30' },
      { 姓名: '', 电话: '', 备注: '', 星座: '', 婚姻: '', 月收入: '面议', 年龄: '' },
      { 姓名: '赵一', 电话: '', 备注: '', 星座: '', 婚姻: '离婚', 月收入: '3万', 年龄: '120' },
    ]
    const { records, skipped } = buildImportRows(rows, mapping, ['星座'], NOW)
    expect(skipped).toBe(1)
    expect(records[0]).toEqual({
      name: '王芳', phone: '139', annualIncome: 9.6, birthYear: 1996, gender: 'male',
      matchmakerNote: '爱笑\n婚姻: 再婚；月收入: 8000；星座: 射手',
    })
    expect(records[0].maritalStatus).toBeUndefined()
    expect(records[1]).toEqual({ name: '赵一', maritalStatus: '离异', annualIncome: 36, gender: 'male', matchmakerNote: '年龄: 120' })
  })

  it('takes the birth year of a birth date and fills a missing name', () => {
    const { records } = buildImportRows([{ 生日: '1988年7月1日', 简介: '喜欢旅行' }], { 生日: 'birthDate', 简介: 'selfIntro' }, [], NOW)
    expect(records).toEqual([{ birthYear: 1988, selfIntro: '喜欢旅行', name: '未知', gender: 'male' }])
  })
})

describe('readWorkbook', () => {
  it('reads the first sheet by header column, skipping a column without a header', async () => {
    const { default: ExcelJS } = await import('exceljs')
    const book = new ExcelJS.Workbook()
    const sheet = book.addWorksheet('客户')
    sheet.addRow(['姓名', null, '出生日期'])
    sheet.addRow(['甲', 'lost', new Date(Date.UTC(1990, 4, 3))])
    sheet.addRow([])
    sheet.addRow(['乙', null, null])
    const { headers, rows } = await readWorkbook(await book.xlsx.writeBuffer())
    expect(headers).toEqual(['姓名', '出生日期'])
    expect(rows).toEqual([{ 姓名: '甲', 出生日期: '1990-05-03' }, { 姓名: '乙', 出生日期: '' }])

    const empty = new ExcelJS.Workbook()
    empty.addWorksheet('x').addRow(['姓名'])
    await expect(readWorkbook(await empty.xlsx.writeBuffer())).rejects.toThrow('文件中没有数据行，请检查 Excel 文件内容')
  })
})
