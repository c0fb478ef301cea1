// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

// The core as the session sees it: commands answer from `core`, anything else is not built.
const core = {}
const calls = []
vi.mock('../shell/index.js', () => ({
  isInShell: () => true,
  listen: vi.fn(),
  invoke: vi.fn(async (name, args) => {
    calls.push([name, args])
    if (!(name in core)) throw `Command ${name} not found`
    return typeof core[name] === 'function' ? core[name](args) : core[name]
  }),
}))

const USER = { id: 'u1', matcherDbId: 7, nickname: '王主管', avatar: '', role: 'admin', created: '', parentMatcherDbId: null }

async function freshStore() {
  vi.resetModules()
  setActivePinia(createPinia())
  const { useAuthStore } = await import('./auth.js')
  return useAuthStore()
}

beforeEach(() => {
  for (const k of Object.keys(core)) delete core[k]
  calls.length = 0
  localStorage.clear()
  sessionStorage.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
})

describe('login token storage', () => {
  it('takes over a token left in local storage by an older version and removes the keys', async () => {
    localStorage.setItem('jwt_token', 'legacy.jwt.token')
    localStorage.setItem('auth_user', JSON.stringify(USER))
    const saved = []
    Object.assign(core, {
      get_secure_credential: null,
      save_secure_credential: (a) => void saved.push(a),
      set_auth_token: null,
      init_user_db: null,
      is_pepper_initialized: true,
    })
    const auth = await freshStore()
    expect(localStorage.getItem('jwt_token')).toBeNull()
    await auth.hydrateAuth()
    expect(auth.token).toBe('legacy.jwt.token')
    expect(auth.dbReady).toBe(true)
    expect(saved).toContainEqual({ key: 'auth_token', secret: 'legacy.jwt.token' })
    expect(localStorage.getItem('auth_token')).toBeNull()
  })

  it('does not put a taken-over token back into the credential store after the logout', async () => {
    localStorage.setItem('auth_token', 'legacy.jwt.token')
    localStorage.setItem('auth_user', JSON.stringify(USER))
    const saved = []
    Object.assign(core, {
      get_secure_credential: null,
      save_secure_credential: (a) => void saved.push(a.secret),
      set_auth_token: null,
      init_user_db: null,
      is_pepper_initialized: true,
      close_user_db: null,
      clear_cloud_salt: null,
      invalidate_role_cache: null,
    })
    const auth = await freshStore()
    await auth.hydrateAuth()
    await auth.logout()
    await auth.hydrateAuth() // the next navigation restores again
    expect(auth.token).toBeNull()
    expect(saved).toEqual(['legacy.jwt.token', ''])
  })

  it('keeps the token in memory only when the credential store fails, and restores from the store first', async () => {
    Object.assign(core, { set_auth_token: null, init_user_db: null, is_pepper_initialized: true })
    core.save_secure_credential = () => {
      throw '凭据写入后无法回读'
    }
    core.get_secure_credential = 'stored.in.keyring'
    localStorage.setItem('auth_user', JSON.stringify(USER))
    const auth = await freshStore()
    await auth.hydrateAuth()
    expect(auth.token).toBe('stored.in.keyring')
    expect(calls.find(([n]) => n === 'set_auth_token')[1]).toEqual({ token: 'stored.in.keyring', claimedRole: 'admin', matcherDbId: 7 })
    expect(calls.find(([n]) => n === 'init_user_db')[1]).toEqual({ userId: 7, parentMatcherDbId: null })
    for (let i = 0; i < localStorage.length; i++) expect(localStorage.getItem(localStorage.key(i))).not.toContain('stored.in.keyring')
  })

  it('keeps the token of a window with its own storage through a reload, and drops it at the logout', async () => {
    window.__CORVALEN_OWN_STORAGE__ = true
    try {
      Object.assign(core, { set_auth_token: null, init_user_db: null, is_pepper_initialized: true, close_user_db: null, clear_cloud_salt: null, invalidate_role_cache: null })
      let auth = await freshStore()
      await auth.loginWithToken('own.window.token', { user_id: 'u1', matcherDbId: 7, role: 'admin' })
      await auth.hydrateAuth()
      auth = await freshStore() // F5: a new page life in the same window
      await auth.hydrateAuth()
      expect(auth.token).toBe('own.window.token')
      expect(auth.dbReady).toBe(true)
      expect(calls.filter(([n]) => n.includes('secure_credential'))).toEqual([])
      for (let i = 0; i < localStorage.length; i++) expect(localStorage.getItem(localStorage.key(i))).not.toContain('own.window.token')
      await auth.logout()
      auth = await freshStore()
      await auth.hydrateAuth()
      expect(auth.token).toBeNull()
    } finally {
      delete window.__CORVALEN_OWN_STORAGE__
    }
  })

  it('does not restore another account in a window bound to a different one', async () => {
    sessionStorage.setItem('__corvalen_window_account__', 'u9')
    localStorage.setItem('auth_user', JSON.stringify(USER))
    core.get_secure_credential = 'tok'
    const auth = await freshStore()
    await auth.hydrateAuth()
    expect(auth.token).toBeNull()
    expect(auth.loginAbort.title).toBe('本窗口需要重新登录')
    expect(auth.loginAbort.detail).toContain('本窗口 u9，共享存储 u1')
  })
})

