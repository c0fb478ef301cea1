// The worksheets read straight from a workbook's XML are the worksheets of ExcelJS's full model:
// every kind of cell an agency's workbook holds gives the same text, row for row, sheet for sheet.
import { describe, expect, it } from 'vitest'
import ExcelJS from 'exceljs'
import JSZip from 'jszip'
import { withBuiltInFormats } from '../testing/builtInFormats.js'
import { fullModelSheets, readWorkbook } from './excelImport.js'
import { readXlsxSheets } from './xlsxSheets.js'

const LOCALE = { 31: 'yyyy"年"m"月"d"日"', 57: 'yyyy"年"m"月"' }
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')

async function agencyWorkbook() {
  const book = new ExcelJS.Workbook()
  book.addWorksheet('下拉选项', { state: 'hidden' }).addRow(['男', '女'])
  const sheet = book.addWorksheet('客户 & 备注')
  sheet.getRow(1).values = ['基本信息', null, null, '联系方式', null, '其他']
  sheet.mergeCells('A1:C1')
  sheet.mergeCells('D1:E1')
  sheet.getRow(2).values = ['姓名', '性别', '出生日期', '手机', '微信', '备注', '在编', '公式', '年收入']
  const born = new Date(Date.UTC(1986, 9, 18))
  sheet.getRow(3).values = [
    { richText: [{ text: '王', font: { bold: true } }, { text: '芳 <A&B>' }] }, '女', born, 13700000001, 'wang_fang', '  有空格  ', true,
    { formula: 'D3+1', result: 13700000002 }, 300000.5,
  ]
  sheet.getCell('C3').numFmt = '"builtin 31"'
  sheet.getRow(4).values = ['李四', '男', born, '13700000003', null, null, false, { formula: 'B4&"生"', result: '男生' }, { formula: '1/0', result: { error: '#DIV/0!' } }]
  sheet.getCell('C4').numFmt = 'yyyy/m/d;@'
  sheet.getRow(5).values = ['合并', null, null, null, null, '竖合并']
  sheet.getRow(6).values = ['赵六', '女', { formula: 'DATE(1990,1,2)', result: new Date(Date.UTC(1990, 0, 2)) }, '13700000006']
  sheet.mergeCells('F5:F6')
  sheet.getCell('C6').numFmt = '"builtin 57"'
  sheet.getRow(8).values = ['孙七', 'F', '1992-05-06', ' 137 0000 0008 ']
  sheet.getRow(9).values = ['周八', '女', null, null, null, null, null, { formula: '_xlfn.DISPIMG("ID_1",1)', result: '' }]
  sheet.addImage(book.addImage({ buffer: PNG, extension: 'png' }), { tl: { col: 5, row: 2 }, ext: { width: 20, height: 20 } })
  book.addWorksheet('空表')
  return withBuiltInFormats(await book.xlsx.writeBuffer())
}

