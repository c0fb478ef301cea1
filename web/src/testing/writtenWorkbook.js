// Workbooks written part by part as programs other than Excel write them (WPS, Numbers, phone
// apps, exporters), for the import's tests and browser walks: the reader has to take them as they
// are, and ExcelJS would write every one of them as Excel does.
import JSZip from 'jszip'

// Excel's day number of a date (the 1900 system).
export const serial = (y, m, d) => Date.UTC(y, m - 1, d) / 86400000 + 25569
export const date = (y, m, d) => ({ date: [y, m, d] })
export const formula = (f, value) => ({ formula: f, value })

// The number formats a writer gives its date cells: WPS's Chinese long date, Numbers' slashes.
const STYLES = { wps: 1, numbers: 2, excel: 3 }
const STYLES_XML =
  '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="2">' +
  '<numFmt numFmtId="176" formatCode="yyyy&quot;年&quot;m&quot;月&quot;d&quot;日&quot;;@"/><numFmt numFmtId="165" formatCode="yyyy/m/d"/></numFmts>' +
  '<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="176" applyNumberFormat="1"/><xf numFmtId="165" applyNumberFormat="1"/><xf numFmtId="14"/></cellXfs></styleSheet>'

const escape = (text) => String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
const columnName = (n) => (n < 26 ? String.fromCharCode(65 + n) : columnName(Math.floor(n / 26) - 1) + String.fromCharCode(65 + (n % 26)))

// The bytes of a workbook whose parts are written as `writer` writes them:
//   strings 'shared' (t="s"), 'inline' (t="inlineStr", as phone apps and exporters write) or 'str';
//   addresses false: rows and cells without r= (each follows the one before);
//   dates: the style of date cells (STYLES), or 'text' to write them as "1990年5月3日".
// `sheets`: [{name, state, rows: [[value]], merges: ['A1:F1']}]; a value is a text, a number, a
// date(y, m, d), a formula(f, value) or null for no cell.
export async function workbook(sheets, { strings = 'shared', addresses = true, dates = 'wps' } = {}) {
  const shared = []
  const sharedIndex = new Map()
  const stringCell = (at, text) => {
    if (strings === 'inline') return `<c${at} t="inlineStr"><is><t>${escape(text)}</t></is></c>`
    if (strings === 'str') return `<c${at} t="str"><v>${escape(text)}</v></c>`
    let index = sharedIndex.get(text)
    if (index === undefined) sharedIndex.set(text, (index = shared.push(text) - 1))
    return `<c${at} t="s"><v>${index}</v></c>`
  }
  const cell = (value, ref) => {
    const at = addresses ? ` r="${ref}"` : ''
    if (value === null || value === undefined) return ''
    if (typeof value === 'number') return `<c${at}><v>${value}</v></c>`
    if (value.date) {
      const [y, m, d] = value.date
      if (dates === 'text') return stringCell(at, `${y}年${m}月${d}日`)
      return `<c${at} s="${STYLES[dates]}"><v>${serial(y, m, d)}</v></c>`
    }
    if (value.formula) {
      const text = typeof value.value === 'string'
      return `<c${at}${text ? ' t="str"' : ''}><f>${escape(value.formula)}</f><v>${escape(value.value)}</v></c>`
    }
    return stringCell(at, value)
  }
  const sheetXml = ({ rows, merges = [] }) => {
    const body = rows
      .map((row, r) => {
        // A writer without addresses writes every cell up to the row's last, an empty one as <c/>.
        const cells = row.map((v, c) => (addresses ? cell(v, `${columnName(c)}${r + 1}`) : cell(v, '') || '<c/>')).join('')
        return `<row${addresses ? ` r="${r + 1}"` : ''}>${cells}</row>`
      })
      .join('')
    const merged = merges.length ? `<mergeCells count="${merges.length}">${merges.map((m) => `<mergeCell ref="${m}"/>`).join('')}</mergeCells>` : ''
    return `<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>${body}</sheetData>${merged}</worksheet>`
  }
  const zip = new JSZip()
  sheets.forEach((s, i) => zip.file(`xl/worksheets/sheet${i + 1}.xml`, sheetXml(s)))
  const sheetTags = sheets.map((s, i) => `<sheet name="${s.name}" sheetId="${i + 1}"${s.state ? ` state="${s.state}"` : ''} r:id="rId${i + 1}"/>`).join('')
  zip.file(
    'xl/workbook.xml',
    `<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>${sheetTags}</sheets></workbook>`,
  )
  const rels = sheets.map((s, i) => `<Relationship Id="rId${i + 1}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`)
  rels.push('<Relationship Id="rS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>')
  if (strings === 'shared') rels.push('<Relationship Id="rT" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>')
  zip.file('xl/_rels/workbook.xml.rels', `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rels.join('')}</Relationships>`)
  zip.file('xl/styles.xml', STYLES_XML)
  if (strings === 'shared') zip.file('xl/sharedStrings.xml', `<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">${shared.map((t) => `<si><t>${escape(t)}</t></si>`).join('')}</sst>`)
  zip.file('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
  return zip.generateAsync({ type: 'arraybuffer', compression: 'DEFLATE' })
}
