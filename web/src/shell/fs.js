// Local files for uploads and previews. The desktop window reads the user's files through the
// shell and shows local files through its "asset:" scheme. Under the loopback bridge the browser's
// own file inputs are used, a picked file is streamed to the core, and the files the page shows
// (attachments, thumbnails, avatars) come from the bridge's "/local-file" addresses, which the
// browser fetches with the cookie the bridge sets for its page (no token in the address).
import { bridgeFetch, invoke, isDesktopChannel, isInShell } from './index.js'
import { fileNameOfPath, mimeTypeForName } from '../utils/files.js'

// The bytes of Base64 text, decoded a slice at a time so that no second text of the whole size is
// made.
export function bytesFromBase64(text) {
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0
  const bytes = new Uint8Array(Math.max(0, (text.length / 4) * 3 - padding))
  const SLICE = 4 * 16384
  let at = 0
  for (let i = 0; i < text.length; i += SLICE) {
    const binary = atob(text.slice(i, i + SLICE))
    for (let j = 0; j < binary.length; j++) bytes[at++] = binary.charCodeAt(j)
  }
  return bytes
}

// Resolves with the file's bytes as a Uint8Array: in the window through the shell, which sends
// them as Base64 text; under the bridge a stored file (an attachment, a thumbnail, an avatar)
// through its "/local-file" address, which is all the bridge serves.
export async function readFile(path) {
  if (isDesktopChannel()) return bytesFromBase64(await invoke('fs|read_file', { path }))
  const url = convertFileSrc(path)
  if (!url) throw new Error('本地文件只能在桌面窗口中读取')
  const res = await fetch(url)
  if (!res.ok) throw new Error(`读取本机文件失败 (${res.status})`)
  return new Uint8Array(await res.arrayBuffer())
}

// The shell's conversion of a local path to an address the page can show, or null when the shell
// has none (the caller then builds the "asset:" address itself).
export function convertFileSrc(path) {
  if (isDesktopChannel() || !isInShell() || !String(path ?? '').startsWith('/')) return null
  return '/local-file' + encodeURI(String(path)).replace(/[?#]/g, encodeURIComponent)
}

// The application data folder, where the core keeps attachments and their thumbnails.
export async function appDataDir() {
  return invoke('path|app_data_dir', {})
}

// The largest picked file the bridge takes (an attachment's limit).
export const MAX_STREAMED_FILE_BYTES = 100 * 1024 * 1024

// Streams a picked File to a temporary file of the core (only under the bridge); resolves with
// its path, rejects with the refusal's message.
export async function streamFileToCore(file, extension) {
  if (file.size > MAX_STREAMED_FILE_BYTES) throw new Error('文件超过 100MB 限制')
  let res
  try {
    res = await bridgeFetch(`/upload-file?extension=${encodeURIComponent(extension || '')}`, { method: 'POST', body: file })
  } catch (e) {
    throw new Error(`文件「${file.name}」传给本机程序失败: ${e?.message || e}`)
  }
  const text = await res.text()
  let value = text
  try {
    value = JSON.parse(text)
  } catch {
    /* a plain text */
  }
  if (res.ok) return value
  if (res.status === 413) throw new Error('文件超过 100MB 限制')
  throw new Error(typeof value === 'string' ? value : value?.message || `上传失败 (${res.status})`)
}

// A File with the bytes at `path`; only inside the shell.
export async function readFileAsFile(path, name) {
  if (!isInShell()) throw new Error('readFileAsFile 只能在 Corvalen 外壳中使用')
  const bytes = await readFile(path)
  const fileName = name || fileNameOfPath(path) || 'unknown'
  return new File([bytes], fileName, { type: mimeTypeForName(fileName) })
}

// The File of an upload item {file, localPath, name}, or null.
export async function getUploadableFile(item) {
  if (item?.file) return item.file
  if (isInShell() && item?.localPath) {
    try {
      return await readFileAsFile(item.localPath, item.name)
    } catch (e) {
      console.warn('[getUploadableFile] 读取本地文件失败: ', item.localPath, e)
      return null
    }
  }
  return null
}

export function toAssetUrl(path) {
  if (!isInShell()) return path
  const converted = convertFileSrc(path)
  if (converted) return converted
  return 'asset://localhost/' + encodeURIComponent(path).replace(/%2F/g, '/').replace(/%3A/g, ':')
}
