// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import {
  LruCache,
  lastViewedHistoryKey,
  openMatchResult,
  quotaDisplay,
  readLastViewedHistory,
  readStoredMatchResult,
  rememberLastViewedHistory,
  resolveHistoryId,
  toMemberSummary,
} from './match.js'
import { requireAccountId } from '../utils/session.js'

function fakeRouter(currentName) {
  const calls = []
  return {
    calls,
    currentRoute: { value: { name: currentName } },
    push: (to) => calls.push(['push', to]),
    replace: (to) => calls.push(['replace', to]),
  }
}

beforeEach(() => window.sessionStorage.clear())
afterEach(() => vi.restoreAllMocks())

describe('match result navigation', () => {
  it('stores a result without target under "analysis" and pushes a plain copy as history state', () => {
    const router = fakeRouter('MatchEngine')
    const state = { aiResult: { workOrderId: null, score: 88, analysis: '互补', pitchScript: '先聊旅行' }, when: new Date(0) }
    openMatchResult(router, state)
    const [[how, to]] = router.calls
    expect(how).toBe('push')
    expect(to.name).toBe('MatchResult')
    expect(to.params).toEqual({ id: 'analysis' })
    expect(to.state.when).toBe('1970-01-01T00:00:00.000Z')
    expect(readStoredMatchResult('analysis')).toEqual(to.state)
  })

  it('replaces the entry when already on a result page and keys the entry by the target', () => {
    const router = fakeRouter('MatchResult')
    openMatchResult(router, { targetId: 42, aiResult: { score: 70 } })
    expect(router.calls[0][0]).toBe('replace')
    expect(router.calls[0][1].params).toEqual({ id: '42' })
    expect(window.sessionStorage.getItem('matchResult_42')).toBe('{"targetId":42,"aiResult":{"score":70}}')
  })

  it('still navigates when session storage throws, and the readers give null', () => {
    const throwing = {
      getItem: () => {
        throw new Error('SecurityError')
      },
      setItem: () => {
        throw new Error('QuotaExceededError')
      },
      removeItem: () => {
        throw new Error('SecurityError')
      },
    }
    vi.spyOn(window, 'sessionStorage', 'get').mockReturnValue(throwing)
    const router = fakeRouter('MatchEngine')
    openMatchResult(router, { targetId: 7 })
    expect(router.calls).toHaveLength(1)
    rememberLastViewedHistory(3, 12)
    expect(readLastViewedHistory(3)).toBeNull()
    expect(readStoredMatchResult('7')).toBeNull()
  })
})

describe('remembered match run', () => {
  it('reads back only positive integers, per account, 0 standing for no account', () => {
    expect(lastViewedHistoryKey(null)).toBe('lastViewedHistoryId_0')
    const cases = [['12', 12], ['0', null], ['-3', null], ['1.5', null], ['abc', null]]
    for (const [stored, read] of cases) {
      window.sessionStorage.setItem('lastViewedHistoryId_5', stored)
      expect(readLastViewedHistory(5)).toBe(read)
    }
    expect(readLastViewedHistory(6)).toBeNull()
  })

  it('prefers a valid query value over the remembered one', () => {
    rememberLastViewedHistory(5, 9)
    expect(resolveHistoryId('4', 5)).toBe(4)
    expect(resolveHistoryId('0', 5)).toBe(9)
    expect(resolveHistoryId(undefined, 5)).toBe(9)
    expect(resolveHistoryId('x', 8)).toBeNull()
  })
})

describe('small helpers', () => {
  it('shows the monthly quota', () => {
    expect(quotaDisplay(null)).toEqual({ text: '—', unit: '' })
    expect(quotaDisplay({ limit: -1, used: 4 })).toEqual({ text: '不限额', unit: '' })
    expect(quotaDisplay({ limit: 0, used: 0 })).toEqual({ text: '已停用', unit: '' })
    expect(quotaDisplay({ limit: 10, used: 12 })).toEqual({ text: '0', unit: '点' })
    expect(quotaDisplay({ limit: 30, used: 12 })).toEqual({ text: '18', unit: '点' })
  })

  it('evicts the least recently used entry', () => {
    const cache = new LruCache(2)
    cache.set('a', 1).set('b', 2)
    expect(cache.get('a')).toBe(1)
    cache.set('c', 3)
    expect([cache.has('a'), cache.has('b'), cache.has('c'), cache.size]).toEqual([true, false, true, 2])
    cache.set('a', 4)
    cache.set('d', 5)
    expect([cache.get('a'), cache.has('c')]).toEqual([4, false])
  })

  it('keeps only the summary fields of a client record', () => {
    expect(toMemberSummary(null)).toBeNull()
    const summary = toMemberSummary({ id: 1, name: '张伟', phone: '13800000000', gender: 'male', mateAgeMin: 25 })
    expect(Object.keys(summary)).toEqual(['id', 'name', 'gender', 'birthDate', 'height', 'highestEducation', 'annualIncome', 'currentResidence', 'maritalStatus', 'avatarUrl'])
    expect(summary.phone).toBeUndefined()
  })
})

describe('session account id', () => {
  it('gives the account id of the session', () => {
    const auth = { matcherDbId: 17, forceLogout: vi.fn() }
    expect(requireAccountId(auth)).toBe(17)
    expect(auth.forceLogout).not.toHaveBeenCalled()
  })

  it('ends a session without an account id instead of sending some other id', () => {
    for (const matcherDbId of [undefined, null, 0, 'x']) {
      const auth = { token: 'jwt', matcherDbId, forceLogout: vi.fn() }
      expect(() => requireAccountId(auth)).toThrow('登录信息缺少账号编号，请重新登录')
      expect(auth.forceLogout).toHaveBeenCalledWith('session_expired', expect.any(Error))
    }
  })

  it('only fails a call that comes after the logout: there is no session left to end', () => {
    const auth = { token: null, matcherDbId: 0, forceLogout: vi.fn() }
    expect(() => requireAccountId(auth)).toThrow('登录信息缺少账号编号，请重新登录')
    expect(auth.forceLogout).not.toHaveBeenCalled()
  })
})
