// Client lists as the programs agencies use save them, read and turned into records as the import
// does: the parts WPS, Numbers and phone apps write (inline strings, cells and rows without
// addresses, text formulas, dates as numbers in their own formats or as texts), a title and a
// group row above the header, the list behind a hidden sheet and a summary sheet, headers in
// Traditional Chinese and English and spaced to the column's width, and the same list as CSV.
import { describe, expect, it } from 'vitest'
import { date, formula, workbook } from '../testing/writtenWorkbook.js'
import { buildImportRows, importRowNotices, localHeaderMapping, readSpreadsheet, rowsWithoutContact } from './excelImport.js'
import { isPlaceholderId } from './importPhones.js'

const NOW = new Date(2026, 5, 1)

// The records a file gives with the local mapping, each with its sheet row, and the preview's
// notices about the rows (those left out, those no check can recognise again).
async function imported(name, bytes) {
  const table = await readSpreadsheet(name, bytes)
  const mapping = localHeaderMapping(table.headers)
  const unmapped = table.headers.filter((h) => !mapping[h])
  const built = buildImportRows(table.rows, mapping, unmapped, NOW, table.rowNumbers)
  const noContact = rowsWithoutContact(built.records, built.sheetRows)
  return { table, mapping, ...built, noContact, notices: importRowNotices({ skippedRows: built.skippedRows, noContact }) }
}

// One client list, the way each writer holds it: a phone as a number or a text, a WeChat cell
// that says there is none in either width or that it is the phone, a height as a formula.
const HEADER = ['姓名', '性别', '手机', '微信', '出生日期', '身高(cm)']
const LIST = [
  ['王芳', '女', 13800000001, 'wf_1990', date(1990, 5, 3), 162],
  ['李强', '男', '13800000002', '无', date(1985, 12, 31), formula('170+8', 178)],
  ['陈静', '女士', null, '无', date(1992, 1, 15), 158],
  ['张伟', 'M', '13800000004', '同手机', date(1988, 2, 29), 175],
  ['林小雨', 'Ｆ', '', 'Ｎ／Ａ', date(1995, 10, 1), 160],
  ['赵磊', 'male', '13800000006', formula('"zl_"&"88"', 'zl_88'), date(1988, 8, 8), 181],
  ['周敏', '女性', '-', '暂无', date(1991, 3, 9), 165],
]
const RECORDS = [
  { name: '王芳', gender: 'female', phone: '13800000001', wechat: 'wf_1990', birthDate: '1990-05-03', birthYear: 1990, height: 162 },
  { name: '李强', gender: 'male', phone: '13800000002', wechat: '无', birthDate: '1985-12-31', birthYear: 1985, height: 178 },
  { name: '陈静', gender: 'female', wechat: '无', birthDate: '1992-01-15', birthYear: 1992, height: 158 },
  { name: '张伟', gender: 'male', phone: '13800000004', wechat: '同手机', birthDate: '1988-02-29', birthYear: 1988, height: 175 },
  { name: '林小雨', gender: 'female', wechat: 'Ｎ／Ａ', birthDate: '1995-10-01', birthYear: 1995, height: 160 },
  { name: '赵磊', gender: 'male', phone: '13800000006', wechat: 'zl_88', birthDate: '1988-08-08', birthYear: 1988, height: 181 },
  { name: '周敏', gender: 'female', phone: '-', wechat: '暂无', birthDate: '1991-03-09', birthYear: 1991, height: 165 },
]
// The rows of 陈静, 林小雨 and 周敏 below a header in `headerRow`: no phone the duplicate check
// compares, and a WeChat cell that holds no id.
const noContactRows = (headerRow) => [3, 5, 7].map((i) => headerRow + i)

