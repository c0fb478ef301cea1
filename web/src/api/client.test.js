// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { apiClient, toCloudRequestError, tokenUserId, resetIdentityMismatch } from './client.js'
import { pb } from './pb.js'
import { bindSession } from './session.js'
import { logClientError } from '../core/clientLog.js'
import { getAppErrorUserMessage } from '../utils/failures.js'
import { AxiosError } from 'axios'

vi.mock('../core/clientLog.js', () => ({ logClientError: vi.fn(async () => {}) }))

// An adapter that answers from `handler(config)`: {status, data, headers}.
function answerWith(handler) {
  apiClient.getClient().defaults.adapter = async (config) => {
    const { status, data = {}, headers = {} } = await handler(config)
    const response = { status, data, headers, config, statusText: String(status) }
    if (status >= 400) {
      const err = new Error(`Request failed with status code ${status}`)
      err.response = response
      err.config = config
      throw err
    }
    return response
  }
}

const jwt = (id) => `h.${btoa(JSON.stringify({ id }))}.s`

describe('apiClient', () => {
  let refresh
  let forceLogout
  let unauthorized
  beforeEach(() => {
    pb.authStore.save(jwt('u1'), null)
    refresh = vi.fn()
    forceLogout = vi.fn().mockResolvedValue()
    bindSession({ refreshToken: refresh, forceLogout, windowUserId: () => 'u1' })
    unauthorized = vi.fn()
    window.addEventListener('auth:unauthorized', unauthorized)
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })

  it('sends the token and a millisecond timestamp', async () => {
    let seen
    answerWith((c) => ((seen = c.headers), { status: 200, data: { ok: true } }))
    await expect(apiClient.get('/api/user/profile')).resolves.toEqual({ ok: true })
    expect(seen.Authorization).toBe(`Bearer ${jwt('u1')}`)
    expect(Number(seen['X-Timestamp'])).toBeGreaterThan(1.6e12)
  })

  it('refreshes once for two requests that fail together, and replays each with the new token', async () => {
    let release
    const gate = new Promise((r) => (release = r))
    let refreshes = 0
    refresh.mockImplementation(() => {
      refreshes += 1
      return gate.then(() => (pb.authStore.save(jwt('u1') + 'new', null), true))
    })
    // One shared refresh, as the session store gives it.
    let shared = null
    let asked = 0
    bindSession({
      refreshToken: () => ((asked += 1), (shared ||= refresh().finally(() => (shared = null)))),
      forceLogout,
      windowUserId: () => 'u1',
    })
    const tokens = []
    answerWith((c) => {
      tokens.push(c.headers.Authorization)
      return c.headers.Authorization.endsWith('new') ? { status: 200, data: c.url } : { status: 401 }
    })
    const both = Promise.all([apiClient.get('/api/a'), apiClient.get('/api/b')])
    // Both have met their 401 and asked for the refresh before it ends.
    await vi.waitFor(() => expect(asked).toBe(2))
    release()
    expect(await both).toEqual(['/api/a', '/api/b'])
    expect(refreshes).toBe(1)
    expect(tokens.filter((t) => t.endsWith('new'))).toHaveLength(2)
    expect(unauthorized).not.toHaveBeenCalled()
  })

  it('replays at most once: a second 401 logs out', async () => {
    refresh.mockResolvedValue(true)
    answerWith(() => ({ status: 401 }))
    await expect(apiClient.get('/api/v1/notifications')).rejects.toThrow()
    expect(refresh).toHaveBeenCalledTimes(1)
    expect(unauthorized).toHaveBeenCalledTimes(1)
    expect(pb.authStore.token).toBe('')
  })

  it('leaves the session alone on a silent path', async () => {
    answerWith(() => ({ status: 401 }))
    await expect(apiClient.post('/api/v1/system/ping', {})).rejects.toThrow()
    expect(refresh).not.toHaveBeenCalled()
    expect(unauthorized).not.toHaveBeenCalled()
  })

  it('logs out at once on a 401 without a token', async () => {
    pb.authStore.clear()
    answerWith(() => ({ status: 401 }))
    await expect(apiClient.get('/api/user/profile')).rejects.toThrow()
    expect(refresh).not.toHaveBeenCalled()
    expect(unauthorized).toHaveBeenCalledTimes(1)
  })

  it.each([[{ error: 'ACCOUNT_DISABLED' }], [{ code: 'ACCOUNT_DISABLED' }]])('forces the logout on a 403 %j', async (body) => {
    answerWith(() => ({ status: 403, data: body }))
    await expect(apiClient.get('/api/user/profile')).rejects.toThrow()
    expect(forceLogout).toHaveBeenCalledWith('account_disabled', expect.anything())
  })

  it('only rejects on any other 403', async () => {
    answerWith(() => ({ status: 403, data: { code: 'FORBIDDEN' } }))
    await expect(apiClient.get('/api/user/profile')).rejects.toThrow()
    expect(forceLogout).not.toHaveBeenCalled()
  })

  it('reports an identity mismatch once per pair of ids', async () => {
    resetIdentityMismatch()
    answerWith(() => ({ status: 200 }))
    const warn = console.warn
    const mismatches = () => warn.mock.calls.filter((c) => String(c[0]).startsWith('[API] 凭据与界面身份不一致')).length
    for (const id of ['u2', 'u2', 'u3', 'u2']) {
      pb.authStore.save(jwt(id), null)
      await apiClient.get('/api/x')
      await Promise.resolve()
    }
    expect(mismatches()).toBe(3)
    expect(logClientError.mock.calls.map(([p]) => p)).toEqual([
      { errorType: 'identity_mismatch', message: '凭据与界面身份不一致：界面 u1，token u2' },
      { errorType: 'identity_mismatch', message: '凭据与界面身份不一致：界面 u1，token u3' },
      { errorType: 'identity_mismatch', message: '凭据与界面身份不一致：界面 u1，token u2' },
    ])
  })
})

