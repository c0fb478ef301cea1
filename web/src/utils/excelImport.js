// Turning a spreadsheet of old client records into client records: the local header table, the
// per-field value conversion, the row builder, and reading the first worksheet with ExcelJS.
import { recordBoundRefusal } from './memberBounds.js'
import { SHEET_HEADERS, recordFieldLabel } from './memberFields.js'
import { decodeTextBytes } from './textBytes.js'
import { readGender } from './gender.js'
import { foldWidth } from './textWidth.js'
import { isNoPhoneNumber, isPlaceholderId, rowListText } from './importPhones.js'
import { readXlsxSheets } from './xlsxSheets.js'

// The column titles that name each field: the Simplified words, the Traditional ones that differ,
// and English (compared in any case). They are the core's table (src/models/sheet_headers.cpp),
// which the cloud stand-in maps headers by, written with the field table by the build.
export const HEADER_KEYWORDS = SHEET_HEADERS

// The word on a mapping chip: the form's word for the field (the import's "education" is the form's
// highest education); a birth year and an age, which the form has no row for, by their own words.
const IMPORT_ONLY_LABELS = { birthYear: '出生年份', age: '年龄' }
export const fieldLabel = (field) => IMPORT_ONLY_LABELS[field] ?? recordFieldLabel(field)

// A title as the core compares it (src/models/sheet_headers `sheet_header_field`): without blanks,
// since sheets space their titles out to the column's width ("姓　名", "身高 (cm)"), full-width
// letters and brackets as ASCII, Latin letters in any case.
const comparedTitle = (title) => foldWidth(title).replace(/[ \t]/g, '').toLowerCase()
const HEADER_FIELDS = new Map(Object.entries(HEADER_KEYWORDS).flatMap(([field, words]) => words.map((w) => [comparedTitle(w), field])))

// {header: field} by the header's match against HEADER_KEYWORDS, compared as above.
export function localHeaderMapping(headers) {
  const out = {}
  for (const header of headers) {
    const field = HEADER_FIELDS.get(comparedTitle(String(header).trim()))
    if (field) out[header] = field
  }
  return out
}

const digitsOnly = (text) => text.replace(/[^\d]/g, '')
const intOf = (text) => {
  const d = digitsOnly(text)
  return d ? parseInt(d, 10) : undefined
}
const decimalOf = (text) => {
  const d = text.replace(/[^\d.]/g, '')
  const n = parseFloat(d)
  return Number.isFinite(n) ? n : undefined
}

// A yearly figure in whole units of 10,000 yuan, as the client record keeps it: a text in 万 is
// rounded; a number above 1,000 is yuan and becomes round(n / 10,000); anything else is rounded.
function annualIncomeOf(n, inWan) {
  if (n === undefined) return undefined
  if (inWan) return Math.round(n)
  if (n > 1000) return Math.round(n / 10000)
  return Math.round(n)
}

// Whether year `y`, month `mo` (1–12) and day `d` name a day of the calendar the page's dates
// keep (the Gregorian one, as Date.UTC counts it); a year below 100 is none, since Date.UTC reads
// it as 19xx.
function isCalendarDate(y, mo, d) {
  if (y < 100 || mo < 1 || mo > 12 || d < 1) return false
  const leap = y % 4 === 0 && (y % 100 !== 0 || y % 400 === 0)
  return d <= (mo === 2 ? (leap ? 29 : 28) : mo === 4 || mo === 6 || mo === 9 || mo === 11 ? 30 : 31)
}

// "19861018" (a date written as eight digits, as text or as a number cell) as "1986-10-18", or
// undefined when it is no calendar date.
function eightDigitDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})$/.exec(text)
  if (!m) return undefined
  if (!isCalendarDate(Number(m[1]), Number(m[2]), Number(m[3]))) return undefined
  return `${m[1]}-${m[2]}-${m[3]}`
}

// Whether an income figure is per month: the text carries a month mark ("7,000/月", "每月8000",
// "月入1万"), or the column is a monthly one (`columnMonthly`) and the text does not say "年".
function isMonthlyIncome(text, columnMonthly) {
  if (text.includes('月')) return true
  return Boolean(columnMonthly) && !text.includes('年')
}