describe('login chain and logout', () => {
  it('forces the logout when the core does not confirm the role', async () => {
    Object.assign(core, { save_secure_credential: null, is_pepper_initialized: true, close_user_db: null, clear_cloud_salt: null, invalidate_role_cache: null })
    core.set_auth_token = () => {
      throw '云端拒绝了该凭据（HTTP 401）'
    }
    const auth = await freshStore()
    const events = []
    window.addEventListener('auth:force-logout', (e) => events.push(e.detail.reason))
    await auth.loginWithToken('tok', { user_id: 'u1', matcherDbId: 7, role: 'admin' })
    await auth.hydrateAuth()
    expect(auth.token).toBeNull()
    expect(auth.loginAbort.title).toBe('身份校验未通过')
    expect(auth.loginAbort.detail).toContain('云端拒绝了该凭据（HTTP 401）')
    expect(auth.forceLogoutInfo.reason).toBe('rbac_verification_failed')
    expect(events).toEqual(['rbac_verification_failed'])
  })

  it('forces the logout on a stored session without an account id, by its reason and not its words', async () => {
    localStorage.setItem('auth_token', 'tok')
    localStorage.setItem('auth_user', JSON.stringify({ ...USER, matcherDbId: 0 }))
    Object.assign(core, {
      get_secure_credential: null,
      save_secure_credential: null,
      set_auth_token: null,
      init_user_db: null,
      is_pepper_initialized: true,
      close_user_db: null,
      clear_cloud_salt: null,
      invalidate_role_cache: null,
    })
    const auth = await freshStore()
    await auth.hydrateAuth()
    expect(auth.forceLogoutInfo?.reason).toBe('session_expired')
    expect(auth.token).toBeNull()
  })

  it('keeps the session when the opening fails with the same words but without the reason', async () => {
    localStorage.setItem('auth_token', 'tok')
    localStorage.setItem('auth_user', JSON.stringify(USER))
    Object.assign(core, {
      get_secure_credential: null,
      save_secure_credential: null,
      set_auth_token: null,
      is_pepper_initialized: true,
      load_salt_from_disk: { available: true },
    })
    core.init_user_db = () => {
      throw '无效的用户 ID（这是一段别的报错）'
    }
    const auth = await freshStore()
    await auth.hydrateAuth()
    expect(auth.forceLogoutInfo).toBeNull()
    expect(auth.token).toBe('tok')
  })

  it('stays logged in with 本地数据未就绪 when the database does not open', async () => {
    Object.assign(core, { save_secure_credential: null, set_auth_token: null, is_pepper_initialized: true })
    core.init_user_db = () => {
      throw '数据库迁移失败: x'
    }
    const auth = await freshStore()
    await auth.loginWithToken('tok', { user_id: 'u1', matcherDbId: 7, role: 'admin' })
    await auth.hydrateAuth()
    expect(auth.token).toBe('tok')
    expect(auth.dbReady).toBe(false)
    expect(auth.dbInitializing).toBe(false)
    expect(auth.loginAbort.title).toBe('本地数据未就绪')
    expect(auth.loginAbort.detail).toContain('数据库迁移失败: x')
  })

  it('runs the first pull for a staff account without clients only', async () => {
    Object.assign(core, { save_secure_credential: null, set_auth_token: null, is_pepper_initialized: true, init_user_db: null, pull_all_staff_data: { fetchedEvents: 0 } })
    core.get_member_count = 0
    let auth = await freshStore()
    await auth.loginWithToken('tok', { user_id: 'u2', matcherDbId: 8, role: 'staff' })
    await auth.hydrateAuth()
    expect(calls.filter(([n]) => n === 'pull_all_staff_data')).toEqual([['pull_all_staff_data', { matchmakerId: 8, role: 'staff' }]])
    calls.length = 0
    core.get_member_count = 3
    auth = await freshStore()
    await auth.loginWithToken('tok', { user_id: 'u2', matcherDbId: 8, role: 'staff' })
    await auth.hydrateAuth()
    expect(calls.some(([n]) => n === 'pull_all_staff_data')).toBe(false)
  })

  it('hands the cloud address to the core at an administrator login only', async () => {
    Object.assign(core, { save_secure_credential: null, set_auth_token: null, is_pepper_initialized: true, init_user_db: null, get_member_count: 2, save_settings: null, register_device: {}, fetch_cloud_salt: { available: true }, load_salt_from_disk: null })
    for (const role of ['staff', 'admin']) {
      calls.length = 0
      const auth = await freshStore()
      await auth.loginWithToken('tok', { user_id: 'u2', matcherDbId: 8, role })
      await auth.hydrateAuth()
      await new Promise((r) => setTimeout(r, 0))
      expect(calls.some(([n]) => n === 'register_device'), role).toBe(true)
      expect(calls.filter(([n]) => n === 'save_settings').length, role).toBe(role === 'admin' ? 1 : 0)
    }
  })

  it('brings sync up for the account after a login and after a restore, and only logs its failure', async () => {
    Object.assign(core, { save_secure_credential: null, set_auth_token: null, is_pepper_initialized: true, init_user_db: null })
    let auth = await freshStore()
    const bringUp = vi.fn(async () => {
      throw new Error('keys')
    })
    auth.setSyncBringUp(bringUp)
    await auth.loginWithToken('tok', { user_id: 'u1', matcherDbId: 7, role: 'admin' })
    await auth.hydrateAuth()
    await new Promise((r) => setTimeout(r, 0))
    expect(bringUp.mock.calls).toEqual([[]])
    expect(auth.token).toBe('tok')
    expect(console.warn).toHaveBeenCalledWith('[Auth] 同步通道自举失败（登录不受影响）:', expect.any(Error))
    core.get_secure_credential = 'tok'
    localStorage.setItem('auth_user', JSON.stringify(USER))
    auth = await freshStore()
    const again = vi.fn()
    auth.setSyncBringUp(again)
    await auth.hydrateAuth()
    expect(again.mock.calls).toEqual([[]])
  })

  it('records each forced logout as a client error of its reason', async () => {
    Object.assign(core, { save_secure_credential: null, set_auth_token: null, is_pepper_initialized: true, init_user_db: null, clear_cloud_salt: null, invalidate_role_cache: null, close_user_db: null, log_client_error: null })
    const auth = await freshStore()
    await auth.loginWithToken('tok', { user_id: 'u1', matcherDbId: 7, role: 'admin' })
    await auth.hydrateAuth()
    await auth.forceLogout('session_expired')
    await auth.loginWithToken('tok', { user_id: 'u1', matcherDbId: 7, role: 'admin' })
    await auth.hydrateAuth()
    await auth.forceLogout('account_disabled', new Error('账号已停用'))
    const logged = calls.filter(([n]) => n === 'log_client_error').map(([, a]) => a.payload)
    expect(logged).toMatchObject([
      { errorType: 'ForceLogout-session_expired', message: '强制登出：session_expired', userId: 'u1' },
      { errorType: 'ForceLogout-account_disabled', message: '账号已停用' },
    ])
    expect(logged[1].stackTrace).toContain('账号已停用')
  })

  it('ignores a forced logout while the user logs out, and clears the session and the stored token', async () => {
    let finishClose
    core.close_user_db = () => new Promise((r) => (finishClose = r))
    Object.assign(core, { save_secure_credential: null, set_auth_token: null, is_pepper_initialized: true, init_user_db: null, clear_cloud_salt: null, invalidate_role_cache: null })
    const auth = await freshStore()
    await auth.loginWithToken('tok', { user_id: 'u1', matcherDbId: 7, role: 'admin' })
    await auth.hydrateAuth()
    const out = auth.logout()
    await new Promise((r) => setTimeout(r, 0))
    await auth.forceLogout('session_expired')
    expect(auth.forceLogoutInfo).toBeNull()
    finishClose()
    await out
    expect(auth.token).toBeNull()
    expect(auth.user).toBeNull()
    expect(localStorage.getItem('auth_user')).toBeNull()
    expect(calls.filter(([n]) => n === 'save_secure_credential').at(-1)[1]).toEqual({ key: 'auth_token', secret: '' })
  })
})