describe('the worksheets read from the XML', () => {
  it('are those of the full model: texts, dates, merges, formulas, hidden sheets and pictures', async () => {
    const bytes = await agencyWorkbook()
    const full = await fullModelSheets(bytes)
    const direct = (await readXlsxSheets(bytes, LOCALE)).map((s) => ({ ...s, records: Array.from(s.records, (r) => r || []) }))
    expect(direct).toEqual(full)
    const clients = direct[1]
    expect(clients.name).toBe('客户 & 备注')
    expect(clients.records[2].slice(0, 4)).toEqual(['王芳 <A&B>', '女', '1986-10-18', '13700000001'])
    expect(clients.records[4][5]).toBe('竖合并')
    expect(clients.records[5][5]).toBe('竖合并')
    expect(clients.records[5][2]).toBe('1990-01-02')
    expect([...clients.pictureRows]).toEqual([9])
    expect(clients.drawn).toEqual({ count: 1, rows: [3] })
    expect(direct.map((s) => s.hidden)).toEqual([true, false, false])
  })

  it('reads the cells of hand-written sheet XML as the full model would: self-closed, unaddressed, escaped, inline, attributes in any order', async () => {
    const zip = new JSZip()
    zip.file('xl/workbook.xml', '<workbook><sheets><sheet name="表" sheetId="1" r:id="rId1"/></sheets></workbook>')
    zip.file('xl/_rels/workbook.xml.rels', '<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    zip.file('xl/sharedStrings.xml', '<sst><si><t>姓名</t></si><si><r><t>王</t></r><r><t xml:space="preserve">芳 </t></r></si><si><t>A &amp; B</t></si><si/></sst>')
    zip.file(
      'xl/worksheets/sheet1.xml',
      '<worksheet><sheetData>' +
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" s="0"/><c r="C1" t="s"><v>2</v></c></row>' +
        '<row r="3"><c r="A3" t="s"><v>1</v></c><c t="inlineStr"><is><r><t>1&lt;2</t></r><r><t>3</t></r></is></c>' +
        '<c r="D3"><f>1+1</f></c><c r="E3" t="str"><f>A3</f><v>王芳 </v></c><c r="F3"><v>42</v></c>' +
        '<c s="0" cm="1" t="s" r="G3"><v>2</v></c><c xr:uid="{r=&quot;Z9&quot;}" r="H3" t="str"><v>1&amp;2</v></c><c r="I3" t="str"><v></v></c><c r="J3" t="s"><v>3</v></c></row>' +
        '<row r="4"/>' +
        '</sheetData></worksheet>',
    )
    const [sheet] = await readXlsxSheets(await zip.generateAsync({ type: 'arraybuffer' }))
    expect(Array.from(sheet.records[0])).toEqual(['姓名', undefined, 'A & B'])
    expect(Array.from(sheet.records[2])).toEqual(['王芳 ', '1<23', undefined, '', '王芳 ', '42', 'A & B', '1&2', '', ''])
    expect(sheet.records[3]).toBeUndefined()
  })

  it('reads what other writers emit as the full model does: single quotes, blanks around "=" and in tags, Excel\'s _x000D_, true for a boolean', async () => {
    const book = new ExcelJS.Workbook()
    book.properties.date1904 = true
    const sheet = book.addWorksheet('客户')
    sheet.getRow(1).values = ['姓名', '备注', '生日']
    sheet.getRow(3).values = ['王芳', '第一行 第二行', new Date(Date.UTC(1986, 9, 18))]
    sheet.getRow(4).values = ['竖合并', { richText: [{ text: '甲', font: { bold: true } }, { text: '乙 丙' }] }]
    sheet.mergeCells('A4:A5')
    sheet.getRow(6).values = ['李四', null, 42, true]
    const zip = await JSZip.loadAsync(await book.xlsx.writeBuffer())
    const edit = async (name, change) => zip.file(name, change(await zip.file(name).async('string')))
    const singleQuoted = (tag) => tag.replace(/"/g, "'").replace(/ r='/, ' r = \'')
    await edit('xl/worksheets/sheet1.xml', (xml) =>
      // A boolean as xsd:boolean writes it, which some writers do in place of Excel's 1.
      xml.replace(/<(?:c|row|mergeCell)\s[^>]*>/g, singleQuoted).replace(/(<c r = 'D6'[^>]*><v>)1</, '$1true<'))
    await edit('xl/workbook.xml', (xml) => xml.replace(/<workbookPr\s[^>]*>/, singleQuoted))
    // Excel keeps a carriage return in a string as "_x000D_", and "_x005F_" escapes an underscore.
    await edit('xl/sharedStrings.xml', (xml) => xml.replace(/<si>/g, '<si >').replace('第一行 第二行', '第一行_x000D_\n_x005F_x000D_第二行').replace('乙 丙', '乙_x000D_丙'))
    const bytes = await zip.generateAsync({ type: 'arraybuffer' })

    const direct = (await readXlsxSheets(bytes)).map((s) => ({ ...s, records: Array.from(s.records, (r) => r || []) }))
    expect(direct).toEqual(await fullModelSheets(bytes))
    const { records } = direct[0]
    expect(records[2]).toEqual(['王芳', '第一行\r\n_x000D_第二行', '1986-10-18'])
    expect(records[3]).toEqual(['竖合并', '甲乙\r丙'])
    expect(records[4][0]).toBe('竖合并')
    expect(records[5]).toEqual(['李四', undefined, '42', 'true'])
  })

  it('are refused for an archive the reader does not know, which the full model then reads', async () => {
    const zip = new JSZip()
    zip.file('word/document.xml', '<w:document/>')
    await expect(readXlsxSheets(await zip.generateAsync({ type: 'arraybuffer' }))).rejects.toThrow()
    await expect(readXlsxSheets(new Uint8Array([1, 2, 3]).buffer)).rejects.toThrow()
    // A cell naming a shared string the part does not hold: the strings were not read as written.
    const unread = new JSZip()
    unread.file('xl/workbook.xml', '<workbook><sheets><sheet name="表" sheetId="1" r:id="rId1"/></sheets></workbook>')
    unread.file('xl/_rels/workbook.xml.rels', '<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    unread.file('xl/sharedStrings.xml', '<x:sst xmlns:x="s"><x:si><x:t>姓名</x:t></x:si></x:sst>')
    unread.file('xl/worksheets/sheet1.xml', '<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row></sheetData></worksheet>')
    await expect(readXlsxSheets(await unread.generateAsync({ type: 'arraybuffer' }))).rejects.toThrow()
  })

  // The parts of a small client list as generators other than Excel write them: `prefix` on every
  // element of the spreadsheet namespace, attributes in `quote`, the shared strings at `stringsPath`
  // (named by the workbook's relationships), the phone column formatted as dates (`phoneStyle` 1).
  async function writtenPackage({ prefix = '', quote = '"', stringsPath = 'sharedStrings.xml', phoneStyle = 0 } = {}) {
    const p = prefix ? `${prefix}:` : ''
    const ns = `xmlns${prefix ? `:${prefix}` : ''}="http://schemas.openxmlformats.org/spreadsheetml/2006/main"`
    const strings = ['姓名', '性别', '手机', '出生日期', '王芳', '女', '李强', '先生']
    const style = (ref) => (ref[0] === 'C' ? phoneStyle : 1)
    const cell = (ref, v) => (typeof v === 'number' ? `<${p}c r="${ref}" s="${style(ref)}"><${p}v>${v}</${p}v></${p}c>` : `<${p}c r="${ref}" t="s"><${p}v>${strings.indexOf(v)}</${p}v></${p}c>`)
    const rows = [['姓名', '性别', '手机', '出生日期'], ['王芳', '女', 13800000001, 32996], ['李强', '先生', 13800000002, 31412]]
    const sheet = `<${p}worksheet ${ns}><${p}sheetData>${rows.map((r, i) => `<${p}row r="${i + 1}">${r.map((v, c) => cell(`${'ABCD'[c]}${i + 1}`, v)).join('')}</${p}row>`).join('')}</${p}sheetData></${p}worksheet>`
    const zip = new JSZip()
    const quoted = (xml) => (quote === '"' ? xml : xml.replace(/"/g, quote))
    zip.file('xl/workbook.xml', quoted(`<${p}workbook ${ns} xmlns:r="r"><${p}sheets><${p}sheet name="客户" sheetId="1" r:id="rId1"/></${p}sheets></${p}workbook>`))
    zip.file(
      'xl/_rels/workbook.xml.rels',
      `<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="x/sharedStrings" Target="${stringsPath}"/><Relationship Id="rId3" Type="x/styles" Target="styles.xml"/></Relationships>`,
    )
    zip.file(`xl/${stringsPath}`, `<${p}sst ${ns}>${strings.map((t) => `<${p}si><${p}t>${t}</${p}t></${p}si>`).join('')}</${p}sst>`)
    zip.file('xl/styles.xml', quoted(`<${p}styleSheet ${ns}><${p}cellXfs count="2"><${p}xf numFmtId="0"/><${p}xf numFmtId="14"/></${p}cellXfs></${p}styleSheet>`))
    zip.file('xl/worksheets/sheet1.xml', quoted(sheet))
    return zip.generateAsync({ type: 'arraybuffer' })
  }

  it('reads the list whatever prefix, quotes, strings path and phone format its writer chose', async () => {
    const expected = [
      { 姓名: '王芳', 性别: '女', 手机: '13800000001', 出生日期: '1990-05-03' },
      { 姓名: '李强', 性别: '先生', 手机: '13800000002', 出生日期: '1985-12-31' },
    ]
    const cases = [
      { trait: 'as Excel writes it' },
      { trait: 'every element with the prefix x:', prefix: 'x' },
      { trait: 'attributes in single quotes', quote: "'" },
      { trait: 'the strings at a path of their own', stringsPath: 'SharedStrings.xml' },
      { trait: 'the phone column formatted as dates', phoneStyle: 1 },
    ]
    for (const { trait, ...options } of cases) {
      const book = await readWorkbook(await writtenPackage(options))
      expect({ headers: book.headers, rows: book.rows }, trait).toEqual({ headers: ['姓名', '性别', '手机', '出生日期'], rows: expected })
    }
  })
})