// A yes/no cell as agencies write it. Short words answer any such column; the three answers the
// record keeps for matching also read the phrasings of their own column ("有房有贷", "无车",
// "事业编", "非在编"), also where a cell speaks of more than its column ("有房无车" in a car column
// is no car). Phrases that answer nothing ("无贷", "无房贷": no loan) are taken out first, then
// the phrases of "no", so that "非在编" is not read as "在编" and "有房无贷" stays a house.
const YES_WORDS = ['是', '有', '对', 'true', 'yes', 'y', '1', '√', '✓', '✔']
const NO_WORDS = ['否', '无', '没有', '没', '不是', '非', 'false', 'no', 'n', '0', '×', '✗', '✘']
const HOUSE = '(?:住房|房产|房子|楼房|商品房|房(?!贷))'
const CAR = '(?:汽车|车辆|车子|私家车|车(?!贷))'
const NOT = '(?:无|没有?|暂无|暂时没有?|未购|未买|没买|尚未购买|不是)'
const OWN = '(?:有|已购|已买|自有|自购|全款|按揭|名下有?)'
const ANSWER_PHRASES = {
  hasHouse: {
    neutral: /(?:无|没有?)(?:房贷|贷款|贷)/g,
    no: new RegExp(`${NOT}${HOUSE}|租房|租住|(?<![0-9])0套`, 'g'),
    yes: new RegExp(`${OWN}${HOUSE}|房贷|按揭|全款|[一二两三四五1-9][0-9]*套`),
  },
  hasCar: {
    neutral: /(?:无|没有?)(?:车贷|贷款|贷)/g,
    no: new RegExp(`${NOT}${CAR}|(?<![0-9])0辆`, 'g'),
    yes: new RegExp(`${OWN}${CAR}|车贷|[一二两三1-9][0-9]*辆`),
  },
  isStateEmployee: {
    neutral: /(?!)/g,
    no: /非在编|不在编|非编|编外|无编制?|没有?编制?|非体制内|体制外|不是公务员|合同工|合同制|劳务派遣|派遣|临时工|外聘/g,
    yes: /在编|有编制?|编制内|编内|事业编|行政编|教师编|教编|参公|公务员|体制内/,
  },
}

// true, false, or undefined when the text of a yes/no column says neither (or both).
export function answerOf(text, field) {
  const t = String(text ?? '').normalize('NFKC').replace(/\s+/g, '').toLowerCase()
  if (!t) return undefined
  if (YES_WORDS.includes(t)) return true
  if (NO_WORDS.includes(t)) return false
  const phrases = ANSWER_PHRASES[field]
  if (!phrases) return undefined
  const said = t.replace(phrases.neutral, '|')
  const rest = said.replace(phrases.no, '|')
  const no = rest !== said
  const yes = phrases.yes.test(rest)
  return no === yes ? undefined : yes
}

// A gender as sheets write it: the common forms (`readGender`), and the old systems' 1 (male) and
// 0 (female); undefined for anything else, which the import never takes for a man.
const OLD_SYSTEM_GENDERS = new Map([['1', 'male'], ['0', 'female']])
export const genderOf = (text) => readGender(text) ?? OLD_SYSTEM_GENDERS.get(String(text ?? '').trim())

// The converted value of one trimmed cell text, or undefined when it gives nothing. `options.monthly`
// marks a monthly income column: its figures, like any income text with a month mark, are
// multiplied by 12 before the annual unit rule.
export function convertCellValue(text, field, options = {}, now = new Date()) {
  const t = String(text ?? '').trim()
  if (!t) return undefined
  switch (field) {
    case 'gender':
      return genderOf(t)
    case 'birthYear': {
      const full = eightDigitDate(t)
      const y = full ? Number(full.slice(0, 4)) : intOf(t)
      return y !== undefined && y >= 1900 && y <= 2020 ? y : undefined
    }
    case 'age': {
      const a = intOf(t)
      return a !== undefined && a >= 18 && a <= 100 ? now.getFullYear() - a : undefined
    }
    case 'birthDate': {
      if (/^\d{8}$/.test(t)) return eightDigitDate(t)
      const written = /[年月/.日]/.test(t) || t.endsWith('-') ? t.replace(/[年月/.]/g, '-').replace(/日/g, '').replace(/-$/, '') : t
      const m = /^(\d{4})-(\d{1,2})(?:-(\d{1,2}))?$/.exec(written)
      if (!m) return undefined
      const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3] || 1)]
      if (!isCalendarDate(y, mo, d)) return undefined
      return `${m[1]}-${String(mo).padStart(2, '0')}-${String(d).padStart(2, '0')}`
    }
    case 'height':
    case 'weight': {
      const n = decimalOf(t)
      return n === undefined ? undefined : Math.round(n)
    }
    case 'annualIncome': {
      const clean = t.replace(/[，,]/g, '')
      const inWan = /[万wW]/.test(clean)
      const n = decimalOf(clean)
      if (n === undefined) return undefined
      return annualIncomeOf(isMonthlyIncome(t, options.monthly) ? n * 12 : n, inWan)
    }
    case 'mateAgeMin':
    case 'mateAgeMax':
    case 'mateHeightMin':
    case 'mateIncomeMin':
      return intOf(t)
    case 'hasChildren':
    case 'hasHouse':
    case 'hasCar':
    case 'isStateEmployee':
      return answerOf(t, field)
    case 'education':
    case 'highestEducation':
      return educationOf(t) ?? t
    case 'maritalStatus':
      // A status the form does not know is left unset; the row builder keeps the raw text.
      return maritalStatusOf(t)
    default:
      return t
  }
}

