// Choosing a file to open or to save. In the desktop window these are the shell's native file
// dialogs ("dialog|open", "dialog|save"). Under the loopback bridge of `corvalen --serve` there is
// no window of our own, so the page asks for the path itself: a prompt titled like the dialog, with
// the suggested path filled in, that accepts only absolute paths ending in one of the filter's
// extensions.
import { ElMessageBox } from 'element-plus'
import { invoke, isDesktopChannel } from './index.js'

function pathRule(filters) {
  const extensions = (filters || []).flatMap((f) => f.extensions || []).filter((e) => e !== '*')
  return (value) => {
    const v = String(value || '').trim()
    if (!v.startsWith('/') && !/^[A-Za-z]:\\/.test(v)) return '请输入完整路径'
    if (extensions.length && !extensions.some((e) => v.toLowerCase().endsWith(`.${e.toLowerCase()}`))) {
      return `请选择 ${filters.map((f) => `${f.name}（${f.extensions.map((e) => `.${e}`).join('、')}）`).join('、')}`
    }
    return true
  }
}

async function askPath(title, defaultPath, filters) {
  try {
    const { value } = await ElMessageBox.prompt('文件路径', title, {
      inputValue: defaultPath || '',
      inputValidator: pathRule(filters),
      confirmButtonText: '确定',
      cancelButtonText: '取消',
      customClass: 'file-path-dialog',
    })
    return String(value).trim()
  } catch {
    return null
  }
}

// Resolves with the chosen path (a list of paths with `multiple`), or null when cancelled. The
// typed-path prompt takes one path, so with `multiple` it yields a list of one.
export async function open({ title, defaultPath, filters, multiple = false } = {}) {
  if (isDesktopChannel()) return invoke('dialog|open', { title, defaultPath, filters, multiple })
  const path = await askPath(title, defaultPath, filters)
  return path && multiple ? [path] : path
}

// Resolves with the path to write, or null when cancelled.
export async function save({ title, defaultPath, filters } = {}) {
  if (isDesktopChannel()) return invoke('dialog|save', { title, defaultPath, filters })
  return askPath(title, defaultPath, filters)
}
