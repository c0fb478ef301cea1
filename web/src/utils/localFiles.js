// Local files of attachments and timeline entries: stored paths made absolute and displayable,
// files opened with the system, and files chosen by the user copied into the uploads folder so
// that the core can take them by path.
import { appDataDir } from '../shell/fs.js'
import { openWithSystem } from '../shell/opener.js'
import { isInShell, safeInvoke } from './invoke.js'
import { toAssetUrl } from './files.js'
import { isAbsoluteLocalPath, joinDataPath } from './attachments.js'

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

export async function openLocalFile(path) {
  return openWithSystem(await resolveLocalPath(path))
}

function fileAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''))
    reader.onerror = () => reject(reader.error || new Error('读取文件失败'))
    reader.readAsDataURL(file)
  })
}

const extensionOf = (name) => {
  const dot = name.lastIndexOf('.')
  return dot > 0 ? name.slice(dot + 1) : ''
}

// Copies a chosen File into the uploads folder; resolves with {name, localPath}.
export async function storeChosenFile(file) {
  const localPath = await safeInvoke('write_temp_file', { data: await fileAsBase64(file), extension: extensionOf(file.name) })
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