// The level of education the record keeps, read from the Simplified words (as the form writes
// them), their Traditional forms (碩士, 大學, 大專; 離異, 喪偶) and English; undefined for another text.
const TRADITIONAL = { 碩: '硕', 學: '学', 專: '专', 離: '离', 異: '异', 喪: '丧' }
const simplified = (text) => text.replace(/[碩學專離異喪]/g, (c) => TRADITIONAL[c])
function educationOf(text) {
  const t = simplified(text)
  const en = t.toLowerCase()
  if (t.includes('博士') || /\b(?:phd|ph\.d|doctor(?:ate)?)\b/.test(en)) return '博士'
  if (t.includes('硕士') || t.includes('研究生') || /\bmaster/.test(en)) return '硕士'
  if (t.includes('本科') || (t.includes('大学') && !t.includes('大专')) || /\bbachelor|\bundergraduate/.test(en)) return '本科'
  if (t.includes('大专') || t.includes('专科')) return '大专'
  if (t.includes('高中') || t.includes('中学') || /\bhigh school/.test(en)) return '高中'
  return undefined
}

// The marital status the record keeps, read as the education is; undefined for another text.
function maritalStatusOf(text) {
  const t = simplified(text)
  const en = t.toLowerCase()
  if (t.includes('未婚') || t === '未' || /\b(?:single|never married|unmarried)\b/.test(en)) return '未婚'
  if (t.includes('离异') || t.includes('离婚') || /\bdivorced\b/.test(en)) return '离异'
  if (t.includes('丧偶') || /\bwidow(?:ed|er)?\b/.test(en)) return '丧偶'
  return undefined
}

const isMonthlyIncomeHeader = (header) => String(header).includes('月')

// Whether an income text is a whole number of 万 as written (in 万, a small figure, or yuan that
// divide evenly), so that its conversion loses nothing.
function isWholeWan(text, monthly) {
  const clean = text.replace(/[，,]/g, '')
  const figure = decimalOf(clean)
  if (figure === undefined) return true
  const n = isMonthlyIncome(text, monthly) ? figure * 12 : figure
  if (/[万wW]/.test(clean) || n <= 1000) return Number.isInteger(n)
  return n % 10000 === 0
}

// Field names the AI may give for a client field that the import writes under another name.
const FIELD_ALIASES = { highestEducation: 'education' }

// {mapping, unmapped} of the headers in order, from a {header: field} reply: a header with a
// non-empty field name is mapped (under the field's import name), any other is unmapped.
export function splitMapping(headers, reply) {
  const mapping = {}
  const unmapped = []
  for (const h of headers) {
    const field = reply?.[h]
    if (typeof field === 'string' && field) mapping[h] = FIELD_ALIASES[field] || field
    else unmapped.push(h)
  }
  return { mapping, unmapped }
}

// The trimmed text of a row's value, '' for none.
const cellTextOf = (raw) => (raw === undefined || raw === null ? '' : String(raw).trim())

// {records, skipped, skippedRows, sheetRows, refusals, genderUnread}: one client record per row
// that has a name, a phone or a self-introduction, and beside each the row of the sheet it came from
// (`rowNumbers[i]` for `rows[i]`, else i + 2: the row below a header in row 1); `skippedRows` are the
// sheet rows of the others. Values of unmapped columns, and mapped values that convert to nothing
// (an unknown marital status, a figure that is no number, an answer that says neither yes nor no),
// go into the matchmaker's note as "{header}: {value}". A record whose gender cannot be read (no
// gender column, an empty cell, a word that is neither) keeps no gender: `genderUnread` ({row,
// text}) names it for the user to choose, since guessing would store women as men.
// `refusals` ({row, message}) names the records the core will refuse for a text past its bound.
export function buildImportRows(rows, mapping, unmappedHeaders, now = new Date(), rowNumbers = undefined) {
  const records = []
  const sheetRows = []
  const skippedRows = []
  const refusals = []
  const genderUnread = []
  const genderHeader = Object.keys(mapping).find((h) => mapping[h] === 'gender')
  // What each mapped column is read by, worked out once for the sheet's tens of thousands of rows.
  const columns = Object.entries(mapping).map(([header, field]) => {
    const monthly = field === 'annualIncome' && isMonthlyIncomeHeader(header)
    return { header, field, monthly, options: { monthly } }
  })
  for (let index = 0; index < rows.length; index++) {
    const row = rows[index]
    const record = {}
    const noteItems = []
    const sheetRow = rowNumbers?.[index] ?? index + 2
    for (const { header, field, monthly, options } of columns) {
      const text = cellTextOf(row[header])
      if (!text) continue
      const value = convertCellValue(text, field, options, now)
      if (value === undefined) {
        noteItems.push(`${header}: ${text}`)
        continue
      }
      // Two columns of one field (手机 and 联系电话, both phones): the first keeps the field, and
      // another value of a later one stays readable in the note rather than replacing it.
      const held = field === 'age' ? record.birthYear : record[field]
      if (held !== undefined) {
        if (held !== value) noteItems.push(`${header}: ${text}`)
        continue
      }
      if (field === 'birthDate') {
        // The full date is kept (the age and the matching read it); the year beside it serves the
        // preview and a record whose date the core would not take.
        record.birthDate = value
        const y = /\d{4}/.exec(value)
        if (y) record.birthYear = Number(y[0])
      } else if (field === 'age') {
        record.birthYear = value
      } else {
        record[field] = value
        // The record keeps whole units of 10,000 yuan; a yuan figure that is no whole number of
        // them stays readable in the note.
        if (field === 'annualIncome' && !isWholeWan(text, monthly)) noteItems.push(`${header}: ${text}`)
      }
    }
    for (const header of unmappedHeaders) {
      const text = cellTextOf(row[header])
      if (text) noteItems.push(`${header}: ${text}`)
    }
    if (noteItems.length) {
      const items = noteItems.join('；')
      record.matchmakerNote = record.matchmakerNote ? `${record.matchmakerNote}\n${items}` : items
    }
    if (!record.name && !record.phone && !record.selfIntro) {
      skippedRows.push(sheetRow)
      continue
    }
    if (!record.name) record.name = '未知'
    if (!record.gender) genderUnread.push({ row: sheetRow, text: genderHeader ? String(row[genderHeader] ?? '').trim() : '' })
    const refusal = recordBoundRefusal(record)
    if (refusal) refusals.push({ row: sheetRow, message: refusal })
    records.push(record)
    sheetRows.push(sheetRow)
  }
  return { records, skipped: skippedRows.length, skippedRows, sheetRows, refusals, genderUnread }
}

