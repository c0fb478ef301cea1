// Choosing a file to write or to read. The shell has no native file dialogs yet, so the page asks
// for the path itself: a prompt titled like the dialog, with the suggested path filled in, that
// accepts only absolute paths ending in one of the filter's extensions. Resolves with the path, or
// null when cancelled.
import { ElMessageBox } from 'element-plus'

function pathRule(filters) {
  const extensions = (filters || []).flatMap((f) => f.extensions || [])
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

export const save = ({ title, defaultPath, filters }) => askPath(title, defaultPath, filters)
export const open = ({ title, defaultPath, filters }) => askPath(title, defaultPath, filters)
