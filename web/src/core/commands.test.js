// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, vi } from 'vitest'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { createPinia, setActivePinia } from 'pinia'
import { calls, core, resetFakeShell } from '../testing/fakeShell.js'
import { useAuthStore } from '../stores/auth.js'
import * as commands from './commands.js'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))

const SRC = join(__dirname, '..')
const MODULE = 'core/commands.js'
const moduleText = readFileSync(join(SRC, MODULE), 'utf8')

// {fn, name} of every command function of the module, read from its source.
const exported = [...moduleText.matchAll(/^export const (\w+) = async \(a?\) => call\('([a-z0-9_]+)'/gm)].map((m) => ({
  fn: m[1],
  name: m[2],
}))

const camel = (name) => name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase())

function pageFiles(dir = SRC) {
  return readdirSync(dir).flatMap((entry) => {
    const path = join(dir, entry)
    if (statSync(path).isDirectory()) return pageFiles(path)
    return /\.(js|vue)$/.test(entry) && !entry.endsWith('.test.js') ? [path] : []
  })
}

// A command name as a text argument of the raw invoke, e.g. safeInvoke('get_settings' or
// invoke(`get_${x}`; the shell's own requests ("plugin|operation") are not application commands.
const RAW_CALL = /\b(safeInvoke|invoke)\s*\(\s*(['"`])([^'"`]*)\2?/g

describe('the one door to the commands', () => {
  it('is the only page file that hands a command name to the raw invoke or imports safeInvoke', () => {
    const offences = []
    for (const path of pageFiles()) {
      const file = relative(SRC, path)
      if (file === MODULE || file === 'shell/invoke.js') continue
      const text = readFileSync(path, 'utf8')
      for (const m of text.matchAll(RAW_CALL)) {
        if (file.startsWith('shell/') && m[3].includes('|')) continue
        offences.push(`${file}: ${m[0]}`)
      }
      if (/import\s*\{[^}]*\bsafeInvoke\b[^}]*\}/.test(text)) offences.push(`${file}: imports safeInvoke`)
    }
    expect(offences).toEqual([])
  })

  it('the check above finds a raw call when one is there', () => {
    const sample = "const x = await safeInvoke('get_settings')\nawait invoke(\"get_member_by_id\", { id })"
    expect([...sample.matchAll(RAW_CALL)].map((m) => m[3])).toEqual(['get_settings', 'get_member_by_id'])
  })

  it('has one function per command, named after it, and only commands the core registers', () => {
    const catalogue = readFileSync(join(SRC, '../../src/commands/catalogue.cpp'), 'utf8')
    const known = new Set([...catalogue.matchAll(/"([a-z][a-z0-9_]+)"/g)].map((m) => m[1]))
    expect(exported.length).toBeGreaterThan(100)
    expect(exported.filter(({ name }) => !known.has(name)).map(({ name }) => name)).toEqual([])
    expect(exported.filter(({ fn, name }) => fn !== camel(name))).toEqual([])
    expect(new Set(exported.map(({ name }) => name)).size).toBe(exported.length)
  })
})

describe('the session account id', () => {
  let auth

  beforeEach(() => {
    resetFakeShell()
    setActivePinia(createPinia())
    auth = useAuthStore()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })

  it.each([
    ['getMemberById', { id: 3 }, 'get_member_by_id', { id: 3, matchmakerId: 7 }],
    ['getMembers', { page: 1, pageSize: 10 }, 'get_members', { page: 1, pageSize: 10, matchmakerId: 7 }],
    ['listFolders', undefined, 'list_folders', { matchmakerId: 7 }],
    ['triggerManualSync', undefined, 'trigger_manual_sync', { matchmakerId: 7 }],
    ['resetUnrecoverableDb', undefined, 'reset_unrecoverable_db', { userId: 7 }],
    ['addMember', { data: { name: '李娜', matchmakerId: 99 } }, 'add_member', { data: { name: '李娜', matchmakerId: 7 } }],
  ])('%s takes it from the session, whatever the caller passed', async (fn, args, name, sent) => {
    auth.userInfo = { id: 'u1', role: 'staff', matcherDbId: 7 }
    core[name] = () => 'ok'
    await expect(commands[fn](args)).resolves.toBe('ok')
    expect(calls).toEqual([{ name, args: sent }])
  })

  it('without one the call is refused before the core is asked and the session is ended', async () => {
    auth.userInfo = { id: 'u1', role: 'staff', matcherDbId: 0 }
    auth.token = 'jwt'
    const ended = vi.spyOn(auth, 'forceLogout').mockResolvedValue()
    core.get_member_by_id = () => ({ id: 3 })
    await expect(commands.getMemberById({ id: 3 })).rejects.toMatchObject({ name: 'MissingAccountError' })
    expect(calls).toEqual([])
    expect(ended).toHaveBeenCalledWith('session_expired', expect.anything())
  })

  it('passes a failure of the command through unchanged', async () => {
    auth.userInfo = { id: 'u1', role: 'staff', matcherDbId: 7 }
    const failure = { error: 'DATABASE_ERROR', message: '数据库未初始化，请先登录', reason: 'db_closed' }
    core.get_settings = () => {
      throw failure
    }
    await expect(commands.getSettings()).rejects.toBe(failure)
  })
})