// {records, sheetRows, genderSkipped, unresolved} of the built records once the user has chosen the
// genders the sheet did not give: `choice(row)` is 'male', 'female', 'skip' (the row is left out and
// listed in `genderSkipped`) or undefined (not chosen yet: the row is counted in `unresolved` and
// left out). Records are copied where a gender is set; the others are passed on as they are.
export function withChosenGenders(records, sheetRows, choice) {
  const out = { records: [], sheetRows: [], genderSkipped: [], unresolved: 0 }
  records.forEach((record, i) => {
    const row = sheetRows[i]
    if (record.gender) {
      out.records.push(record)
      out.sheetRows.push(row)
      return
    }
    const chosen = choice(row)
    if (chosen === 'male' || chosen === 'female') {
      out.records.push({ ...record, gender: chosen })
      out.sheetRows.push(row)
    } else if (chosen === 'skip') {
      out.genderSkipped.push(row)
    } else {
      out.unresolved += 1
    }
  })
  return out
}

// The sheet rows of the records that hold neither a phone nor a WeChat id the core's duplicate check
// compares: a cell left empty, a phone that is no number ("无", "-", "未留") and a WeChat cell that
// holds no id ("无", "暂无", "N/A", "同手机") count as none. No check can tell such a client is
// already stored, so a second import of the sheet stores them again.
const holdsPhone = (phone) => typeof phone === 'string' && phone.trim() !== '' && !isNoPhoneNumber(phone.trim())
const holdsWechat = (wechat) => typeof wechat === 'string' && !isPlaceholderId(wechat)
export const rowsWithoutContact = (records, sheetRows) =>
  records.flatMap((r, i) => (holdsPhone(r.phone) || holdsWechat(r.wechat) ? [] : [sheetRows[i]]))

// How many records one bulk call writes at most (the core takes up to 20,000 rows a call): a
// larger workbook is written in several calls, each its own transaction, so that a count of rows
// done can be shown and a failed call leaves the calls before it stored.
export const IMPORT_CHUNK_ROWS = 5000

// The notices of the preview (`stage` 'preview') or of the summary ('done') about rows the import
// leaves out or cannot tell apart, one {kind, text} each: `skippedRows` (no name, phone or
// self-introduction), `genderSkipped` (left out by the user's choice), `noContact` (stored, with
// neither phone nor WeChat, so that no check recognises them when the sheet is imported again).
export function importRowNotices({ skippedRows = [], genderSkipped = [], noContact = [] }, stage = 'preview') {
  const rows = (list) => rowListText(list.map((row) => ({ row })))
  const out = []
  if (skippedRows.length) out.push({ kind: 'skipped', text: `${rows(skippedRows)}（${skippedRows.length} 行）没有姓名、手机号或自我介绍，${stage === 'done' ? '未导入' : '不会导入'}` })
  if (genderSkipped.length) out.push({ kind: 'gender-skipped', text: `${rows(genderSkipped)}（${genderSkipped.length} 行）性别无法识别，按您的选择未导入` })
  if (noContact.length) {
    const what = `${rows(noContact)}（${noContact.length} 条）既没有手机号也没有微信，无法查重`
    out.push({
      kind: 'no-contact',
      text: stage === 'done' ? `${what}：已作为新档案保存；同一表格再导入一次，这些客户会再保存一份` : `${what}：会作为新档案保存，即使客户大厅里已有同一个人`,
    })
  }
  return out
}

// The summary's line about the pictures of the sheet ({count, rows, inCells}), which the import
// does not carry; '' when there are none.
export function picturesNotice(pictures) {
  const where = pictures?.rows?.length ? `（${rowListText(pictures.rows.map((row) => ({ row })))}）` : ''
  if (pictures?.count) return `表格中的 ${pictures.count} 张图片${where}未导入：导入只读取文字，照片请在客户档案中另行上传`
  if (pictures?.inCells) return '表格的单元格中有图片，图片未导入：导入只读取文字，照片请在客户档案中另行上传'
  return ''
}

