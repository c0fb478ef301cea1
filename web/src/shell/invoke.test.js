import { describe, it, expect, vi, beforeEach } from 'vitest'
import { AxiosError } from 'axios'

// The shell module as the two bridges present it: `inShell` and `invoke` are swapped per test.
const shellState = { inShell: true, invoke: vi.fn() }
vi.mock('./index.js', () => ({
  isInShell: () => shellState.inShell,
  get invoke() {
    return shellState.invoke
  },
}))

async function freshInvokeModule() {
  vi.resetModules()
  return import('./invoke.js')
}

describe('safeInvoke', () => {
  beforeEach(() => {
    shellState.inShell = true
    shellState.invoke = vi.fn()
  })

  it('passes the command name and the argument object through unchanged', async () => {
    const { safeInvoke } = await freshInvokeModule()
    shellState.invoke.mockResolvedValue({ ok: 1 })
    const args = { memberId: 7, nested: { a: [1] } }
    await expect(safeInvoke('get_member_by_id', args)).resolves.toEqual({ ok: 1 })
    expect(shellState.invoke).toHaveBeenCalledWith('get_member_by_id', args)
  })

  it.each([
    ['a plain message text', '数据库未初始化，请先登录'],
    ['an AppError object', { error: 'CONFIG_ERROR', message: '数据库未初始化，请先登录' }],
    ['an error whose message is AppError JSON', new Error('{"error":"DATABASE_ERROR","message":"x"}')],
  ])('rejects with %s exactly as the command did', async (_label, failure) => {
    const { safeInvoke } = await freshInvokeModule()
    shellState.invoke.mockRejectedValue(failure)
    await expect(safeInvoke('init_user_db', {})).rejects.toBe(failure)
  })

  it('rejects outside the shell without calling anything', async () => {
    shellState.inShell = false
    const { safeInvoke } = await freshInvokeModule()
    await expect(safeInvoke('get_device_id')).rejects.toThrow(/^\[safeInvoke\].*get_device_id/)
    expect(shellState.invoke).not.toHaveBeenCalled()
  })

  it('keeps the shell detection of the first call for the life of the page', async () => {
    const { isInShell } = await freshInvokeModule()
    expect(isInShell()).toBe(true)
    shellState.inShell = false
    expect(isInShell()).toBe(true)
  })

  it('warns and rejects when the shell is there but offers no invoke function', async () => {
    shellState.invoke = undefined
    const { safeInvoke } = await freshInvokeModule()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await expect(safeInvoke('get_device_id')).rejects.toThrow(/^\[safeInvoke\]/)
    expect(warn).toHaveBeenCalled()
    warn.mockRestore()
  })
})

