// The text of a file's bytes as the user's other programs save it: UTF-8 (with or without its
// mark), else GB18030 (a superset of GBK), in which Chinese Windows programs save text and CSV.
export function decodeTextBytes(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer)
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes).replace(/^\uFEFF/, '')
  } catch {
    return new TextDecoder('gb18030').decode(bytes)
  }
}