// The result line of an import: `inserted` records written, `duplicates` passed over by the core as
// already held (the same phone or WeChat), `refused` rows the core would not store. An import that
// wrote nothing says so, and why, alone.
export function importResultText(inserted, duplicates, refused = 0) {
  const refusedText = refused > 0 ? `${refused} 行未能导入` : ''
  if (inserted === 0) {
    if (!refused) return `未导入任何档案：${duplicates} 条记录的手机号或微信均已存在，视为重复档案`
    return `未导入任何档案：${[refusedText, duplicates > 0 ? `${duplicates} 条重复档案已跳过` : ''].filter(Boolean).join('，')}`
  }
  const parts = [`成功导入 ${inserted} 条历史档案`]
  if (duplicates > 0) parts.push(`${duplicates} 条重复档案已跳过`)
  if (refusedText) parts.push(refusedText)
  return parts.join('，')
}

// The rows a summary names, one line each: "第 3211 行：姓名过长（最多 100 个字符）".
export const refusedRowLines = (refused) => (refused || []).map((r) => `第 ${r.row} 行：${r.message}`)

// A date's "YYYY-MM-DD"; nothing for a number the full model made a date past any day (a phone
// number in a column formatted as dates), whose figure it no longer holds.
const dateText = (d) => (Number.isNaN(d.getTime()) ? '' : d.toISOString().slice(0, 10))

function cellText(cell) {
  const v = cell.value
  if (v === null || v === undefined) return ''
  if (v instanceof Date) return dateText(v)
  if (typeof v === 'object') {
    if (Array.isArray(v.richText)) return v.richText.map((r) => r.text).join('')
    if (v.text !== undefined) return String(v.text)
    if (v.result !== undefined) {
      if (v.result instanceof Date) return dateText(v.result)
      // A formula's error ({error: '#DIV/0!'}) shows nothing, as an error cell does.
      return v.result !== null && typeof v.result === 'object' ? '' : String(v.result)
    }
    return ''
  }
  return String(v)
}

export const XLS_REFUSED = '暂不支持旧版 .xls 文件，请在 Excel 中另存为 .xlsx 或 .csv 后再导入'
export const ODS_REFUSED = '暂不支持 OpenDocument 表格（.ods），请在 WPS 或 LibreOffice 中另存为 .xlsx 或 .csv 后再导入'
export const XLSX_UNREADABLE = '无法读取这个 Excel 工作簿（.xlsx）：文件已损坏、不完整或不是 Excel 文件，请在 Excel 或 WPS 中打开后另存为 .xlsx 再导入'
export const MARKUP_REFUSED = '这是网页（HTML）或 XML 格式的表格，不是 Excel 工作簿：请在 Excel 或 WPS 中打开后另存为 .xlsx 或 .csv 再导入'
export const TEXT_UNREADABLE = '无法读取这个文件：它不是 Excel 工作簿（.xlsx），也不是 UTF-8、GB18030 或 UTF-16 编码的 CSV 或文本表格'
export const EMPTY_FILE = '文件是空的，请检查文件内容'
export const NO_WORKSHEET = 'Excel 文件中没有工作表'

const ZIP_MAGIC = [0x50, 0x4b, 0x03, 0x04]
// The compound-file header of the binary Office formats (.xls, .doc).
const OLE_MAGIC = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]
const startsWith = (bytes, magic) => magic.every((b, i) => bytes[i] === b)

// An OpenDocument file is a zip archive whose first entry is named "mimetype" and holds its type,
// stored uncompressed, so the type stands at a fixed place near the start (even under another name).
function isOpenDocument(buffer) {
  const head = new TextDecoder('latin1').decode(new Uint8Array(buffer, 0, Math.min(buffer.byteLength, 120)))
  return head.startsWith('PK\x03\x04') && head.slice(30, 38) === 'mimetype' && head.includes('application/vnd.oasis.opendocument')
}

// Whether decoded bytes read as text: no NUL, and hardly a control character or a byte sequence
// the encoding could not read (a picture or a PDF decodes to plenty of both).
function isText(text) {
  if (!text || text.includes('\u0000')) return false
  const odd = text.match(/[\u0001-\u0008\u000e-\u001f\ufffd]/g)
  return !odd || odd.length * 100 <= text.length
}

// A spreadsheet file opened for reading, told by its contents rather than its name (a renamed file
// or an old system's tab-separated "xls" is read for what it is):
//   {sheets: [{name, hidden}], sheet, separator, read(sheetName) → {headers, rows}}
// `sheet` is the name of the sheet read first; a text table has no sheets, `sheet` '' and the
// `separator` its fields were told apart by. Throws with the user's message, naming the format,
// when the file cannot be read.
export async function openSpreadsheet(name, buffer) {
  const lower = String(name || '').toLowerCase()
  const bytes = new Uint8Array(buffer)
  if (startsWith(bytes, OLE_MAGIC)) throw new Error(XLS_REFUSED)
  if (startsWith(bytes, ZIP_MAGIC)) {
    if (isOpenDocument(buffer)) throw new Error(ODS_REFUSED)
    return openWorkbook(buffer)
  }
  const text = bytes.length ? decodeTextBytes(bytes) : ''
  if (!isText(text)) {
    if (lower.endsWith('.xls')) throw new Error(XLS_REFUSED)
    if (lower.endsWith('.ods')) throw new Error(ODS_REFUSED)
    if (lower.endsWith('.xlsx')) throw new Error(XLSX_UNREADABLE)
    throw new Error(bytes.length ? TEXT_UNREADABLE : EMPTY_FILE)
  }
  if (/^\s*</.test(text)) throw new Error(MARKUP_REFUSED)
  return openText(text)
}