describe('client lists as WPS, Numbers and phone apps save them', () => {
  const cases = [
    { writer: 'WPS: shared strings, dates in its 年月日 format, text formulas', sheets: [{ name: 'Sheet1', rows: [HEADER, ...LIST] }] },
    {
      writer: 'Numbers: a summary sheet first, the table titled above its header, dates as y/m/d',
      options: { dates: 'numbers' },
      sheets: [
        { name: '导出摘要', rows: [['此文档是从 Numbers 导出的。每个表格都已转换为一个 Excel 工作表。'], ['工作表 1', '表格 1', '客户']] },
        { name: '客户 - 表格 1', rows: [['表格 1'], HEADER, ...LIST], merges: ['A1:F1'] },
      ],
      headerRow: 2,
    },
    { writer: 'a phone app: inline strings, rows and cells without addresses', options: { strings: 'inline', addresses: false }, sheets: [{ name: '表1', rows: [HEADER, ...LIST] }] },
    { writer: 'an exporter: every text a str cell, dates typed as 1990年5月3日', options: { strings: 'str', dates: 'text' }, sheets: [{ name: '客户', rows: [HEADER, ...LIST] }] },
    {
      writer: 'a title row and a group row above the header, the list behind a hidden sheet of options',
      options: { dates: 'excel' },
      sheets: [
        { name: '选项', state: 'hidden', rows: [['性别', '学历'], ['男', '本科'], ['女', '硕士']] },
        {
          name: '客户名单',
          rows: [['爱心婚介 2026 年会员名单'], ['基本信息', null, '联系方式', null, '资料'], HEADER, ...LIST],
          merges: ['A1:F1', 'A2:B2', 'C2:D2', 'E2:F2'],
        },
      ],
      headerRow: 3,
    },
  ]
  it.each(cases)('$writer', async ({ sheets, options, headerRow = 1 }) => {
    const got = await imported('客户.xlsx', await workbook(sheets, options))
    expect(got.table.headers).toEqual(HEADER)
    expect(got.records).toEqual(RECORDS)
    expect(got.sheetRows).toEqual(RECORDS.map((_, i) => headerRow + 1 + i))
    expect(got.genderUnread).toEqual([])
    expect(got.noContact).toEqual(noContactRows(headerRow))
    const rows = noContactRows(headerRow).join('、')
    expect(got.notices).toEqual([
      { kind: 'no-contact', text: `第 ${rows} 行（3 条）既没有手机号也没有微信，无法查重：会作为新档案保存，即使客户大厅里已有同一个人` },
    ])
  })

  it('read birth dates written as texts, and keep in the note one that is no date', async () => {
    const dates = ['1990年5月3日', '1990/5/3', '1990.5.3', '1990-5-3', '19900503', '1990年5月', ' 1990.05.03 ', '32996', '90.5.3']
    const rows = dates.map((d, i) => [`客户${i}`, '女', `1380000010${i}`, d])
    const got = await imported('生日.xlsx', await workbook([{ name: 'Sheet1', rows: [['姓名', '性别', '手机', '生日'], ...rows] }], { strings: 'inline' }))
    expect(got.records.map((r) => [r.birthDate, r.matchmakerNote])).toEqual([
      ['1990-05-03', undefined], ['1990-05-03', undefined], ['1990-05-03', undefined], ['1990-05-03', undefined], ['1990-05-03', undefined],
      ['1990-05-01', undefined], ['1990-05-03', undefined],
      // A day number in a text cell and a two-digit year name no day the import can be sure of.
      [undefined, '生日: 32996'], [undefined, '生日: 90.5.3'],
    ])
  })
})

describe('headers as agencies write them', () => {
  it.each([
    {
      trait: 'Traditional, with an age in place of a birth date',
      header: ['姓名', '性別', '手機號碼', '微信號', '身高(cm)', '年齡'],
      row: ['陳美玲', '女', '13900000001', 'mei_ling', '163', '32'],
      record: { name: '陳美玲', gender: 'female', phone: '13900000001', wechat: 'mei_ling', height: 163, birthYear: NOW.getFullYear() - 32 },
    },
    {
      trait: 'Traditional phone and date words',
      header: ['姓名', '性別', '電話號碼', '出生年月日', '學歷', '婚姻狀況'],
      row: ['黃志明', '先生', '13900000002', '1987年2月14日', '碩士', '離婚'],
      record: { name: '黃志明', gender: 'male', phone: '13900000002', birthDate: '1987-02-14', birthYear: 1987, education: '硕士', maritalStatus: '离异' },
    },
    {
      trait: 'English',
      header: ['Name', 'Gender', 'Phone', 'WeChat', 'Birthday', 'Height', 'Education', 'Occupation', 'Marital Status', 'City'],
      row: ['Mei Lin', 'Female', '13900000003', 'meilin88', '1991-04-05', '165', "Master's degree", 'Designer', 'Single', 'Shanghai'],
      record: {
        name: 'Mei Lin', gender: 'female', phone: '13900000003', wechat: 'meilin88', birthDate: '1991-04-05', birthYear: 1991, height: 165,
        education: '硕士', occupation: 'Designer', maritalStatus: '未婚', currentResidence: 'Shanghai',
      },
    },
    {
      trait: 'spaced to the column width and typed full-width',
      header: ['姓　名', '性 别', '手机号码', '身高 (cm)', 'ＷｅＣｈａｔ', '联系电话'],
      row: ['王　芳', '女', '13900000004', '158', 'wf_88', '021-5555 6666'],
      // Two phone columns: the first is the record's phone, the other is kept in the note.
      record: { name: '王　芳', gender: 'female', phone: '13900000004', height: 158, wechat: 'wf_88', matchmakerNote: '联系电话: 021-5555 6666' },
    },
  ])('$trait', async ({ header, row, record }) => {
    const got = await imported('headers.xlsx', await workbook([{ name: 'Sheet1', rows: [header, row] }], { strings: 'inline' }))
    expect(Object.keys(got.mapping)).toEqual(header)
    expect(got.records).toEqual([record])
  })
})