describe('error messages', async () => {
  const { parseAppError, getAppErrorUserMessage, getErrorMessage, failureWithReason } = await freshInvokeModule()

  it.each([
    [{ error: 'DATABASE_ERROR', message: 'disk I/O' }, { code: 'DATABASE_ERROR', message: 'disk I/O' }],
    [new Error('{"error":"HTTP_ERROR","message":"timeout"}'), { code: 'HTTP_ERROR', message: 'timeout' }],
    [new Error('{"error":"HTTP_ERROR"}'), { code: 'HTTP_ERROR', message: '{"error":"HTTP_ERROR"}' }],
    [new Error('{"error":"FORBIDDEN","message":"x"}'), { code: null, message: '{"error":"FORBIDDEN","message":"x"}' }],
    ['{"error":"SYNC_ERROR","message":"relay down"}', { code: 'SYNC_ERROR', message: 'relay down' }],
    ['{"error":"SYNC_ERROR"}', { code: 'SYNC_ERROR', message: '{"error":"SYNC_ERROR"}' }],
    ['plain words', { code: null, message: 'plain words' }],
    [{ error: 'CONFLICT', message: '档案已被改动' }, { code: 'CONFLICT', message: '档案已被改动' }],
    [{ error: 42 }, { code: null, message: '{"error":42}' }],
    [['DATABASE_ERROR'], { code: null, message: '["DATABASE_ERROR"]' }],
    [404, { code: null, message: '404' }],
    [null, { code: null, message: 'null' }],
  ])('parseAppError(%j)', (failure, expected) => {
    expect(parseAppError(failure)).toEqual({ reason: null, ...expected })
    expect(getErrorMessage(failure)).toBe(expected.message)
  })

  // The reason code travels beside the code and never inside the message.
  it.each([
    [{ error: 'CONFIG_ERROR', message: '配置错误: x', reason: 'invalid_user_id' }, 'CONFIG_ERROR', 'invalid_user_id'],
    ['{"error":"SYNC_ERROR","message":"同步错误: y","reason":"key_changed"}', 'SYNC_ERROR', 'key_changed'],
    [new Error('{"error":"HTTP_ERROR","message":"z","reason":"offline"}'), 'HTTP_ERROR', 'offline'],
    [{ error: 'CONFIG_ERROR', message: 'x', reason: '' }, 'CONFIG_ERROR', null],
    [{ error: 'CONFIG_ERROR', message: 'x', reason: 7 }, 'CONFIG_ERROR', null],
    ['无效的用户 ID (0)', null, null],
  ])('the reason of %j', (failure, code, reason) => {
    expect(parseAppError(failure).code).toBe(code)
    expect(parseAppError(failure).reason).toBe(reason)
  })

  it('gives a failure of the page its reason without changing its text', () => {
    const e = failureWithReason('无效的用户 ID (0)，无法初始化数据库', 'invalid_user_id')
    expect(e).toBeInstanceOf(Error)
    expect(parseAppError(e)).toEqual({ code: null, message: '无效的用户 ID (0)，无法初始化数据库', reason: 'invalid_user_id' })
  })

  it.each([
    [{ error: 'DATABASE_ERROR', message: 'anything' }, '操作', '数据操作失败，请重试'],
    [new Error(JSON.stringify({ error: 'DATABASE_ERROR', message: 'anything' })), '操作', '数据操作失败，请重试'],
    [{ error: 'IO_ERROR', message: 'x' }, '操作', '文件操作失败，请检查文件是否存在'],
    [{ error: 'CONFIG_ERROR', message: 'x' }, '操作', '配置错误，请联系客服'],
    [{ error: 'HTTP_ERROR', message: 'x' }, '操作', '网络请求失败，请检查网络后重试'],
    [{ error: 'CRYPTO_ERROR', message: 'x' }, '操作', '安全操作失败，请重新登录'],
    [{ error: 'SYNC_ERROR', message: 'x' }, '操作', '同步失败，请稍后重试'],
    [{ error: 'UNKNOWN_ERROR', message: '错误: 权限不足：操作需要管理员权限' }, '操作', '权限不足：操作需要管理员权限'],
    [{ error: 'UNKNOWN_ERROR', message: '错误:{"a":1}' }, '操作', '操作失败，请重试'],
    [{ error: 'UNKNOWN_ERROR', message: '' }, '操作', '操作失败，请重试'],
    [{ error: 'CONFLICT', message: '档案已被改动: 这条客户在你编辑期间已被改动，请刷新后重试' }, '保存', '这条记录在你编辑期间已被改动，请刷新后重试'],
    [{ error: 'FORBIDDEN', message: '权限拒绝: 只能查看自己的客户' }, '提交', '提交失败，请重试'],
    ['磁盘已满', '导出', '导出失败，请重试'],
  ])('getAppErrorUserMessage(%j, %s)', (failure, action, expected) => {
    expect(getAppErrorUserMessage(failure, action)).toBe(expected)
  })

  // Without a code of the core, the kind the failure carries decides; the words never do.
  const refused = (status) =>
    new AxiosError(`Request failed with status code ${status}`, AxiosError.ERR_BAD_REQUEST, {}, {}, { status })
  it.each([
    ['no answer', new AxiosError('Network Error', AxiosError.ERR_NETWORK), '网络连接失败，请检查网络后重试'],
    ['no answer in time', new AxiosError('timeout of 30000ms exceeded', AxiosError.ECONNABORTED), '操作超时，请稍后重试'],
    ['no answer in time, clarified', new AxiosError('timeout exceeded', AxiosError.ETIMEDOUT), '操作超时，请稍后重试'],
    ['a deadline passed', new DOMException('signal timed out', 'TimeoutError'), '操作超时，请稍后重试'],
    ['a 401 of the cloud', refused(401), '权限不足，请重新登录'],
    ['a 401 carried by a cloud error', Object.assign(new Error('凭据已失效'), { status: 401 }), '权限不足，请重新登录'],
    ['another status', refused(403), '保存失败，请重试'],
    ['the words of a network failure only', 'Network Error', '保存失败，请重试'],
    ['the words of a time-out only', new Error('request timeout of 30000ms exceeded'), '保存失败，请重试'],
    ['the words of a refusal only', new Error('401 Unauthorized'), '保存失败，请重试'],
    ['a code of the core beside a status', { error: 'DATABASE_ERROR', message: 'x', status: 401 }, '数据操作失败，请重试'],
  ])('getAppErrorUserMessage of %s', (_name, failure, expected) => {
    expect(getAppErrorUserMessage(failure, '保存')).toBe(expected)
  })

  it('uses the word 操作 by default', () => {
    expect(getAppErrorUserMessage('anything')).toBe('操作失败，请重试')
  })
})
