// The text of a file's bytes as the user's other programs save it: UTF-16 by its byte-order mark
// (Excel's "Unicode 文本" and Windows Notepad's "Unicode" are UTF-16LE with the mark), UTF-8 (with
// or without its mark), else GB18030 (a superset of GBK), in which Chinese Windows programs save
// text and CSV.
export function decodeTextBytes(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer)
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder('utf-16le').decode(bytes.subarray(2))
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder('utf-16be').decode(bytes.subarray(2))
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes).replace(/^\uFEFF/, '')
  } catch {
    return new TextDecoder('gb18030').decode(bytes)
  }
}