describe('two columns of one field', () => {
  it('keep the first one\'s value, and the other\'s in the note when it differs', () => {
    const mapping = { 姓名: 'name', 手机: 'phone', 电话: 'phone', 出生日期: 'birthDate', 年龄: 'age', 备注: 'matchmakerNote', 红娘备注: 'matchmakerNote' }
    const rows = [
      { 姓名: '王芳', 手机: '13800000001', 电话: '021-55556666', 出生日期: '1990-05-03', 年龄: '30', 备注: '老客户', 红娘备注: '喜欢旅游' },
      { 姓名: '李强', 手机: '', 电话: '13800000002', 出生日期: '', 年龄: '40', 备注: '', 红娘备注: '' },
      { 姓名: '张伟', 手机: '13800000003', 电话: '13800000003', 出生日期: '1990-05-03', 年龄: String(NOW.getFullYear() - 1990), 备注: '', 红娘备注: '' },
    ]
    expect(buildImportRows(rows, mapping, [], NOW).records).toEqual([
      { name: '王芳', phone: '13800000001', birthDate: '1990-05-03', birthYear: 1990, matchmakerNote: '老客户\n电话: 021-55556666；年龄: 30；红娘备注: 喜欢旅游' },
      { name: '李强', phone: '13800000002', birthYear: NOW.getFullYear() - 40 },
      { name: '张伟', phone: '13800000003', birthDate: '1990-05-03', birthYear: 1990 },
    ])
  })
})

describe('genders as people write them', () => {
  it('read in either width and any case; a blank or an unknown word is asked', async () => {
    const written = ['男', '女', 'M', 'F', 'male', 'female', '先生', '女士', '男性', '女性', '男士', 'Male', 'FEMALE', 'Ｍ', 'ｆ', 'Ｆｅｍａｌｅ', '　女　', '', '保密', 'man']
    const rows = written.map((g, i) => [`客户${i}`, g, `1370000${String(i).padStart(4, '0')}`])
    const got = await imported('性别.xlsx', await workbook([{ name: 'Sheet1', rows: [['姓名', '性别', '手机'], ...rows] }], { strings: 'inline' }))
    expect(got.records.map((r) => r.gender ?? '?').join(' ')).toBe(
      'male female male female male female male female male female male male female male female female female ? ? ?',
    )
    expect(got.genderUnread).toEqual([{ row: 19, text: '' }, { row: 20, text: '保密' }, { row: 21, text: 'man' }])
  })
})

describe('WeChat cells that hold no id', () => {
  it('are the core\'s words in either width, blanks and punctuation; an id is one', () => {
    const none = ['无', '-', '暂无', '没有', '/', 'N/A', 'n/a', '', '  ', '　', '—', '……', 'Ｎ／Ａ', 'ＮＯＮＥ', '－', '／', '同手机', '同手機', '无微信', 'null']
    const ids = ['wx-01', 'wf_1990', '无敌小王', 'ｗｘ０１', '13800000001', 'na_88']
    expect(none.filter((t) => !isPlaceholderId(t))).toEqual([])
    expect(ids.filter((t) => isPlaceholderId(t))).toEqual([])
  })
})

// The list as CSV: UTF-8 with and without its mark, and GB18030, in which Chinese Excel saves it.
describe('the same list as CSV', () => {
  const text = '姓名,性别,手机,微信\n王芳,女,13800000001,无\n陈静,女,,无\n'
  const GB18030 = 'd0d5c3fb2cd0d4b1f02ccad6bbfa2ccea2d0c50acdf5b7bc2cc5ae2c31333830303030303030312ccede0ab3c2beb22cc5ae2c2ccede0a'
  it.each([
    ['UTF-8 without its mark', new TextEncoder().encode(text)],
    ['UTF-8 with its mark', new TextEncoder().encode(`\uFEFF${text}`)],
    ['GB18030', Uint8Array.from(GB18030.match(/../g), (b) => parseInt(b, 16))],
  ])('%s', async (_, bytes) => {
    const got = await imported('客户.csv', bytes.buffer)
    expect(got.records).toEqual([
      { name: '王芳', gender: 'female', phone: '13800000001', wechat: '无' },
      { name: '陈静', gender: 'female', wechat: '无' },
    ])
    expect(got.noContact).toEqual([3])
  })
})