// {headers, rows} of the sheet read first (and `sheet`, its name, for a workbook).
export async function readSpreadsheet(name, buffer) {
  const book = await openSpreadsheet(name, buffer)
  return { ...book.read(book.sheet), ...(book.sheet ? { sheet: book.sheet } : {}) }
}

export const SEPARATOR_NAMES = { ',': '逗号', ';': '分号', '\t': '制表符', '|': '竖线' }

// The records of CSV text: fields split at `separator`, quoted fields may hold separators, line
// breaks and doubled quotes.
export function parseCsv(text, separator = ',') {
  const records = []
  let record = []
  let field = ''
  let quoted = false
  for (let i = 0; i < text.length; i++) {
    const c = text[i]
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"'
        i++
      } else if (c === '"') {
        quoted = false
      } else {
        field += c
      }
    } else if (c === '"' && field === '') {
      quoted = true
    } else if (c === separator) {
      record.push(field)
      field = ''
    } else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++
      record.push(field)
      records.push(record)
      record = []
      field = ''
    } else {
      field += c
    }
  }
  if (field !== '' || record.length) {
    record.push(field)
    records.push(record)
  }
  return records
}

// How many rows from the top are searched for the header row when row 1 is no header (a title, a
// date line or an empty row above it).
export const HEADER_SEARCH_ROWS = 10

export const NO_NAME_COLUMN = '没有找到姓名列：AI 映射服务不可用，本地关键词也没有认出姓名列（如“姓名”“Name”）。为免导入一批没有姓名的档案，请把姓名列的表头改为“姓名”后重新上传，或稍后在 AI 服务可用时再导入'
export const NO_HEADER_FOUND = `没有找到表头：前 ${HEADER_SEARCH_ROWS} 行中没有可识别的列名（如“姓名”“性别”“手机”），请检查 Excel 文件内容`

const rowTexts = (record) => (record || []).map((cell) => String(cell ?? '').trim())
const knownFieldCount = (record) => Object.keys(localHeaderMapping(rowTexts(record).filter(Boolean))).length

// The index of the header row: of the first rows, the one whose cells name the most known fields,
// the earlier one on a tie, else row 1 (the AI mapping may still know its headers). A group row
// above the header (基本信息 | 联系方式 | …, merged across the columns of each group) names a field
// or two by chance; the header below it names more.
function headerRowIndex(records) {
  const limit = Math.min(records.length, HEADER_SEARCH_ROWS)
  let best = 0
  let bestKnown = 0
  for (let i = 0; i < limit; i++) {
    const known = knownFieldCount(records[i])
    if (known > bestKnown) [best, bestKnown] = [i, known]
  }
  return best
}

// {headers, rows, rowNumbers} from the records of a sheet (arrays of cell texts, record i being
// the sheet's row i + 1), by the rules of the import: each non-empty cell of the header row heads
// its column, every non-empty row below it is a row; `rowNumbers[i]` is the sheet's row of
// `rows[i]`, as the user sees it numbered.
function tableOf(records) {
  const at = headerRowIndex(records)
  const columns = []
  rowTexts(records[at]).forEach((text, col) => {
    if (text) columns.push({ col, header: text })
  })
  if (!columns.length) throw new Error('文件中没有表头，请检查 Excel 文件内容')
  const rows = []
  const rowNumbers = []
  for (let i = at + 1; i < records.length; i++) {
    const record = records[i]
    const out = {}
    for (const { col, header } of columns) out[header] = record?.[col] === undefined ? '' : String(record[col])
    if (Object.values(out).some((v) => v.trim() !== '')) {
      rows.push(out)
      rowNumbers.push(i + 1)
    }
  }
  if (!rows.length) throw new Error('文件中没有数据行，请检查 Excel 文件内容')
  return { headers: columns.map((c) => c.header), rows, rowNumbers }
}

// The separators a text table is told apart by: Excel saves CSV with commas, or with semicolons
// where the comma is the decimal mark, and its "Unicode 文本" and "文本文件" with tabs. On a tie the
// earlier one wins: a tab-separated file leaves commas and semicolons in its fields unquoted.
const SEPARATORS = ['\t', ';', ',']
const SEPARATOR_SAMPLE_LINES = 50

const firstLines = (text, count) => {
  let at = -1
  for (let n = 0; n < count; n++) {
    at = text.indexOf('\n', at + 1)
    if (at < 0) return text
  }
  return text.slice(0, at)
}

// Whether score `a` is higher than `b`, comparing them item by item.
function beats(a, b) {
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return a[i] > b[i]
  return false
}

