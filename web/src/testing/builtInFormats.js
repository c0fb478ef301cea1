// Workbooks as Excel writes the number formats of the user's locale: by the built-in id alone,
// with no code of their own in the file (ExcelJS writes every format it is given with its code).
// Used as
//   cell.numFmt = '"builtin 31"'  ...  bytes = await withBuiltInFormats(await book.xlsx.writeBuffer())
import JSZip from 'jszip'

// Bytes of the workbook in which every number format "builtin {id}" is Excel's built-in format `id`.
export async function withBuiltInFormats(bytes) {
  const zip = await JSZip.loadAsync(bytes)
  let styles = await zip.file('xl/styles.xml').async('string')
  const ids = {}
  styles = styles.replace(/<numFmt numFmtId="(\d+)" formatCode="&quot;builtin (\d+)&quot;"\/>/g, (_, own, builtIn) => {
    ids[own] = builtIn
    return ''
  })
  styles = styles.replace(/numFmtId="(\d+)"/g, (all, own) => (ids[own] ? `numFmtId="${ids[own]}"` : all))
  zip.file('xl/styles.xml', styles)
  return zip.generateAsync({ type: 'arraybuffer' })
}
