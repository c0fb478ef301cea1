import { describe, it, expect } from 'vitest'
import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import JSZip from 'jszip'
import { withBuiltInFormats } from '../testing/builtInFormats.js'
import {
  buildImportRows, convertCellValue, fieldLabel, HEADER_KEYWORDS, importResultText, importRowNotices, localHeaderMapping, picturesNotice, rowsWithoutContact, withChosenGenders, MARKUP_REFUSED, NO_WORKSHEET, ODS_REFUSED, openSpreadsheet,
  readSpreadsheet, readWorkbook, refusedRowLines, splitMapping, TEXT_UNREADABLE, XLS_REFUSED, XLSX_UNREADABLE,
} from './excelImport.js'

const NOW = new Date(2026, 5, 1)
const NO_PICTURES = { count: 0, rows: [], inCells: false }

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
    ['annualIncome', '123,456', 12],
    ['annualIncome', '15000', 2],
    ['birthDate', '1987/2/11', '1987-02-11'],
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
    // a month mark in the text makes the figure monthly, in a yearly column too
    ['annualIncome', '7,000/月', 8],
    ['annualIncome', '每月8000', 10],
    ['annualIncome', '1万/月', 12],
    ['annualIncome', '月入1.5万', 18],
    // eight digits are a date
    ['birthDate', '19861018', '1986-10-18'],
    ['birthDate', '19861318', undefined],
    ['birthYear', '19861018', 1986],
  ])('%s %s gives %s', (field, text, expected) => {
    expect(convertCellValue(text, field, {}, NOW)).toBe(expected)
  })

  it('a monthly figure is made yearly before the unit rule', () => {
    expect(convertCellValue('8,000', 'annualIncome', { monthly: true })).toBe(10)
    expect(convertCellValue('2万', 'annualIncome', { monthly: true })).toBe(24)
    expect(convertCellValue('50', 'annualIncome', { monthly: true })).toBe(600)
    // a monthly column whose cell says it is yearly
    expect(convertCellValue('30万/年', 'annualIncome', { monthly: true })).toBe(30)
  })

  it('names the rows the core passed over as duplicates and those it refused', () => {
    expect(importResultText(3, 0)).toBe('成功导入 3 条历史档案')
    expect(importResultText(1, 2)).toBe('成功导入 1 条历史档案，2 条重复档案已跳过')
    expect(importResultText(0, 2)).toBe('未导入任何档案：2 条记录的手机号或微信均已存在，视为重复档案')
    expect(importResultText(4998, 1, 1)).toBe('成功导入 4998 条历史档案，1 条重复档案已跳过，1 行未能导入')
    expect(importResultText(0, 0, 2)).toBe('未导入任何档案：2 行未能导入')
    expect(importResultText(0, 3, 1)).toBe('未导入任何档案：1 行未能导入，3 条重复档案已跳过')
    expect(refusedRowLines([{ row: 3211, message: '姓名过长（最多 100 个字符）' }])).toEqual(['第 3211 行：姓名过长（最多 100 个字符）'])
  })
})

