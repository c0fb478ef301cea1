// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

// The core answers from `core`; the session is a plain object whose account id a test may take away.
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
const session = { token: 'jwt', matcherDbId: 7, forceLogout: vi.fn(async () => {}) }
vi.mock('./auth.js', () => ({ useAuthStore: () => session }))

const { useMemberStore } = await import('./member.js')
const { bindAccountSession } = await import('../utils/session.js')
bindAccountSession(() => session)

const rows = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `c${i + 1}` }))

beforeEach(() => {
  setActivePinia(createPinia())
  for (const k of Object.keys(core)) delete core[k]
  calls.length = 0
  session.matcherDbId = 7
  session.forceLogout.mockClear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('fetchMembers', () => {
  it('asks for the page with the account id and marks every row as a list summary', async () => {
    core.get_members = { data: rows(2), total: 42 }
    const store = useMemberStore()
    await store.fetchMembers({ gender: 'female' }, 3, 50)
    expect(calls).toEqual([['get_members', { filter: { gender: 'female' }, page: 3, pageSize: 50, matchmakerId: 7 }]])
    expect(store.members.map((m) => m._source)).toEqual(['summary', 'summary'])
    expect([store.total, store.currentPage, store.pageSize, store.loading]).toEqual([42, 3, 50, false])
  })

  it('a fetch with only a filter goes back to 20 rows; a page change keeps filter and size', async () => {
    core.get_members = { data: [], total: 0 }
    const store = useMemberStore()
    await store.fetchMembers({}, 1, 50)
    await store.fetchMembers({ keyword: '王' })
    expect(calls.at(-1)[1]).toMatchObject({ filter: { keyword: '王' }, page: 1, pageSize: 20 })
    await store.changePage(2, 100)
    await store.changePage(3)
    expect(calls.at(-1)[1]).toMatchObject({ filter: { keyword: '王' }, page: 3, pageSize: 100 })
  })

  it('a null answer or a failure leaves an empty list and never rejects', async () => {
    const store = useMemberStore()
    core.get_members = { data: rows(3), total: 3 }
    await store.fetchMembers()
    core.get_members = null
    await store.fetchMembers()
    expect([store.members.length, store.total]).toEqual([0, 0])
    store.members = rows(1)
    core.get_members = () => {
      throw { error: 'UNKNOWN_ERROR', message: '数据量过大（20000条），请使用分页查询（每页最多100条）' }
    }
    await expect(store.fetchMembers({}, 1, 500)).resolves.toBeUndefined()
    expect([store.members.length, store.total, store.loading]).toEqual([0, 0, false])
  })

  it('a session without an account id asks for a new login and never acts for account 1', async () => {
    session.matcherDbId = 0
    core.get_members = { data: rows(1), total: 1 }
    const store = useMemberStore()
    await store.fetchMembers()
    expect(calls).toEqual([])
    expect(session.forceLogout).toHaveBeenCalledWith('session_expired', expect.any(Error))
    await expect(store.addMember({ name: 'x' })).rejects.toThrow('重新登录')
    expect(calls).toEqual([])
  })
})

describe('client actions', () => {
  it('addMember writes the owner and refetches page 1 of the last filter at the current size', async () => {
    core.get_members = { data: [], total: 0 }
    core.add_member = 99
    const store = useMemberStore()
    await store.fetchMembers({ status: '服务中' }, 4, 50)
    calls.length = 0
    expect(await store.addMember({ name: '新人', matchmakerId: 1 })).toBe(99)
    expect(calls[0]).toEqual(['add_member', { data: { name: '新人', matchmakerId: 7 } }])
    expect(calls[1][1]).toMatchObject({ filter: { status: '服务中' }, page: 1, pageSize: 50 })
    core.add_member = null
    expect(await store.addMember({ name: 'n' })).toBe(-1)
  })

  it('a status change shows only after the core accepted it', async () => {
    core.get_members = { data: [{ id: 5, status: '待审核' }], total: 1 }
    const store = useMemberStore()
    await store.fetchMembers()
    core.update_member_status = () => {
      throw '数据库错误'
    }
    await expect(store.updateMemberStatus(5, '服务中')).rejects.toBe('数据库错误')
    expect(store.members[0].status).toBe('待审核')
    core.update_member_status = null
    await store.updateMemberStatus(5, '服务中')
    expect(store.members[0].status).toBe('服务中')
  })
})