// {separator, body} of a text table. A first line "sep=;" (Excel's own way of naming it) decides
// and is dropped. Otherwise each separator splits the first lines, and the one wins whose header row
// names the most known fields, then whose rows keep the header's width (more than one column), then
// with the widest header; a comma when none splits the header.
export function textSeparator(text) {
  const hint = /^sep=([,;\t|])[ \t]*(\r\n|\n|\r|$)/i.exec(text)
  if (hint) return { separator: hint[1], body: text.slice(hint[0].length) }
  const sample = firstLines(text, SEPARATOR_SAMPLE_LINES)
  let best = null
  for (const separator of SEPARATORS) {
    const records = parseCsv(sample, separator)
    const header = records[headerRowIndex(records)] || []
    const width = header.length
    const steady = records.filter((r) => r.length > 1 && r.length === width).length
    const score = [knownFieldCount(header), steady, width]
    if (!best || beats(score, best.score)) best = { separator, score }
  }
  return { separator: best.score[2] > 1 ? best.separator : ',', body: text }
}

function openText(text) {
  const { separator, body } = textSeparator(text)
  return { sheets: [], sheet: '', separator, read: () => tableOf(parseCsv(body, separator)) }
}

// The text of one worksheet cell. A cell merged into one on its left (a title across the columns)
// is empty, so that the title is not read as one header per column; a cell merged into one above
// it keeps the value it shows.
function sheetCellText(cell) {
  if (cell.isMerged && cell.master !== cell && cell.master.row === cell.row) return ''
  return cellText(cell)
}

