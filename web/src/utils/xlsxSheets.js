// The worksheets of .xlsx bytes as rows of cell texts, read straight from the workbook's XML: a
// client list of 20,000 rows is read in a fraction of the time a full workbook model takes (every
// cell an object with its style, then reconciled), which the import does not need. The texts are
// those the import takes from a full model (excelImport.js, `cellText`): shared and inline strings
// with their rich-text runs joined, numbers as written by JavaScript, a number whose format is a
// date as its "YYYY-MM-DD" (UTC), a formula by its cached result, true/false, an error as nothing;
// a cell merged into one on its left is empty, one merged into one above shows that cell's text.
// Anything the reader does not know (no sheet data, a part it cannot find) throws, and the import
// reads the file through ExcelJS instead.

// The codes of the built-in number formats, by id, as the full model knows them; ids 27–36 and
// 50–58 belong to the user's locale (excelImport.js adds the Chinese ones).
const BUILT_IN_FORMATS = {
  14: 'mm-dd-yy', 15: 'd-mmm-yy', 16: 'd-mmm', 17: 'mmm-yy', 18: 'h:mm AM/PM', 19: 'h:mm:ss AM/PM', 20: 'h:mm',
  21: 'h:mm:ss', 22: 'm/d/yy "h":mm', 45: 'mm:ss', 46: '[h]:mm:ss', 47: 'mmss.0',
}

// Whether a number format shows a date or a time: a date letter outside quotes and brackets.
export function isDateFormat(code) {
  if (!code) return false
  return /[ymdhMsb]+/.test(code.replace(/\[[^\]]*]/g, '').replace(/"[^"]*"/g, ''))
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }
const unescapeXml = (text) =>
  text.includes('&')
    ? text.replace(/&(#x[0-9a-fA-F]+|#\d+|\w+);/g, (whole, name) => {
        if (name[0] === '#') return String.fromCodePoint(name[1] === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10))
        return ENTITIES[name] ?? whole
      })
    : text

