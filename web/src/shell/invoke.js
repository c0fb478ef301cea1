// The one way every page calls an application command, and again the helpers of utils/failures.js
// that turn a failed call into the user's message.
import * as shell from './index.js'

export {
  APP_ERROR_MESSAGES,
  FAILURE_REASONS,
  failureWithReason,
  getAppErrorUserMessage,
  getErrorMessage,
  parseAppError,
} from '../utils/failures.js'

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