describe('genders and headers as sheets write them', () => {
  it.each([
    ['女', 'female'], ['女性', 'female'], ['女士', 'female'], ['女生', 'female'], ['female', 'female'], ['Female', 'female'],
    ['FEMALE', 'female'], ['F', 'female'], ['f', 'female'], ['0', 'female'],
    ['男', 'male'], ['男性', 'male'], ['先生', 'male'], ['男生', 'male'], ['Male', 'male'], ['M', 'male'], ['m', 'male'], ['1', 'male'],
    ['未知', undefined], ['保密', undefined], ['constructor', undefined], ['fm', undefined],
  ])('gender %s reads as %s', (text, expected) => {
    expect(convertCellValue(text, 'gender')).toBe(expected)
  })

  it.each([
    ['未婚', '未婚'], ['離婚', '离异'], ['離異', '离异'], ['已離異', '离异'], ['离异', '离异'], ['Divorced', '离异'],
    ['喪偶', '丧偶'], ['Widowed', '丧偶'], ['Single', '未婚'], ['已婚', undefined],
  ])('marital status %s reads as %s', (text, expected) => {
    expect(convertCellValue(text, 'maritalStatus')).toBe(expected)
  })

  it('are the core\'s table of titles, which the cloud stand-in maps by', () => {
    const CORE = resolve(dirname(fileURLToPath(import.meta.url)), '../../../src/models/sheet_headers.cpp')
    const core = {}
    for (const [, field, header] of readFileSync(CORE, 'utf8').matchAll(/\{"(\w+)", "([^"]+)"\}/g)) (core[field] ||= []).push(header)
    expect(core).toEqual(HEADER_KEYWORDS)
  })

  it('map Traditional and English titles as the Simplified ones, English in any case', () => {
    const traditional = ['姓名', '性別', '電話', '手機', '微信', '出生日期', '學歷', '身高', '體重', '婚姻狀況', '備註']
    expect(Object.values(localHeaderMapping(traditional))).toEqual([
      'name', 'gender', 'phone', 'phone', 'wechat', 'birthDate', 'education', 'height', 'weight', 'maritalStatus', 'matchmakerNote',
    ])
    const english = ['Name', 'Gender', 'Sex', 'Phone', 'mobile', 'WeChat', 'Birthday', 'Date of birth', 'EDUCATION', ' Height ', 'Favourite colour']
    expect(localHeaderMapping(english)).toEqual({
      Name: 'name', Gender: 'gender', Sex: 'gender', Phone: 'phone', mobile: 'phone', WeChat: 'wechat', Birthday: 'birthDate',
      'Date of birth': 'birthDate', EDUCATION: 'education', ' Height ': 'height',
    })
    const { records, genderUnread } = buildImportRows(
      [{ Name: 'Mei Lin', Sex: 'Female', Mobile: '13900000001' }, { Name: '陳大文', Sex: '先生', Mobile: '13900000002' }],
      localHeaderMapping(['Name', 'Sex', 'Mobile']),
      [],
      NOW,
    )
    expect(records).toEqual([
      { name: 'Mei Lin', gender: 'female', phone: '13900000001' },
      { name: '陳大文', gender: 'male', phone: '13900000002' },
    ])
    expect(genderUnread).toEqual([])
  })
})

describe('a gender the sheet does not give', () => {
  const built = buildImportRows(
    [
      { 姓名: '甲', 性别: '女' },
      { 姓名: '乙', 性别: '未知' },
      { 姓名: '', 性别: '男' },
      { 姓名: '丙', 性别: '' },
      { 姓名: '丁', 性别: '男' },
    ],
    { 姓名: 'name', 性别: 'gender' },
    [],
    NOW,
  )

  it('is no man: the record keeps no gender, and the row is named with what it says', () => {
    expect(built.records.map((r) => r.gender)).toEqual(['female', undefined, undefined, 'male'])
    expect(built.genderUnread).toEqual([{ row: 3, text: '未知' }, { row: 5, text: '' }])
    expect(built.skippedRows).toEqual([4])
  })

  it('is the one the user chooses, or the row is left out', () => {
    const choices = { 3: 'female' }
    const partly = withChosenGenders(built.records, built.sheetRows, (row) => choices[row])
    expect(partly.unresolved).toBe(1)
    expect(partly.records.map((r) => r.name)).toEqual(['甲', '乙', '丁'])
    const all = withChosenGenders(built.records, built.sheetRows, (row) => choices[row] ?? 'skip')
    expect(all).toEqual({
      records: [{ name: '甲', gender: 'female' }, { name: '乙', gender: 'female', matchmakerNote: '性别: 未知' }, { name: '丁', gender: 'male' }],
      sheetRows: [2, 3, 6],
      genderSkipped: [5],
      unresolved: 0,
    })
    // The built records are not changed by a choice.
    expect(built.records[1].gender).toBeUndefined()
  })

  it('leaves the summary naming every row it did not store, and those it cannot recognise again', () => {
    expect(rowsWithoutContact([{ phone: '13900000001' }, { wechat: 'w' }, { phone: ' ' }, {}], [2, 3, 4, 5])).toEqual([4, 5])
    // A phone that is no number and a WeChat cell that holds no id are none to the duplicate check.
    expect(rowsWithoutContact([{ phone: '无', wechat: '无' }, { phone: '-', wechat: 'Ｎ／Ａ' }, { phone: '139', wechat: 'wx_1' }], [2, 3, 4])).toEqual([2, 3])
    expect(importRowNotices({ skippedRows: [4], genderSkipped: [5], noContact: [2, 6] }, 'done').map((n) => n.text)).toEqual([
      '第 4 行（1 行）没有姓名、手机号或自我介绍，未导入',
      '第 5 行（1 行）性别无法识别，按您的选择未导入',
      '第 2、6 行（2 条）既没有手机号也没有微信，无法查重：已作为新档案保存；同一表格再导入一次，这些客户会再保存一份',
    ])
    expect(picturesNotice({ count: 2, rows: [3, 7], inCells: false })).toBe('表格中的 2 张图片（第 3、7 行）未导入：导入只读取文字，照片请在客户档案中另行上传')
    expect(picturesNotice({ count: 0, rows: [], inCells: false })).toBe('')
    expect(picturesNotice(undefined)).toBe('')
  })
})

describe('yes/no answers as agencies write them', () => {
  const cases = {
    hasHouse: {
      true: ['有房', '有', '是', 'Yes', '有房有贷', '有房无贷', '有房产', '已购房', '按揭', '全款房', '两套', '有（按揭）', '有房有车', '有 房'],
      false: ['无房', '无', '否', '没有', '无房产', '没房', '暂无房', '租房', '0套', '无房有车'],
      undefined: ['不详', '无房贷', '待定', '有房无房', '上海'],
    },
    hasCar: {
      true: ['有车', '有', '已购车', '有车贷', '有房有车', '1辆'],
      false: ['无车', '没车', '暂无车辆', '有房无车', '否'],
      undefined: ['无车贷', '奥迪A4L', '不清楚'],
    },
    isStateEmployee: {
      true: ['在编', '是', '事业编', '公务员', '体制内', '有编制', '参公', '教师编'],
      false: ['非在编', '否', '不在编', '编外', '无编制', '合同工', '体制外', '非体制内', '不是公务员'],
      undefined: ['国企', '事业单位', '待确认'],
    },
  }
  for (const [field, byAnswer] of Object.entries(cases)) {
    it(`reads ${field}`, () => {
      const read = Object.fromEntries(Object.keys(byAnswer).map((answer) => [answer, byAnswer[answer].filter((t) => String(convertCellValue(t, field)) !== answer)]))
      expect(read, 'texts read otherwise').toEqual({ true: [], false: [], undefined: [] })
    })
  }

  it('maps the columns of the state employee answer, and keeps an answer it cannot read in the note as unknown', () => {
    expect(localHeaderMapping(['是否在编', '编制', '体制内', '有无房产'])).toEqual({ 是否在编: 'isStateEmployee', 编制: 'isStateEmployee', 体制内: 'isStateEmployee', 有无房产: 'hasHouse' })
    expect(fieldLabel('isStateEmployee')).toBe('是否在编')
    const { records } = buildImportRows(
      [{ 姓名: '甲', 是否在编: '事业编', 房产: '有房有贷', 车: '无车' }, { 姓名: '乙', 是否在编: '否', 房产: '父母名下', 车: '' }],
      localHeaderMapping(['姓名', '是否在编', '房产', '车']),
      [],
      NOW,
    )
    expect(records).toEqual([
      { name: '甲', isStateEmployee: true, hasHouse: true, hasCar: false },
      { name: '乙', isStateEmployee: false, matchmakerNote: '房产: 父母名下' },
    ])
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
      name: '王芳', phone: '139', annualIncome: 10, birthYear: 1996,
      matchmakerNote: '爱笑\n婚姻: 再婚；月收入: 8000；星座: 射手',
    })
    expect(records[0].maritalStatus).toBeUndefined()
    expect(records[1]).toEqual({ name: '赵一', maritalStatus: '离异', annualIncome: 36, matchmakerNote: '年龄: 120' })
  })

  it('keeps the full birth date with its year, and fills a missing name', () => {
    const { records } = buildImportRows(
      [{ 生日: '1988年7月1日', 简介: '喜欢旅行' }, { 生日: '1987-02-11', 简介: '爱读书' }, { 生日: '1990', 简介: '只有年份' }],
      { 生日: 'birthDate', 简介: 'selfIntro' },
      [],
      NOW,
    )
    expect(records).toEqual([
      { birthDate: '1988-07-01', birthYear: 1988, selfIntro: '喜欢旅行', name: '未知' },
      { birthDate: '1987-02-11', birthYear: 1987, selfIntro: '爱读书', name: '未知' },
      { selfIntro: '只有年份', name: '未知', matchmakerNote: '生日: 1990' },
    ])
    const years = buildImportRows([{ 出生年份: '1985', 姓名: '钱' }], { 出生年份: 'birthYear', 姓名: 'name' }, [], NOW)
    expect(years.records).toEqual([{ birthYear: 1985, name: '钱' }])
  })

  it('takes the education the AI maps as highestEducation into the 学历 column', () => {
    const { mapping, unmapped } = splitMapping(['姓名', '学历', '星座'], { 姓名: 'name', 学历: 'highestEducation', 星座: '' })
    expect(mapping).toEqual({ 姓名: 'name', 学历: 'education' })
    expect(unmapped).toEqual(['星座'])
    expect(fieldLabel(mapping['学历'])).toBe('最高学历')
    const { records } = buildImportRows([{ 姓名: '孙', 学历: '全日制研究生' }], mapping, unmapped, NOW)
    expect(records[0].education).toBe('硕士')
  })

  it('names each record by its sheet row, and the rows past a bound before they are sent', () => {
    const rows = [{ 姓名: '甲' }, { 姓名: '' }, { 姓名: '张'.repeat(200) }, { 姓名: '丙', 简介: '好'.repeat(5001) }]
    const built = buildImportRows(rows, { 姓名: 'name', 简介: 'selfIntro' }, [], NOW, [4, 7, 3211, 3212])
    expect(built.skipped).toBe(1)
    expect(built.sheetRows).toEqual([4, 3211, 3212])
    expect(built.refusals).toEqual([
      { row: 3211, message: '姓名过长（最多 100 个字符）' },
      { row: 3212, message: '自我介绍过长（最多 5000 个字符）' },
    ])
    // Without the sheet's rows: the rows below a header in row 1.
    expect(buildImportRows(rows, { 姓名: 'name' }, [], NOW).sheetRows).toEqual([2, 4, 5])
  })

  it('keeps a yuan income that is no whole number of 万 in the note', () => {
    const { records } = buildImportRows([{ 姓名: '周', 年收入: '123,456' }, { 姓名: '吴', 年收入: '200000' }], { 姓名: 'name', 年收入: 'annualIncome' }, [], NOW)
    expect(records[0]).toMatchObject({ annualIncome: 12, matchmakerNote: '年收入: 123,456' })
    expect(records[1]).toEqual({ name: '吴', annualIncome: 20 })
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

describe('readWorkbook header row', () => {
  const sheetBytes = async (fill) => {
    const { default: ExcelJS } = await import('exceljs')
    const book = new ExcelJS.Workbook()
    fill(book.addWorksheet('客户'))
    return book.xlsx.writeBuffer()
  }

  it('finds the header below a merged title row, reading monthly incomes and eight-digit dates', async () => {
    const bytes = await sheetBytes((sheet) => {
      sheet.addRow(['2024 年度会员名单', null, null, null])
      sheet.mergeCells('A1:D1')
      sheet.addRow([])
      sheet.addRow(['姓名', '出生日期', '年收入', '手机'])
      sheet.addRow(['沈梦瑶', 19861018, '7,000/月', '13700000001'])
      sheet.addRow(['韩磊', '19900203', '30万', '13700000002'])
    })
    const { headers, rows } = await readWorkbook(bytes)
    expect(headers).toEqual(['姓名', '出生日期', '年收入', '手机'])
    expect(rows).toHaveLength(2)
    const { records } = buildImportRows(rows, localHeaderMapping(headers), [], NOW)
    expect(records).toEqual([
      { name: '沈梦瑶', birthDate: '1986-10-18', birthYear: 1986, annualIncome: 8, phone: '13700000001', matchmakerNote: '年收入: 7,000/月' },
      { name: '韩磊', birthDate: '1990-02-03', birthYear: 1990, annualIncome: 30, phone: '13700000002' },
    ])
  })

  it('passes over a group row above the header, though it names a field by chance', async () => {
    const bytes = await sheetBytes((sheet) => {
      sheet.getRow(1).values = ['基本信息', null, null, '联系方式', null, '择偶要求']
      sheet.mergeCells('A1:C1')
      sheet.mergeCells('D1:E1')
      sheet.getRow(2).values = ['姓名', '性别', '出生日期', '手机', '微信', '要求']
      sheet.getRow(3).values = ['林晓', '女', '1992-03-04', '13600000001', 'linxiao', '本科以上']
    })
    const { headers, rows, rowNumbers } = await readWorkbook(bytes)
    expect(headers).toEqual(['姓名', '性别', '出生日期', '手机', '微信', '要求'])
    expect(rows).toEqual([{ 姓名: '林晓', 性别: '女', 出生日期: '1992-03-04', 手机: '13600000001', 微信: 'linxiao', 要求: '本科以上' }])
    expect(rowNumbers).toEqual([3])
  })

  it('counts the pictures drawn over the cells and those WPS places in cells, by their rows', async () => {
    const { default: ExcelJS } = await import('exceljs')
    const book = new ExcelJS.Workbook()
    const sheet = book.addWorksheet('客户')
    sheet.addRow(['姓名', '手机', '照片'])
    sheet.addRow(['甲', '13600000001', null])
    sheet.addRow(['乙', '13600000002', { formula: '_xlfn.DISPIMG("ID_4F1C",1)', result: '' }])
    sheet.addRow(['丙', '13600000003', null])
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')
    const image = book.addImage({ buffer: png, extension: 'png' })
    sheet.addImage(image, { tl: { col: 2, row: 1 }, ext: { width: 28, height: 28 } })
    sheet.addImage(image, { tl: { col: 2, row: 3 }, ext: { width: 28, height: 28 } })
    const table = await readWorkbook(await book.xlsx.writeBuffer())
    expect(table.pictures).toEqual({ count: 3, rows: [2, 3, 4], inCells: false })
    // The picture's cell is no text of the row.
    expect(table.rows[1]).toEqual({ 姓名: '乙', 手机: '13600000002', 照片: '' })
  })

  it("counts the pictures Excel places in cells by their rows, as it counts WPS's", async () => {
    const { default: ExcelJS } = await import('exceljs')
    const book = new ExcelJS.Workbook()
    const sheet = book.addWorksheet('客户')
    sheet.addRow(['姓名', '手机', '照片'])
    sheet.addRow(['甲', '13600000001', null])
    sheet.addRow(['乙', '13600000002', null])
    sheet.addRow(['丙', '13600000003', null])
    // Excel keeps such a picture as a rich value: the cell shows #VALUE! and names its value
    // metadata (vm), the package holds the values under xl/richData/.
    const zip = await JSZip.loadAsync(await book.xlsx.writeBuffer())
    const path = 'xl/worksheets/sheet1.xml'
    let xml = await zip.file(path).async('string')
    for (const row of [3, 4]) xml = xml.replace(new RegExp(`(<row r="${row}"[^>]*>[\\s\\S]*?)</row>`), `$1<c r="C${row}" t="e" vm="1"><v>#VALUE!</v></c></row>`)
    zip.file(path, xml)
    zip.file('xl/richData/rdrichvalue.xml', '<rvData xmlns="http://schemas.microsoft.com/office/spreadsheetml/2017/richdata" count="1"><rv s="0"><v>0</v><v>5</v></rv></rvData>')
    const table = await readWorkbook(await zip.generateAsync({ type: 'arraybuffer' }))
    expect(table.pictures).toEqual({ count: 2, rows: [3, 4], inCells: false })
    expect(table.rows[1]).toEqual({ 姓名: '乙', 手机: '13600000002', 照片: '' })
    expect(picturesNotice(table.pictures)).toBe('表格中的 2 张图片（第 3、4 行）未导入：导入只读取文字，照片请在客户档案中另行上传')
  })

  it('keeps row 1 when nothing below names a field either, so the mapping can tell', async () => {
    const bytes = await sheetBytes((sheet) => {
      sheet.addRow(['Kunde', 'Handy'])
      sheet.addRow(['Ann', '1'])
    })
    expect(await readWorkbook(bytes)).toEqual({ sheet: '客户', headers: ['Kunde', 'Handy'], rows: [{ Kunde: 'Ann', Handy: '1' }], rowNumbers: [2], pictures: NO_PICTURES })
  })
})

describe('readSpreadsheet', () => {
  it('reads a .csv file as comma-separated text, in UTF-8 or in the encoding of Chinese Excel', async () => {
    const text = '姓名,,出生日期,备注\r\n"李, 娜",x,1987-02-11,"说 ""你好""\n第二行"\r\n\r\n王五,,1990/5/3,\r\n'
    const utf8 = new TextEncoder().encode('\uFEFF' + text)
    const { headers, rows, rowNumbers } = await readSpreadsheet('客户.CSV', utf8.buffer)
    expect(headers).toEqual(['姓名', '出生日期', '备注'])
    // A record's row is its place among the records (a line break inside quotes starts none).
    expect(rowNumbers).toEqual([2, 4])
    expect(rows).toEqual([
      { 姓名: '李, 娜', 出生日期: '1987-02-11', 备注: '说 "你好"\n第二行' },
      { 姓名: '王五', 出生日期: '1990/5/3', 备注: '' },
    ])
    // "姓名,年龄\n张三,30" as GB18030 bytes
    const gbk = new Uint8Array([0xd0, 0xd5, 0xc3, 0xfb, 0x2c, 0xc4, 0xea, 0xc1, 0xe4, 0x0a, 0xd5, 0xc5, 0xc8, 0xfd, 0x2c, 0x33, 0x30])
    expect(await readSpreadsheet('old.csv', gbk.buffer)).toEqual({ headers: ['姓名', '年龄'], rows: [{ 姓名: '张三', 年龄: '30' }], rowNumbers: [2] })
    await expect(readSpreadsheet('only-header.csv', new TextEncoder().encode('姓名\n').buffer)).rejects.toThrow('文件中没有数据行')
  })

  it('refuses an old .xls file with a clear message', async () => {
    await expect(readSpreadsheet('客户.xls', new ArrayBuffer(8))).rejects.toThrow(XLS_REFUSED)
  })

  it('refuses an OpenDocument sheet by its name or by its contents', async () => {
    // The first entry of an .ods archive: a zip local header (30 bytes) naming "mimetype", stored.
    const type = 'application/vnd.oasis.opendocument.spreadsheet'
    const head = new Uint8Array(30 + 8 + type.length)
    head.set([0x50, 0x4b, 0x03, 0x04, 0x0a, 0x00])
    const view = new DataView(head.buffer)
    view.setUint32(18, type.length, true)
    view.setUint32(22, type.length, true)
    view.setUint16(26, 8, true)
    head.set(new TextEncoder().encode('mimetype' + type), 30)
    await expect(readSpreadsheet('客户.ods', head.buffer)).rejects.toThrow(ODS_REFUSED)
    await expect(readSpreadsheet('客户.xlsx', head.buffer)).rejects.toThrow(ODS_REFUSED)
    await expect(readSpreadsheet('empty.ods', new ArrayBuffer(0))).rejects.toThrow(ODS_REFUSED)
  })
})

const { default: ExcelJS } = await import('exceljs')
const bytesOf = async (book) => (await book.xlsx.writeBuffer()).buffer

describe('the sheet read from a workbook', () => {
  // A workbook as agencies keep them: a hidden sheet of the dropdowns' values first (with column
  // titles of its own), a visible sheet of notes, then the clients.
  async function agencyBook() {
    const book = new ExcelJS.Workbook()
    const lists = book.addWorksheet('下拉选项', { state: 'hidden' })
    lists.addRow(['性别', '学历'])
    lists.addRow(['男', '本科'])
    lists.addRow(['女', '硕士'])
    book.addWorksheet('填写说明').addRow(['请在“客户名单”中每行填写一位客户'])
    const clients = book.addWorksheet('客户名单')
    clients.addRow(['姓名', '性别', '手机'])
    for (let i = 1; i <= 3; i++) clients.addRow([`客户${i}`, '女', `1380000000${i}`])
    return bytesOf(book)
  }

  it('is the visible one whose header names the most known fields, and every sheet can be read', async () => {
    const bytes = await agencyBook()
    const { sheet, headers, rows } = await readSpreadsheet('名单.xlsx', bytes)
    expect(sheet).toBe('客户名单')
    expect(headers).toEqual(['姓名', '性别', '手机'])
    expect(rows).toHaveLength(3)
    const book = await openSpreadsheet('名单.xlsx', bytes)
    expect(book.sheets).toEqual([{ name: '下拉选项', hidden: true }, { name: '填写说明', hidden: false }, { name: '客户名单', hidden: false }])
    expect(book.read('下拉选项').rows).toEqual([{ 性别: '男', 学历: '本科' }, { 性别: '女', 学历: '硕士' }])
  })

  it('is not the first visible one when that holds the dropdown lists, nor a sheet with a header and no rows', async () => {
    const book = new ExcelJS.Workbook()
    const lists = book.addWorksheet('下拉选项')
    lists.addRow(['性别', '学历', '婚姻状况'])
    lists.addRow(['男', '本科', '未婚'])
    lists.addRow(['女', '硕士', '离异'])
    book.addWorksheet('模板').addRow(['姓名', '性别', '出生日期', '手机', '微信', '学历'])
    const clients = book.addWorksheet('客户')
    clients.addRow(['客户名单'])
    clients.addRow(['姓名', '性别', '手机', '学历'])
    clients.addRow(['甲', '女', '13800000001', '本科'])
    const { sheet, rows } = await readSpreadsheet('名单.xlsx', await bytesOf(book))
    expect([sheet, rows.length]).toEqual(['客户', 1])
    // The lists stay offered.
    expect((await openSpreadsheet('名单.xlsx', await bytesOf(book))).sheets.map((s) => s.name)).toEqual(['下拉选项', '模板', '客户'])
  })

  it('is the first visible one holding anything when no sheet has a header the page knows', async () => {
    const book = new ExcelJS.Workbook()
    book.addWorksheet('Lists', { state: 'veryHidden' }).addRow(['M', 'F'])
    book.addWorksheet('Empty')
    const people = book.addWorksheet('People')
    people.addRow(['Kunde', 'Handy'])
    people.addRow(['Ann', '1'])
    expect(await readSpreadsheet('people.xlsx', await bytesOf(book))).toEqual({ sheet: 'People', headers: ['Kunde', 'Handy'], rows: [{ Kunde: 'Ann', Handy: '1' }], rowNumbers: [2], pictures: NO_PICTURES })
  })
})

describe('dates in every Excel date format', () => {
  const BUILT_IN = [14, 22, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 50, 51, 52, 53, 54, 55, 56, 57, 58]
  const CUSTOM = ['yyyy"年"m"月"d"日"', 'yyyy年m月d日', '[DBNum1][$-804]yyyy"年"m"月"d"日"', '[$-804]yyyy"年"m"月"', 'e"年"m"月"d"日"', 'yyyy/m/d;@', 'dd/mm/yyyy', 'YYYY-MM-DD']

  it('reads the date of a cell in a built-in format (by id) or a custom one, never its serial number', async () => {
    const book = new ExcelJS.Workbook()
    const sheet = book.addWorksheet('客户')
    sheet.addRow(['姓名', '出生日期'])
    const born = new Date(Date.UTC(1975, 0, 1)) // serial number 27395
    for (const id of BUILT_IN) sheet.addRow([`id ${id}`, born]).getCell(2).numFmt = `"builtin ${id}"`
    for (const code of CUSTOM) sheet.addRow([code, born]).getCell(2).numFmt = code
    const { headers, rows } = await readWorkbook(await withBuiltInFormats(await book.xlsx.writeBuffer()))
    const { records } = buildImportRows(rows, localHeaderMapping(headers), [], NOW)
    expect(records.map((r) => [r.name, r.birthDate, r.matchmakerNote])).toEqual(
      [...BUILT_IN.map((id) => `id ${id}`), ...CUSTOM].map((name) => [name, '1975-01-01', undefined]),
    )
  })
})

describe('text tables', () => {
  const HEADER = ['姓名', '性别', '出生日期', '手机', '备注']
  const ROW = { 姓名: '客户甲', 性别: '女', 出生日期: '1997-01-01', 手机: '13220000000', 备注: '爱好: 读书, 旅行; 跑步' }
  const lines = (sep, note) => [HEADER.join(sep), ['客户甲', '女', '1997-01-01', '13220000000', note].join(sep), ''].join('\r\n')
  const TABLE = { headers: HEADER, rows: [ROW], rowNumbers: [2] }

  it.each([
    ['semicolons', lines(';', '"爱好: 读书, 旅行; 跑步"')],
    ['tabs', lines('\t', '爱好: 读书, 旅行; 跑步')],
    ['commas', lines(',', '"爱好: 读书, 旅行; 跑步"')],
    ['the separator Excel names on its first line', 'sep=;\r\n' + lines(';', '"爱好: 读书, 旅行; 跑步"')],
  ])('tells the fields apart by %s', async (_, text) => {
    expect(await readSpreadsheet('客户.csv', new TextEncoder().encode(text).buffer)).toEqual(TABLE)
  })

  it('tells tabs from commas by the rows when no header is known', async () => {
    const text = 'Name\tCity, Country\nAnn\tParis, France\nBob\tRome, Italy\n'
    expect((await readSpreadsheet('x.txt', new TextEncoder().encode(text).buffer)).headers).toEqual(['Name', 'City, Country'])
  })

  // Excel's "Unicode 文本": UTF-16LE with its byte-order mark, tab-separated.
  const utf16 = (text, order) => {
    const le = Buffer.from(text, 'utf16le')
    const body = order === 'be' ? le.swap16() : le
    const mark = order === 'be' ? [0xfe, 0xff] : [0xff, 0xfe]
    return new Uint8Array([...mark, ...body]).buffer
  }
  it.each([
    ['客户.txt', 'le'],
    ['客户.csv', 'le'],
    ['客户.txt', 'be'],
  ])('reads UTF-16 text with its byte-order mark as %s (%s)', async (name, order) => {
    expect(await readSpreadsheet(name, utf16(lines('\t', '爱好: 读书, 旅行; 跑步'), order))).toEqual(TABLE)
  })

  it.each(['le', 'be'])('reads UTF-16 text without a byte-order mark by its bytes (%s)', async (order) => {
    const text = lines(',', '"爱好: 读书, 旅行; 跑步"')
    expect(await readSpreadsheet('客户.csv', utf16(text, order).slice(2))).toEqual(TABLE)
    // Chinese text alone, but for the separators and line breaks.
    expect((await readSpreadsheet('客户.csv', utf16('姓名,籍贯\n张三,浙江\n', order).slice(2))).rows).toEqual([{ 姓名: '张三', 籍贯: '浙江' }])
  })
})

describe('files that are no table', () => {
  it('says in Chinese which format could not be read', async () => {
    const book = new ExcelJS.Workbook()
    book.addWorksheet('客户').addRow(['姓名'])
    const workbook = await bytesOf(book)
    const docx = new JSZip()
    docx.file('[Content_Types].xml', '<Types/>')
    docx.file('word/document.xml', '<w:document/>')
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 0x49, 0x48, 0x44, 0x52, 0, 0, 1, 0])
    const ole = new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0, 0, 0, 0])
    const cases = [
      ['cut short.xlsx', workbook.slice(0, 400), XLSX_UNREADABLE],
      ['report.xlsx', await docx.generateAsync({ type: 'arraybuffer' }), XLSX_UNREADABLE],
      ['renamed.xlsx', ole.buffer, XLS_REFUSED],
      ['photo.csv', png.buffer, TEXT_UNREADABLE],
      ['export.xls', new TextEncoder().encode('<html><table><tr><td>姓名</td></tr></table></html>').buffer, MARKUP_REFUSED],
    ]
    for (const [name, bytes, message] of cases) await expect(readSpreadsheet(name, bytes), name).rejects.toThrow(message)
    const noSheets = new ExcelJS.Workbook()
    await expect(readSpreadsheet('empty.xlsx', await bytesOf(noSheets))).rejects.toThrow(NO_WORKSHEET)
  })

  it('reads an old system\'s tab-separated "xls" as the text it is', async () => {
    const text = '姓名\t手机\n张三\t13900000000\n'
    expect(await readSpreadsheet('导出.xls', new TextEncoder().encode(text).buffer)).toEqual({ headers: ['姓名', '手机'], rows: [{ 姓名: '张三', 手机: '13900000000' }], rowNumbers: [2] })
  })
})