// An attribute of a tag, its value in double or single quotes (XML allows either, and blanks
// around the "=").
const ATTRIBUTES = new Map()
const attribute = (tag, name) => {
  if (tag === undefined) return undefined
  let re = ATTRIBUTES.get(name)
  if (!re) ATTRIBUTES.set(name, (re = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`)))
  const m = re.exec(tag)
  return m ? unescapeXml(m[1] ?? m[2]) : undefined
}

// The text of one <t> run: its entities, then the characters XML cannot hold as Excel writes them,
// "_x000D_" for a carriage return (and "_x005F_" for an underscore that would read as such), as
// the full model reads them.
const EXCEL_ESCAPE = /_x([0-9A-F]{4})_/g
const runText = (raw) => {
  const text = unescapeXml(raw)
  return text.includes('_x') ? text.replace(EXCEL_ESCAPE, (whole, hex) => String.fromCharCode(parseInt(hex, 16))) : text
}

// The text of a string item (<si> or <is>): its <t> runs joined, phonetic runs left out.
const TEXT_RUN = /<t(?:\s[^>]*)?>([^<]*)<\/t>|<t(?:\s[^>]*)?\/>/g
const PLAIN_ITEM = /^<t(?:\s[^>]*)?>([^<]*)<\/t>$/
const stringItemText = (xml) => {
  // Most items are one plain run: read without the general pass over the runs.
  if (!xml.includes('<r')) {
    const plain = PLAIN_ITEM.exec(xml)
    if (plain) return runText(plain[1])
  }
  let out = ''
  for (const m of xml.replace(/<rPh\b[\s\S]*?<\/rPh>/g, '').matchAll(TEXT_RUN)) out += m[1] === undefined ? '' : runText(m[1])
  return out
}

const columnOf = (letters) => {
  let n = 0
  for (const c of letters) n = n * 26 + (c.charCodeAt(0) - 64)
  return n
}
const cellAddress = (ref) => {
  const m = /^\$?([A-Z]+)\$?(\d+)$/.exec(ref)
  if (!m) throw new Error(`unknown cell address ${ref}`)
  return { col: columnOf(m[1]), row: Number(m[2]) }
}

// The entries of a zip archive by name ({method, at, size}: how the entry's data is stored, where
// it begins and how many bytes it has), from the archive's central directory. An archive this does
// not read (split, ZIP64, no directory) throws.
function zipEntries(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  let end = -1
  for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 22 - 65535); i--) {
    if (view.getUint32(i, true) === 0x06054b50) {
      end = i
      break
    }
  }
  if (end < 0) throw new Error('no zip directory')
  const count = view.getUint16(end + 10, true)
  let at = view.getUint32(end + 16, true)
  if (count === 0xffff || at === 0xffffffff) throw new Error('zip64 archive')
  const names = new TextDecoder()
  const entries = new Map()
  for (let n = 0; n < count; n++) {
    if (view.getUint32(at, true) !== 0x02014b50) throw new Error('bad zip directory entry')
    const method = view.getUint16(at + 10, true)
    const size = view.getUint32(at + 20, true)
    const nameLength = view.getUint16(at + 28, true)
    const extraLength = view.getUint16(at + 30, true)
    const commentLength = view.getUint16(at + 32, true)
    const local = view.getUint32(at + 42, true)
    const name = names.decode(bytes.subarray(at + 46, at + 46 + nameLength))
    if (view.getUint32(local, true) !== 0x04034b50) throw new Error('bad zip entry')
    const dataAt = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true)
    entries.set(name, { method, at: dataAt, size })
    at += 46 + nameLength + extraLength + commentLength
  }
  return entries
}

// The zip archive of .xlsx bytes with the text of its entries ({file(name) → {async()} | null}, as
// the parts are asked for below): stored entries as they are, deflated ones through the platform's
// own inflater.
function xlsxArchive(buffer) {
  const bytes = new Uint8Array(buffer)
  const entries = zipEntries(bytes)
  const text = async ({ method, at, size }) => {
    const data = bytes.subarray(at, at + size)
    if (method === 0) return new TextDecoder().decode(data)
    if (method !== 8) throw new Error(`zip method ${method}`)
    const inflated = new Blob([data]).stream().pipeThrough(new DecompressionStream('deflate-raw'))
    return new Response(inflated).text()
  }
  return { file: (name) => (entries.has(name) ? { async: () => text(entries.get(name)) } : null) }
}

// The texts of the shared strings part, by index: each <si>…</si> item, an empty <si/> as ''.
// The items are found by position (a client list shares tens of thousands of them).
function sharedStrings(xml) {
  const out = []
  for (let at = xml.indexOf('<si'); at !== -1; at = xml.indexOf('<si', at + 3)) {
    // The item's tag up to its ">", blanks or attributes within it.
    const next = xml.charCodeAt(at + 3)
    if (next !== 62 && next !== 47 && !isBlankCode(next)) continue
    const tagEnd = xml.indexOf('>', at + 3)
    if (tagEnd === -1) break
    if (xml.charCodeAt(tagEnd - 1) === 47) {
      out.push('')
      continue
    }
    const end = xml.indexOf('</si>', tagEnd + 1)
    if (end === -1) continue
    out.push(stringItemText(xml.slice(tagEnd + 1, end)))
    at = end + 2
  }
  return out
}

// Shared string `index` of a cell. One the part does not hold means the part was not read as its
// writer meant (items in a form the reader does not know): the full model reads the file instead.
function sharedString(strings, index) {
  if (!Number.isInteger(index) || index < 0 || index >= strings.length) throw new Error(`no shared string ${index}`)
  return strings[index]
}

// A part of the package by its path, resolved from the folder of the part that names it.
function partPath(from, target) {
  if (target.startsWith('/')) return target.slice(1)
  const parts = from.split('/').slice(0, -1)
  for (const piece of target.split('/')) {
    if (piece === '..') parts.pop()
    else if (piece !== '.') parts.push(piece)
  }
  return parts.join('/')
}

// {id: target path} of a part's relationships (those of a type ending in `type` when given).
async function relationships(zip, part, type) {
  const relsPath = partPath(part, `_rels/${part.split('/').pop()}.rels`)
  const xml = await zip.file(relsPath)?.async('string')
  const out = {}
  if (!xml) return out
  for (const [tag] of xml.matchAll(/<Relationship\b[^>]*>/g)) {
    if (type && !String(attribute(tag, 'Type') || '').endsWith(type)) continue
    out[attribute(tag, 'Id')] = partPath(part, attribute(tag, 'Target'))
  }
  return out
}

// Whether a character code is a word character (as \w) or XML's blank.
const isWordCode = (c) => (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95
const isBlankCode = (c) => c === 32 || c === 9 || c === 10 || c === 13

// Whether `text` holds `word` at `at` (as startsWith, compared code by code).
function textAt(text, at, word) {
  for (let i = 0; i < word.length; i++) if (text.charCodeAt(at + i) !== word.charCodeAt(i)) return false
  return true
}

// A whole number written as ASCII digits alone in `text` between `from` and `to` (at most 15 of
// them, which a number holds exactly), else -1: a cell's style, a shared string's index.
function digitsAt(text, from, to) {
  if (from >= to || to - from > 15) return -1
  let n = 0
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i)
    if (c < 48 || c > 57) return -1
    n = n * 10 + (c - 48)
  }
  return n
}

// The column of a cell address in `text` between `from` and `to` ("AB12" → 28).
function columnAt(text, from, to) {
  let n = 0
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i)
    if (c >= 65 && c <= 90) n = n * 26 + (c - 64)
    else if (c !== 36) break
  }
  if (!n) throw new Error(`unknown cell address ${text.slice(from, to)}`)
  return n
}

// The attributes of a cell the reader uses: its column (0 when it has no address), its type, its
// style and its value metadata (a picture Excel places in the cell: "place in cell"), from the
// cell's tag, `text` between `from` and `to`. They are read by position, each name="value" (or
// name='value', blanks allowed around the "=") after a blank, into the one object given (the last
// of a repeated name counting): a regular expression and a few strings per cell were much of a
// sheet's reading.
function readCellAttributes(text, from, to, into) {
  into.column = 0
  into.type = undefined
  into.style = 0
  into.richValue = false
  for (let eq = from; eq < to - 1; eq++) {
    if (text.charCodeAt(eq) !== 61) continue
    let open = eq + 1
    while (open < to && isBlankCode(text.charCodeAt(open))) open++
    const quote = text.charCodeAt(open)
    if (quote !== 34 && quote !== 39) continue
    const value = open + 1
    let end = value
    while (end < to && text.charCodeAt(end) !== quote) end++
    if (end >= to) break
    let nameEnd = eq
    while (nameEnd > from && isBlankCode(text.charCodeAt(nameEnd - 1))) nameEnd--
    let start = nameEnd
    while (start > from && !isBlankCode(text.charCodeAt(start - 1))) start--
    if (start > from) {
      const length = nameEnd - start
      const first = text.charCodeAt(start)
      if (length === 1 && first === 114) into.column = end > value ? columnAt(text, value, end) : 0
      else if (length === 1 && first === 116) into.type = text.slice(value, end)
      else if (length === 1 && first === 115) {
        const style = digitsAt(text, value, end)
        into.style = style >= 0 ? style : Number(text.slice(value, end))
      } else if (length === 2 && first === 118 && text.charCodeAt(start + 1) === 109) into.richValue = true
    }
    eq = end
  }
  return into
}

// A number past the last day Excel counts (9999-12-31), such as a phone number in a column formatted
// as dates, is no date: Excel shows it as "####", and the import takes the number as it stands.
const LAST_DATE_SERIAL = 2958465
const excelDateText = (serial, date1904) =>
  serial < 0 || serial > LAST_DATE_SERIAL ? String(serial) : new Date(Math.round((serial - 25569 + (date1904 ? 1462 : 0)) * 86400000)).toISOString().slice(0, 10)

// The rows of a worksheet's XML: `records[n - 1]` the texts of row n by column (index col - 1), set
// only where the row has a cell; `pictureRows` the rows of the cells that hold a picture: WPS's
// formula, or, in a workbook with rich values (`richValues`), Excel's value metadata.
function sheetRows(xml, { strings, dateStyles, date1904, richValues }) {
  const data = /<sheetData\s*\/>|<sheetData>([\s\S]*)<\/sheetData>/.exec(xml)
  if (!data) throw new Error('no sheet data')
  const records = []
  const pictureRows = new Set()
  const attributes = {}
  // The rows' cells are read where they stand in the part's text (from `dataAt` on), without a
  // string of each row's own.
  const dataAt = data.index + '<sheetData>'.length
  let rowNumber = 0
  for (const row of (data[1] || '').matchAll(/<row\b([^>]*?)(?:\/>|>([\s\S]*?)<\/row>)/g)) {
    const [, rowTag, body] = row
    const r = attribute(rowTag, 'r')
    rowNumber = r ? Number(r) : rowNumber + 1
    if (!body) continue
    const from = dataAt + row.index + '<row'.length + rowTag.length + 1
    const to = from + body.length
    const record = []
    let col = 0
    // The cells are found by position rather than by one regular expression over the row: a sheet
    // of 20,000 rows holds hundreds of thousands of them. A cell is "<c" and a non-word character,
    // its tag up to the first ">", then either self-closed ("/>") or its content up to "</c>".
    for (let at = xml.indexOf('<c', from); at !== -1 && at < to; at = xml.indexOf('<c', at + 2)) {
      if (isWordCode(xml.charCodeAt(at + 2))) continue
      const tagStart = at + 2
      let tagEnd = tagStart
      while (tagEnd < to && xml.charCodeAt(tagEnd) !== 62) tagEnd++
      if (tagEnd === to) break
      const selfClosed = xml.charCodeAt(tagEnd - 1) === 47
      // The content of a cell: most are "<v>…</v>" alone, whose value is taken where it stands
      // (`plainFrom` to `plainTo`); any other is looked into below.
      let inner
      let plainFrom = -1
      let plainTo = -1
      if (!selfClosed) {
        // "<v>", then the value up to the first "<", which is that of "</v></c>".
        let valueEnd = -1
        if (textAt(xml, tagEnd + 1, '<v>')) {
          valueEnd = tagEnd + 4
          while (valueEnd < to && xml.charCodeAt(valueEnd) !== 60) valueEnd++
        }
        if (valueEnd !== -1 && textAt(xml, valueEnd, '</v></c>')) {
          plainFrom = tagEnd + 4
          plainTo = valueEnd
          at = valueEnd + 6
        } else {
          const close = xml.indexOf('</c>', tagEnd + 1)
          if (close === -1 || close >= to) continue
          inner = xml.slice(tagEnd + 1, close)
          at = close + 2
        }
      }
      const { column, type, style, richValue } = readCellAttributes(xml, tagStart, selfClosed ? tagEnd - 1 : tagEnd, attributes)
      col = column || col + 1
      if (richValue && richValues) {
        pictureRows.add(rowNumber)
        continue
      }
      let raw
      let formula = null
      let hasFormula = false
      if (plainFrom >= 0) {
        // A shared string by its index, without the index's text.
        const index = type === 's' ? digitsAt(xml, plainFrom, plainTo) : -1
        if (index >= 0) {
          record[col - 1] = sharedString(strings, index)
          continue
        }
        raw = unescapeXml(xml.slice(plainFrom, plainTo))
      } else {
        if (inner === undefined) continue
        hasFormula = inner.includes('<f')
        formula = hasFormula ? /<f\b[^>]*>([^<]*)<\/f>/.exec(inner) : null
        if (formula && /DISPIMG\(/i.test(formula[1])) {
          pictureRows.add(rowNumber)
          continue
        }
        const value = /<v>([^<]*)<\/v>/.exec(inner)?.[1]
        raw = value === undefined ? undefined : unescapeXml(value)
      }
      let text
      if (type === 's') text = raw === undefined ? '' : sharedString(strings, Number(raw))
      else if (type === 'inlineStr') text = stringItemText(/<is>([\s\S]*?)<\/is>/.exec(inner ?? '')?.[1] ?? '')
      else if (type === 'str') text = raw ?? ''
      else if (type === 'b') text = raw === undefined ? '' : String(raw === '1' || raw === 'true') // xsd:boolean
      else if (type === 'e') text = ''
      else if (type === 'd') text = raw ? new Date(raw).toISOString().slice(0, 10) : ''
      else if (raw === undefined) {
        // A cell with a style alone holds no value; a formula without its result shows nothing.
        if (!formula && !(hasFormula && /<f\b/.test(inner))) continue
        text = ''
      } else {
        const n = Number(raw)
        text = style && dateStyles.has(style) && Number.isFinite(n) ? excelDateText(n, date1904) : String(n)
      }
      record[col - 1] = text
    }
    records[rowNumber - 1] = record
  }
  return { records, pictureRows }
}

// Merged ranges: a cell merged into one on its left is empty; one merged into one above shows it.
function applyMerges(xml, records) {
  for (const [tag] of xml.matchAll(/<mergeCell\b[^>]*>/g)) {
    const ref = attribute(tag, 'ref')
    if (!ref) continue
    const [from, to = from] = ref.split(':').map(cellAddress)
    const master = records[from.row - 1]?.[from.col - 1] ?? ''
    for (let row = from.row; row <= to.row; row++) {
      for (let col = from.col; col <= to.col; col++) {
        if (row === from.row && col === from.col) continue
        const record = (records[row - 1] ||= [])
        record[col - 1] = row === from.row ? '' : master
      }
    }
  }
}

// {count, rows} of the pictures drawn over a worksheet's cells.
async function drawnPictures(zip, sheetPath, xml) {
  const out = { count: 0, rows: [] }
  const drawing = attribute(/<drawing\b[^>]*>/.exec(xml)?.[0], 'r:id')
  if (!drawing) return out
  const target = (await relationships(zip, sheetPath))[drawing]
  const drawingXml = target && (await zip.file(target)?.async('string'))
  if (!drawingXml) return out
  for (const [anchor] of drawingXml.matchAll(/<(?:\w+:)?(twoCellAnchor|oneCellAnchor|absoluteAnchor)\b[\s\S]*?<\/(?:\w+:)?\1>/g)) {
    if (!/<(?:\w+:)?pic\b/.test(anchor)) continue
    out.count += 1
    const row = /<(?:\w+:)?from>[\s\S]*?<(?:\w+:)?row>(\d+)<\/(?:\w+:)?row>/.exec(anchor)
    if (row) out.rows.push(Number(row[1]) + 1)
  }
  return out
}

// The text of a part in the markup this reader reads: elements of the spreadsheet namespace written
// with a prefix (<x:row>, as some generators of exports write every part) lose it.
const MAIN_NAMESPACE = /\sxmlns:(\w+)=["'](?:http:\/\/schemas\.openxmlformats\.org\/spreadsheetml\/2006|http:\/\/purl\.oclc\.org\/ooxml\/spreadsheetml)\/main["']/
function knownMarkup(xml) {
  if (!xml) return xml
  const prefix = MAIN_NAMESPACE.exec(xml.slice(0, 2000))?.[1]
  return prefix ? xml.replace(new RegExp(`<(/?)${prefix}:`, 'g'), '<$1') : xml
}

// [{name, hidden, records, pictureRows, drawn}] of the worksheets of .xlsx bytes, in the workbook's
// order; `localFormats` ({id: code}) are the number formats of the ids the file leaves undefined.
export async function readXlsxSheets(buffer, localFormats = {}) {
  const zip = xlsxArchive(buffer)
  const part = async (path) => knownMarkup(path && (await zip.file(path)?.async('string')))
  const workbookPath = 'xl/workbook.xml'
  const workbook = await part(workbookPath)
  if (!workbook) throw new Error('no workbook part')
  const date1904 = ['1', 'true'].includes(attribute(/<workbookPr\b[^>]*>/.exec(workbook)?.[0], 'date1904'))
  const targets = await relationships(zip, workbookPath)
  // The strings and the styles are found by the workbook's relationships, as any reader finds them;
  // most writers keep them at the usual paths, which serve when the workbook names none.
  const related = async (type, usual) => Object.values(await relationships(zip, workbookPath, type))[0] ?? usual

  const stringsXml = (await part(await related('/sharedStrings', 'xl/sharedStrings.xml'))) || ''
  const strings = sharedStrings(stringsXml)

  const stylesXml = (await part(await related('/styles', 'xl/styles.xml'))) || ''
  const codes = { ...BUILT_IN_FORMATS, ...localFormats }
  for (const [tag] of stylesXml.matchAll(/<numFmt\b[^>]*>/g)) codes[attribute(tag, 'numFmtId')] = attribute(tag, 'formatCode')
  const dateStyles = new Set()
  const cellXfs = /<cellXfs\b[^>]*>([\s\S]*?)<\/cellXfs>/.exec(stylesXml)?.[1] || ''
  ;[...cellXfs.matchAll(/<xf\b[^>]*>/g)].forEach(([tag], index) => {
    const id = Number(attribute(tag, 'numFmtId') || 0)
    if (id && isDateFormat(codes[id])) dateStyles.add(index)
  })

  const richValues = Boolean(zip.file('xl/richData/rdrichvalue.xml'))
  const sheets = []
  for (const [tag] of workbook.matchAll(/<sheet\b[^>]*>/g)) {
    const path = targets[attribute(tag, 'r:id')]
    const xml = await part(path)
    if (!xml) throw new Error(`no part for sheet ${attribute(tag, 'name')}`)
    const state = attribute(tag, 'state')
    const { records, pictureRows } = sheetRows(xml, { strings, dateStyles, date1904, richValues })
    applyMerges(xml, records)
    sheets.push({ name: attribute(tag, 'name'), hidden: state === 'hidden' || state === 'veryHidden', records, pictureRows, drawn: await drawnPictures(zip, path, xml) })
  }
  if (!sheets.length) throw new Error('no sheets')
  return sheets
}
