// @vitest-environment happy-dom
import { describe, it, expect, beforeEach } from 'vitest'
import { addLoginHistory, loadLoginHistory, loginSuggestions } from './loginHistory.js'
import { localRowId, mapLocalNotification } from '../stores/notification.js'

describe('login history', () => {
  beforeEach(() => localStorage.clear())

  it('keeps five addresses per channel, newest first, moving a reused one to the top', () => {
    for (let i = 1; i <= 6; i++) addLoginHistory('email', `User${i}@X.cn `)
    expect(loadLoginHistory().email).toEqual(['user6@x.cn', 'user5@x.cn', 'user4@x.cn', 'user3@x.cn', 'user2@x.cn'])
    addLoginHistory('email', 'user3@x.cn')
    expect(loadLoginHistory().email[0]).toBe('user3@x.cn')
    expect(loadLoginHistory().email).toHaveLength(5)
    addLoginHistory('sms', '+8613800000000')
    expect(loadLoginHistory().sms).toEqual(['13800000000'])
  })

  it('suggests every entry for an empty or exact input, else the entries containing it', () => {
    const entries = ['wang@x.cn', 'li@y.cn']
    expect(loginSuggestions(entries, '')).toEqual(entries)
    expect(loginSuggestions(entries, 'WANG@x.cn')).toEqual(entries)
    expect(loginSuggestions(entries, 'y.c')).toEqual(['li@y.cn'])
  })
})

describe('local notifications', () => {
  it('splits a title in corner brackets from the content, else titles it 客户动态', () => {
    const a = mapLocalNotification({ id: 3, content: '【客户转入】  张女士已转给你', createdAt: '2026-01-01 10:00:00' })
    expect([a.id, a.title, a.content, a.source, a.is_read]).toEqual(['local:3', '客户转入', '张女士已转给你', 'local', false])
    const b = mapLocalNotification({ id: 4, content: '张女士资料已更新', createdAt: 'x' })
    expect([b.title, b.content]).toEqual(['客户动态', '张女士资料已更新'])
  })

  it.each([['local:12', 12], ['local:0', null], ['local:1.5', null], ['local:abc', null], ['local:-3', null]])(
    'row id of %s is %s',
    (id, row) => expect(localRowId(id)).toBe(row),
  )
})
