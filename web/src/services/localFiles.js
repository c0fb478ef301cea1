// Local files of attachments and timeline entries: stored paths made absolute and displayable,
// files opened with the system, and files chosen by the user: in the desktop window through the
// shell's open dialog, by their paths; in a browser through its file input, copied into the
// uploads folder so that the core can take them by path.
import { appDataDir, streamFileToCore, toAssetUrl } from '../shell/fs.js'
import { open as openDialog } from '../shell/dialog.js'
import { isDesktopChannel } from '../shell/index.js'
import { openWithSystem } from '../shell/opener.js'
import { isInShell } from '../shell/invoke.js'
import { fileNameOfPath, tempExtensionOf } from '../utils/files.js'
import { isAbsoluteLocalPath, joinDataPath } from '../utils/attachments.js'
import * as commands from '../core/commands.js'

let dataDirOnce = null

// The absolute path of a stored path; the data folder is asked from the shell once per page life.
export async function resolveLocalPath(path) {
  if (!path || !isInShell() || isAbsoluteLocalPath(path)) return path
  if (!dataDirOnce) dataDirOnce = appDataDir().catch((e) => {
    dataDirOnce = null
    throw e
  })
  return joinDataPath(await dataDirOnce, path)
}

export async function localDisplayUrl(path) {
  return toAssetUrl(await resolveLocalPath(path))
}

// Opens a stored file: with the system's program in the desktop window; under the bridge in a new
// browser tab, which shows pictures, PDFs and text and downloads the rest (as `name` when given).
export async function openLocalFile(path, name) {
  const full = await resolveLocalPath(path)
  if (isDesktopChannel()) return openWithSystem(full)
  const url = toAssetUrl(full)
  if (!url || !String(url).startsWith('/local-file/')) throw new Error('本机文件不可用')
  const link = document.createElement('a')
  link.href = name ? `${url}?name=${encodeURIComponent(name)}` : url
  link.target = '_blank'
  link.rel = 'noopener'
  document.body.appendChild(link)
  link.click()
  link.remove()
}

// Bytes in standard Base64, turned into text in slices of 8,192 bytes.
export function bytesAsBase64(bytes) {
  let binary = ''
  for (let i = 0; i < bytes.length; i += 8192) binary += String.fromCharCode(...bytes.subarray(i, i + 8192))
  return btoa(binary)
}

const fileAsBase64 = async (file) => bytesAsBase64(new Uint8Array(await file.arrayBuffer()))

// Copies a chosen File into the uploads folder; resolves with {name, localPath}. Under the bridge
// the file is streamed (up to an attachment's 100 MB); in the window, where only dropped or pasted
// files take this way, as Base64 through write_temp_file (10 MiB). A refusal rejects with its text.
export async function storeChosenFile(file) {
  const extension = tempExtensionOf(file.name)
  const localPath = isDesktopChannel()
    ? await commands.writeTempFile({ data: await fileAsBase64(file), extension })
    : await streamFileToCore(file, extension)
  return { name: file.name, localPath }
}

// Lets the user choose files (the kit's file chooser of the window); resolves with the chosen
// File objects, or an empty list when the choice was cancelled.
export function chooseFiles({ accept = '', multiple = true } = {}) {
  return new Promise((resolve) => {
    const input = document.createElement('input')
    input.type = 'file'
    input.multiple = multiple
    if (accept) input.accept = accept
    input.style.display = 'none'
    const done = (files) => {
      input.remove()
      resolve(files)
    }
    input.addEventListener('change', () => done(Array.from(input.files || [])))
    input.addEventListener('cancel', () => done([]))
    document.body.appendChild(input)
    input.click()
  })
}

// The open dialog's file-type list for an input's `accept` (".jpg,.png"): one entry `name` with
// those extensions, or "所有文件" with every file when `accept` names none.
export function dialogFilters(accept = '', name = '文件') {
  const extensions = String(accept)
    .split(',')
    .map((e) => e.trim())
    .filter((e) => e.startsWith('.') && e.length > 1)
    .map((e) => e.slice(1))
  return extensions.length ? [{ name, extensions }] : [{ name: '所有文件', extensions: ['*'] }]
}

// Lets the user choose files from disk; resolves with the choices, an empty list when cancelled.
// In the desktop window the shell's open dialog offers `filters` and each choice is
// {name, localPath}; elsewhere the browser's file input offers `accept` and each choice is
// {name, file}, which localPathOf copies for the core. A failing dialog rejects.
export async function chooseLocalFiles({ filters, accept = '', multiple = true } = {}) {
  if (isDesktopChannel()) {
    const chosen = await openDialog({ filters: filters || dialogFilters(accept), multiple })
    const paths = chosen == null ? [] : Array.isArray(chosen) ? chosen : [chosen]
    return paths.map((localPath) => ({ name: fileNameOfPath(localPath), localPath }))
  }
  const files = await chooseFiles({ accept, multiple })
  return files.map((file) => ({ name: file.name, file }))
}

// The path by which the core takes a choice: the chosen file's own, or that of its copy.
export async function localPathOf(choice) {
  return choice.localPath ?? (await storeChosenFile(choice.file)).localPath
}
