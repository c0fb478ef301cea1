// The text of a file's bytes as the user's other programs save it: UTF-16 by its byte-order mark
// (Excel's "Unicode 文本" and Windows Notepad's "Unicode" are UTF-16LE with the mark), UTF-16
// without the mark by its bytes (some exporters and scripts leave the mark out), UTF-8 (with or
// without its mark), else GB18030 (a superset of GBK), in which Chinese Windows programs save
// text and CSV.

// How many bytes from the start are looked at to tell UTF-16 without a mark.
const UTF16_SAMPLE_BYTES = 4096

// 'utf-16le' or 'utf-16be' when the bytes look like UTF-16 text without a mark, else ''. Text of
// a table always holds characters below U+0100 (separators, line breaks, digits), whose high byte
// is zero: in UTF-16LE the zero bytes stand at odd offsets, in UTF-16BE at even ones. Text in a
// one-byte or UTF-8 encoding holds no zero byte at all, and binary data holds them on both sides.
export function utf16WithoutMark(bytes) {
  const n = Math.min(bytes.length, UTF16_SAMPLE_BYTES) & ~1
  if (n < 2) return ''
  let even = 0
  let odd = 0
  for (let i = 0; i < n; i += 2) {
    if (bytes[i] === 0) even++
    if (bytes[i + 1] === 0) odd++
  }
  const units = n / 2
  // At least one unit in ten with a zero high byte, and (nearly) none on the other side.
  if (odd * 10 >= units && even * 50 <= odd) return 'utf-16le'
  if (even * 10 >= units && odd * 50 <= even) return 'utf-16be'
  return ''
}

export function decodeTextBytes(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer)
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder('utf-16le').decode(bytes.subarray(2))
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder('utf-16be').decode(bytes.subarray(2))
  const utf16 = utf16WithoutMark(bytes)
  if (utf16) {
    try {
      return new TextDecoder(utf16, { fatal: true }).decode(bytes)
    } catch {
      // Not UTF-16 after all (a lone surrogate): read as the other encodings below.
    }
  }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes).replace(/^\uFEFF/, '')
  } catch {
    return new TextDecoder('gb18030').decode(bytes)
  }
}