describe('cloud errors', () => {
  const fail = (status, data, headers = {}) => ({ message: 'x', response: { status, data, headers } })
  it('turns Retry-After into milliseconds only when it is a number', () => {
    expect(toCloudRequestError(fail(429, {}, { 'retry-after': '30' }), '读', 'f').retryAfterMs).toBe(30000)
    expect(toCloudRequestError(fail(429, {}, { 'retry-after': 'soon' }), '读', 'f').retryAfterMs).toBeUndefined()
  })
  it('names an ambiguous matchmaker with the verb', () => {
    const e = toCloudRequestError(fail(409, { code: 'MATCHMAKER_AMBIGUOUS' }), '改', 'f')
    expect(e.message).toBe('这个红娘在云端对应多个账号，无法确定该改哪一个，请先联系管理员核对')
    expect(e.code).toBe('MATCHMAKER_AMBIGUOUS')
  })
  // The HTTP client's code for a request without an answer is where the cloud's code goes: the
  // cloud error keeps it as its kind, and the user reads what happened, whatever the words.
  it.each([
    [AxiosError.ERR_NETWORK, '网络连接失败，请检查网络后重试'],
    [AxiosError.ECONNABORTED, '操作超时，请稍后重试'],
  ])('keeps the kind of a request that ended with %s', async (clientCode, shown) => {
    apiClient.getClient().defaults.adapter = async (config) => {
      throw new AxiosError('some words', clientCode, config)
    }
    const failure = await apiClient.get('/api/v1/feedback').catch((e) => e)
    const e = toCloudRequestError(failure, '读', '读取失败')
    expect(e.message).toBe('some words')
    expect(e.code).toBeUndefined()
    expect(getAppErrorUserMessage(e, '提交')).toBe(shown)
  })
  it('reads the id claim of a token without checking it', () => {
    expect(tokenUserId(jwt('abc'))).toBe('abc')
    expect(tokenUserId('garbage')).toBeNull()
  })
})
