// The one way every page calls an application command, and the helpers that turn a failed call
// into the user's message.
import * as shell from '../shell/index.js'
import { APP_ERROR_MESSAGES, parseAppError } from './failures.js'

export { APP_ERROR_MESSAGES, FAILURE_REASONS, failureWithReason, parseAppError } from './failures.js'

let inShell = null

// Whether the page runs inside the shell (the desktop window or the loopback bridge). Decided on
// first use and kept for the life of the page.
export function isInShell() {
  if (inShell === null) inShell = shell.isInShell()
  return inShell
}

let cachedInvoke = null

// Calls the command `name` with one argument object (camelCase keys as the command reads them).
// Resolves with its result; rejects with the command's failure unchanged: a message text or an
// {error, message} object. No retry, no time-out, no argument conversion.
export async function safeInvoke(name, args) {
  if (isInShell()) {
    if (!cachedInvoke && typeof shell.invoke === 'function') cachedInvoke = shell.invoke
    if (cachedInvoke) return cachedInvoke(name, args ?? {})
    console.warn('[safeInvoke] 已检测到外壳，但取不到 invoke 函数')
  }
  throw new Error(`[safeInvoke] 无法调用命令 ${name}：页面既不在 Corvalen 外壳中运行，也不在开发模式下`)
}

export function getErrorMessage(failure) {
  return parseAppError(failure).message
}

// The message shown to the user for a failure of `action` (e.g. "保存").
export function getAppErrorUserMessage(failure, action = '操作') {
  const { code, message } = parseAppError(failure)
  if (code) {
    if (code === 'UNKNOWN_ERROR' && message) {
      const rest = message.replace(/^错误:\s*/, '')
      if (rest && !rest.startsWith('{')) return rest
    }
    return APP_ERROR_MESSAGES[code].message
  }
  const lower = String(message ?? '').toLowerCase()
  if (lower.includes('network')) return '网络连接失败，请检查网络后重试'
  if (lower.includes('timeout')) return '操作超时，请稍后重试'
  if (lower.includes('unauthorized')) return '权限不足，请重新登录'
  return `${action}失败，请重试`
}
