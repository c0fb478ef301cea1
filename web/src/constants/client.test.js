// The page's client statuses and unreadable marker are the core's (src/models/member.hpp).
import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { MEMBER_STATUSES, UNREADABLE_MARKER } from './client.js'

const MEMBER = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../../src/models/member.hpp'), 'utf8')
const coreStatus = Object.fromEntries([...MEMBER.matchAll(/kMemberStatus(\w+) = "([^"]+)";/g)].map((m) => [m[1], m[2]]))

describe('client statuses', () => {
  it('are the core statuses a client can be given, and the core marker of an unreadable value', () => {
    const { Deleted, ...given } = coreStatus
    expect(Deleted).toBe('已删除')
    expect([...MEMBER_STATUSES].sort()).toEqual(Object.values(given).sort())
    expect(UNREADABLE_MARKER).toBe(/kUnreadableMarker = "([^"]+)";/.exec(MEMBER)[1])
  })
})