// A picture WPS places in a cell: the cell holds the formula =DISPIMG("ID_…", 1).
const isCellPicture = (cell) => typeof cell.value?.formula === 'string' && /DISPIMG\(/i.test(cell.value.formula)

// The cell texts of a row, the record's index being the column's less one; `pictureRows` (a Set)
// collects the row's number when a cell of it holds a picture.
function rowRecord(row, pictureRows) {
  const record = []
  row.eachCell({ includeEmpty: false }, (cell, col) => {
    if (pictureRows && isCellPicture(cell)) {
      pictureRows.add(row.number)
      return
    }
    record[col - 1] = sheetCellText(cell)
  })
  return record
}

// The records of a worksheet, row n at index n - 1 (an empty row as an empty record).
function sheetRecords(sheet, pictureRows) {
  const records = []
  sheet.eachRow({ includeEmpty: false }, (row, number) => {
    records[number - 1] = rowRecord(row, pictureRows)
  })
  return Array.from(records, (r) => r || [])
}

// How far from the end of an .xlsx file its directory of entries is looked for: the names of the
// entries stand in the clear there.
const DIRECTORY_TAIL_BYTES = 1 << 20

// Whether the workbook keeps pictures in cells the way Excel's "place in cell" does (rich values,
// which no cell text or drawing carries).
function hasRichValuePictures(buffer) {
  const from = Math.max(0, buffer.byteLength - DIRECTORY_TAIL_BYTES)
  return new TextDecoder('latin1').decode(new Uint8Array(buffer, from)).includes('xl/richData/')
}

// {count, rows, inCells} of the pictures of a worksheet that an import does not carry: those drawn
// over its cells (`drawn`, {count, rows}: anchored to them, as LibreOffice, openpyxl and Excel's
// "over cells" keep a photo column) and those placed in cells, by WPS or by Excel's "place in cell"
// (`pictureRows`, one for each row that holds any). `rows` are the sheet rows they stand in,
// ascending; `inCells` says that the workbook holds pictures Excel placed in cells that were not
// counted (the full model, which reads no cell's value metadata, found none).
function sheetPictures(drawn, pictureRows, richValues) {
  const rows = new Set([...pictureRows, ...drawn.rows])
  const count = pictureRows.size + drawn.count
  return { count, rows: [...rows].sort((a, b) => a - b), inCells: richValues && count === 0 }
}

// {count, rows} of the pictures ExcelJS read from a worksheet's drawing.
function drawnImages(sheet) {
  const out = { count: 0, rows: [] }
  for (const image of sheet.getImages?.() ?? []) {
    out.count += 1
    const top = image.range?.tl
    const row = top?.nativeRow ?? (top?.row !== undefined ? Math.floor(top.row) : undefined)
    if (row !== undefined) out.rows.push(row + 1)
  }
  return out
}

// How many known fields the header of a sheet's records names (its header row found among the
// first rows as for reading it), or 0 when no row below that header holds anything.
function knownFieldsWithRows(records) {
  let filled = 0
  let best = { known: 0, filledUpTo: 0 }
  for (let n = 0; n < Math.min(records.length, HEADER_SEARCH_ROWS); n++) {
    if (!records[n].length) continue
    filled++
    const known = knownFieldCount(records[n])
    if (known > best.known) best = { known, filledUpTo: filled }
  }
  return records.filter((r) => r.length).length > best.filledUpTo ? best.known : 0
}

// The sheet read first: of the visible sheets (all of them when every one is hidden), the one whose
// header names the most known fields and that holds rows below it, the earlier one on a tie (a
// workbook often begins with a sheet of the values of its dropdowns, titled 性别, 学历..., or with
// a sheet of notes); else the first that holds anything, else the first.
function sheetReadFirst(sheets) {
  const visible = sheets.filter((s) => !s.hidden)
  const candidates = visible.length ? visible : sheets
  let best = null
  let bestKnown = 0
  for (const sheet of candidates) {
    const known = knownFieldsWithRows(sheet.records)
    if (known > bestKnown) [best, bestKnown] = [sheet, known]
  }
  return best || candidates.find((s) => s.records.some((r) => r.length)) || candidates[0]
}

// The codes of the built-in number formats that Excel writes no code for because they belong to
// the user's locale: in a Chinese Excel ids 27–36 and 50–58 (31 "yyyy年m月d日", 57 "yyyy年m月", 28
// "m月d日", 32 "h时mm分"...), all of them dates or times. ExcelJS knows only the codes of the
// locale-free ids (14, 22...), so without these a date in a Chinese format is read as its serial
// number (27395 for 1975-01-01).
const LOCALE_BUILT_IN_FORMATS = {
  27: 'yyyy"年"m"月"', 28: 'm"月"d"日"', 29: 'm"月"d"日"', 30: 'm-d-yy', 31: 'yyyy"年"m"月"d"日"',
  32: 'h"时"mm"分"', 33: 'h"时"mm"分"ss"秒"', 34: '上午/下午h"时"mm"分"', 35: '上午/下午h"时"mm"分"ss"秒"',
  36: 'yyyy"年"m"月"', 50: 'yyyy"年"m"月"', 51: 'm"月"d"日"', 52: 'yyyy"年"m"月"', 53: 'm"月"d"日"',
  54: 'm"月"d"日"', 55: '上午/下午h"时"mm"分"', 56: '上午/下午h"时"mm"分"ss"秒"', 57: 'yyyy"年"m"月"',
  58: 'm"月"d"日"',
}

// Has the workbook's reader know the codes above for the ids the file leaves undefined, before it
// reads the cells (the styles are parsed by then), so that their numbers become dates as those of
// every other date format do. A code the file defines for such an id is kept.
function knowLocaleDateFormats(workbook) {
  const xlsx = workbook.xlsx
  const reconcile = xlsx.reconcile
  if (typeof reconcile !== 'function') return
  xlsx.reconcile = function reconcileWithLocaleFormats(model, options) {
    const codes = model?.styles?.index?.numFmt
    if (codes) for (const [id, code] of Object.entries(LOCALE_BUILT_IN_FORMATS)) codes[id] ??= code
    return reconcile.call(this, model, options)
  }
}

// Whether a zip archive holds the workbook entry of an .xlsx file (entry names stand in the clear).
const hasWorkbookEntry = (buffer) => new TextDecoder('latin1').decode(new Uint8Array(buffer)).includes('xl/workbook.xml')

const isHidden = (sheet) => sheet.state === 'hidden' || sheet.state === 'veryHidden'

// The worksheets of .xlsx bytes through ExcelJS's full model ([{name, hidden, records, pictureRows,
// drawn}], as `readXlsxSheets` gives them). Throws with the user's message.
export async function fullModelSheets(buffer) {
  const { default: ExcelJS } = await import('exceljs')
  const workbook = new ExcelJS.Workbook()
  knowLocaleDateFormats(workbook)
  try {
    await workbook.xlsx.load(buffer)
  } catch (e) {
    console.warn('[excelImport] 工作簿读取失败:', e)
    throw new Error(XLSX_UNREADABLE)
  }
  const worksheets = workbook.worksheets
  // Another Office document (a .docx, a .pptx) is a zip archive as well, and reads as a workbook
  // without sheets; only a file with a workbook entry is an Excel file without worksheets.
  if (!worksheets.length) throw new Error(hasWorkbookEntry(buffer) ? NO_WORKSHEET : XLSX_UNREADABLE)
  return worksheets.map((s) => {
    const pictureRows = new Set()
    return { name: s.name, hidden: isHidden(s), records: sheetRecords(s, pictureRows), pictureRows, drawn: drawnImages(s) }
  })
}

// The worksheets of .xlsx bytes: read straight from their XML (`readXlsxSheets`, a small part of
// the time), or through the full model when that reader does not know the file.
async function workbookSheets(buffer) {
  try {
    const sheets = await readXlsxSheets(buffer, LOCALE_BUILT_IN_FORMATS)
    return sheets.map((s) => ({ ...s, records: Array.from(s.records, (r) => r || []) }))
  } catch (e) {
    console.warn('[excelImport] 直接读取工作表失败，改用完整模型:', e)
    return fullModelSheets(buffer)
  }
}

// A workbook of .xlsx bytes opened for reading (see `openSpreadsheet`).
async function openWorkbook(buffer) {
  const sheets = await workbookSheets(buffer)
  const richValues = hasRichValuePictures(buffer)
  return {
    sheets: sheets.map((s) => ({ name: s.name, hidden: s.hidden })),
    sheet: sheetReadFirst(sheets).name,
    separator: '',
    read(name) {
      const found = sheets.find((s) => s.name === name)
      if (!found) throw new Error(NO_WORKSHEET)
      return { ...tableOf(found.records), pictures: sheetPictures(found.drawn, found.pictureRows, richValues) }
    },
  }
}

// {headers, rows, sheet} of the sheet of .xlsx bytes read first. Throws with the user's message.
export async function readWorkbook(buffer) {
  const book = await openWorkbook(buffer)
  return { ...book.read(book.sheet), sheet: book.sheet }
}