describe('error reports queued before the login', () => {
  const QUEUE = 'errorSentinel_offlineQueue'
  const item = (timestamp, ownerId, message) => ({
    error: { kind: 'Error', name: 'Error', message, stack: `Error: ${message}` }, version: '1.0.0', timestamp, consented: true, ownerId,
  })
  const sent = []
  // The number the queued-report sender gave the store, once it has run.
  let reported

  async function loginAs(userId) {
    vi.doMock('../api/client.js', async (importOriginal) => {
      const original = await importOriginal()
      return {
        ...original,
        apiClient: {
          ...original.apiClient,
          post: async (path, body, token) => {
            if (path === '/api/v1/telemetry/errors') sent.push({ body, token })
            return { accepted: true }
          },
        },
      }
    })
    Object.assign(core, { save_secure_credential: null, set_auth_token: null, is_pepper_initialized: true, init_user_db: null })
    const auth = await freshStore()
    const sentinel = await import('../services/errorSentinel.js')
    sentinel.registerAuthStore(auth)
    let settle
    reported = new Promise((resolve) => (settle = resolve))
    auth.setQueuedReportSender(async () => {
      const n = await sentinel.consumeOfflineQueue()
      settle(n)
      return n
    })
    await auth.loginWithToken('tok', { user_id: userId, matcherDbId: 7, role: 'admin' })
    await auth.hydrateAuth()
    return auth
  }

  beforeEach(() => {
    sent.length = 0
    document.body.innerHTML = ''
  })

  it('sends the reports of the user who logged in, keeps the others and thanks for the number sent', async () => {
    localStorage.setItem(QUEUE, JSON.stringify([item(1, 'u1', '角色校验失败'), item(2, 'u9', '别人的'), item(3, 'u1', '冷启动失败')]))
    await loginAs('u1')
    await vi.waitFor(() => expect(document.body.querySelector('.el-notification')).not.toBeNull())
    expect(document.body.querySelector('.el-notification__title').textContent).toBe('反馈已上传')
    expect(document.body.querySelector('.el-notification__content').textContent).toBe('您之前报告的 2 个问题已上传，感谢反馈')
    expect(sent.map((s) => [s.body.stack_trace, s.token])).toEqual([['Error: 角色校验失败', 'tok'], ['Error: 冷启动失败', 'tok']])
    expect(JSON.parse(localStorage.getItem(QUEUE))).toEqual([item(2, 'u9', '别人的')])
    vi.doUnmock('../api/client.js')
  })

  it('shows no notice when nothing of this user was queued', async () => {
    localStorage.setItem(QUEUE, JSON.stringify([item(2, 'u9', '别人的')]))
    await loginAs('u1')
    expect(await reported).toBe(0)
    // The store decides on the notice in a microtask after the sender's answer; a macrotask runs
    // only after those.
    await new Promise((r) => setTimeout(r, 0))
    expect(sent).toEqual([])
    expect(document.body.querySelector('.el-notification')).toBeNull()
    expect(JSON.parse(localStorage.getItem(QUEUE))).toHaveLength(1)
    vi.doUnmock('../api/client.js')
  })
})

describe('the route guard\'s wait', () => {
  it('ends once a restored session\'s database is opening, and the restore goes on to open it', async () => {
    localStorage.setItem('auth_user', JSON.stringify(USER))
    let open
    Object.assign(core, {
      get_secure_credential: 'kept.jwt',
      set_auth_token: null,
      init_user_db: () => new Promise((resolve) => (open = resolve)),
      is_pepper_initialized: true,
      load_salt_from_disk: { available: true },
    })
    const auth = await freshStore()
    await auth.whenNavigable()
    expect([auth.token, auth.dbInitializing, auth.dbReady]).toEqual(['kept.jwt', true, false])
    expect(calls.map(([name]) => name)).toContain('init_user_db')
    open(null)
    await auth.hydrateAuth()
    expect([auth.dbInitializing, auth.dbReady]).toEqual([false, true])
  })

  it('ends at once for a device without a kept session', async () => {
    Object.assign(core, { get_secure_credential: null })
    const auth = await freshStore()
    await auth.whenNavigable()
    expect([auth.token, auth.dbInitializing]).toEqual([null, false])
  })
})
