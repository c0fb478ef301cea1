// Local files for uploads and previews: reading a path into a File, and "asset:" addresses.
import { isInShell } from './invoke.js'
import { readFile, convertFileSrc } from '../shell/fs.js'

const MIME_BY_EXTENSION = {
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  png: 'image/png',
  gif: 'image/gif',
  webp: 'image/webp',
  pdf: 'application/pdf',
  txt: 'text/plain',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
}

export function mimeTypeForName(name) {
  const dot = name.lastIndexOf('.')
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : ''
  return MIME_BY_EXTENSION[ext] || 'application/octet-stream'
}

// The last segment of a local path, Windows separators included.
export const fileNameOfPath = (path) => String(path).replace(/\\/g, '/').split('/').pop()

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
