// The phone values of an import that the duplicate check passes over, read as the core reads them
// (src/utils/phone_number): a number a spreadsheet saved in scientific notation ("1.38001E+10",
// its other digits lost), and a value with too few digits to be a number ("无", "-", "未留", "0",
// "/") or one digit repeated ("00000000000"). Both are imported as written; the preview and the
// summary say which rows hold one.

import { PLACEHOLDER_IDS } from './memberFields.js'
import { foldWidth } from './textWidth.js'

const SHORTENED_NUMBER = /^[+-]?\d+(?:[.,]\d+)?[eE][+-]\d{1,3}$/
// The fewest digits of a phone number: a local number without its area code has seven or eight.
const FEWEST_PHONE_DIGITS = 7

export const isShortenedNumber = (text) => SHORTENED_NUMBER.test(String(text ?? '').trim())

// A value of ASCII digits alone, as most phone cells of a sheet are: read without the Unicode
// passes below, to the same answer.
const ASCII_DIGITS = /^[0-9]*$/
const oneDigitRepeated = (digits) => {
  for (let i = 1; i < digits.length; i++) if (digits[i] !== digits[0]) return false
  return true
}

export function isNoPhoneNumber(text) {
  const written = String(text ?? '')
  if (ASCII_DIGITS.test(written)) return written.length < FEWEST_PHONE_DIGITS || oneDigitRepeated(written)
  if (isShortenedNumber(text)) return false
  const digits = String(text ?? '').normalize('NFKC').match(/\p{Nd}/gu) || []
  return digits.length < FEWEST_PHONE_DIGITS || digits.every((d) => d === digits[0])
}

// {shortened, noNumber}: each a list of {row, phone} of the records whose phone is such a value,
// `row` being the sheet's row of the record (`sheetRows[i]` for `records[i]`, else i + 2: the row
// below a header in row 1).
export function phoneFindings(records, sheetRows = []) {
  const shortened = []
  const noNumber = []
  ;(records || []).forEach((record, i) => {
    const phone = record?.phone
    if (typeof phone !== 'string' || !phone.trim()) return
    const found = { row: sheetRows[i] ?? i + 2, phone: phone.trim() }
    if (isShortenedNumber(phone)) shortened.push(found)
    else if (isNoPhoneNumber(phone)) noNumber.push(found)
  })
  return { shortened, noNumber }
}

// How many rows a notice names one by one; the rest are counted.
const LISTED_ROWS = 20

// "第 3、5、8 行" or "第 3、5、…、60 行等 45 行".
export function rowListText(found) {
  const rows = found.map((f) => f.row)
  if (rows.length <= LISTED_ROWS) return `第 ${rows.join('、')} 行`
  return `第 ${rows.slice(0, LISTED_ROWS).join('、')} 行等 ${rows.length} 行`
}

export const KEEP_FULL_NUMBERS = '要保留完整号码，请在原表格中把手机号列的单元格格式设为“文本”后重新另存，或直接导入原 .xlsx 文件'

// The notices of the preview (`stage` 'preview') or of the summary ('done'), one text each for the
// shortened numbers and for the values that are no number; none when there are none.
export function phoneNotices(findings, stage = 'preview') {
  const out = []
  const { shortened = [], noNumber = [] } = findings || {}
  if (shortened.length) {
    const what = `${rowListText(shortened)}的手机号是 Excel 缩写成科学计数法的数字（如 ${shortened[0].phone}），完整号码已丢失`
    out.push({
      kind: 'shortened',
      text:
        stage === 'done'
          ? `${what}：这些客户已按原样导入，未参与手机号查重，请在客户档案中补全手机号。以后导出表格前，先把手机号列的单元格格式设为“文本”，即可保留完整号码`
          : `${what}：这些行照常导入，但不参与手机号查重。${KEEP_FULL_NUMBERS}`,
    })
  }
  if (noNumber.length) {
    const what = `${rowListText(noNumber)}的手机号（如“${noNumber[0].phone}”）不是号码`
    out.push({
      kind: 'no-number',
      text: stage === 'done' ? `${what}，已按原样保存，未按手机号查重` : `${what}：这些行照常导入，不按手机号查重`,
    })
  }
  return out
}

// What a phone cell holds besides a number: a remark ("13912345678（本人）"), a second number
// ("137 0000 1111 / 137 0000 2222"), an extension word ("转 801"). The core reads such a cell as
// the number in it (read_phone_numbers); a value of digits and separators alone is the number as typed.
const NUMBER_CHARACTERS = /^[\p{Nd}\s+＋\-－‐-―−.()（）]*$/u
export function holdsMoreThanANumber(text) {
  const written = String(text ?? '').trim()
  return !ASCII_DIGITS.test(written) && !NUMBER_CHARACTERS.test(written)
}

// The line the page shows under a phone value for its reading (an entry of read_phone_numbers):
// which number the duplicate check and the search compare, with its extension and the numbers
// beside it; '' when the value is that number as typed, or no number.
export function phoneReadText(reading, typed) {
  if (!reading || !reading.shown) return ''
  if (reading.kind === 'foreign') {
    return `未写国家代码的境外号码：按数字 ${reading.shown} 查重，与国内号码分开；写上国家代码（如 +1）可与同一号码的其他写法对上`
  }
  if (reading.kind !== 'number') return ''
  const others = reading.others || []
  if (!reading.extension && !others.length && !holdsMoreThanANumber(typed)) return ''
  let text = `按号码 ${reading.shown} 查重`
  if (reading.extension) text += `（分机 ${reading.extension}）`
  if (others.length) text += `；另有 ${others.join('、')} 保留在原文中，不参与查重`
  return text
}

// The records whose phone cell reads as a number inside more than a number: each {row, phone,
// text}, `readings` mapping a trimmed phone to its reading, `row` as in phoneFindings.
export function writtenPhoneFindings(records, sheetRows = [], readings = new Map()) {
  const found = []
  // Without readings no value reads as more than it shows (the common sheet of plain numbers).
  if (!readings.size) return found
  ;(records || []).forEach((record, i) => {
    const phone = typeof record?.phone === 'string' ? record.phone.trim() : ''
    const text = phone ? phoneReadText(readings.get(phone), phone) : ''
    if (text) found.push({ row: sheetRows[i] ?? i + 2, phone, text })
  })
  return found
}

// The notice of the preview or the summary for those records; none when there are none.
export function writtenPhoneNotices(found, stage = 'preview') {
  if (!found?.length) return []
  const what = `${rowListText(found)}的手机号写着备注、分机或几个号码（如“${found[0].phone}”：${found[0].text}）`
  return [
    {
      kind: 'written',
      text: stage === 'done' ? `${what}，已按原文保存，按其中的号码查重` : `${what}：照常导入，按其中的号码查重，原文照存`,
    },
  ]
}

// Whether a WeChat value holds no id, as the core's duplicate check reads it (src/domain/sensitive
// `is_placeholder_id`): empty or blank, a word for "none" or for "the same as the phone" in either
// width and any case, or nothing but punctuation.
const NO_ID_WORDS = new Set(PLACEHOLDER_IDS)
const ONLY_MARKS = /^[\x21-\x2f\x3a-\x40\x5b-\x60\x7b-\x7e\u2010-\u2027\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65 ]*$/
export function isPlaceholderId(text) {
  const trimmed = foldWidth(text).trim()
  return !trimmed || NO_ID_WORDS.has(trimmed.toLowerCase()) || ONLY_MARKS.test(trimmed)
}
