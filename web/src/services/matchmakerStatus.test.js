import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'

const core = {}
const calls = []
vi.mock('../shell/index.js', () => ({
  isInShell: () => true,
  invoke: vi.fn(async (name, args) => {
    calls.push({ name, args })
    if (!(name in core)) throw `Command ${name} not found`
    return core[name](args)
  }),
}))
const cloud = { status: vi.fn() }
vi.mock('../api/staff.js', async (importOriginal) => ({
  ...(await importOriginal()),
  setMatchmakerAccountStatus: (...a) => cloud.status(...a),
}))

const { changeMatchmakerStatus, statusErrorMessage, STATUS_TEXTS } = await import('./matchmakerStatus.js')
const { MatchmakerBannedError, MatchmakerNotRegisteredError, CloudRequestError } = await import('../api/client.js')

const failureOf = (p) => p.then(() => null, (e) => e)

beforeEach(() => {
  calls.length = 0
  for (const k of Object.keys(core)) delete core[k]
  cloud.status.mockReset()
  core.update_matchmaker_status = () => null
})
afterEach(() => vi.useRealTimers())

describe('changeMatchmakerStatus', () => {
  it('refuses to resign a matchmaker who still has clients and open work orders, and sends nothing', async () => {
    core.check_matchmaker_dependencies = () => ({ memberCount: 2, activeOrderCount: 1 })
    const e = await failureOf(changeMatchmakerStatus(5, 'disabled', '在职'))
    expect(e.name).toBe('MatchmakerHasDependenciesError')
    expect(statusErrorMessage(e)).toBe('该红娘名下还有 2 位客户、1 个进行中工单，请先转移处理后再设为已离职')
    expect(cloud.status).not.toHaveBeenCalled()
    expect(calls.map((c) => c.name)).toEqual(['check_matchmaker_dependencies'])
  })

  it('changes the cloud first and then the local row', async () => {
    core.check_matchmaker_dependencies = () => null
    cloud.status.mockResolvedValue({ changed: true })
    expect(await changeMatchmakerStatus(5, 'disabled', '在职')).toEqual({ cloudChanged: true, localApplied: true })
    expect(cloud.status).toHaveBeenCalledWith(5, 'disabled')
    expect(calls.at(-1)).toEqual({ name: 'update_matchmaker_status', args: { id: 5, status: '已离职' } })
  })

  it('sends an already resigned row to the cloud again without the check or a local write', async () => {
    cloud.status.mockResolvedValue({ changed: false })
    expect(await changeMatchmakerStatus(5, 'disabled', '已离职')).toEqual({ cloudChanged: false, localApplied: true })
    expect(calls).toEqual([])
  })

  it('restores without a dependency check and reports a failed local write', async () => {
    cloud.status.mockResolvedValue({ changed: true })
    core.update_matchmaker_status = () => {
      throw { error: 'DATABASE_ERROR', message: '更新状态失败: locked' }
    }
    vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await changeMatchmakerStatus(5, 'active', '已离职')).toEqual({ cloudChanged: true, localApplied: false })
    expect(calls.map((c) => c.name)).toEqual(['update_matchmaker_status'])
  })

  it('leaves the local row alone when the cloud does not answer within 8 s', async () => {
    vi.useFakeTimers()
    core.check_matchmaker_dependencies = () => ({ memberCount: 0, activeOrderCount: 0 })
    cloud.status.mockReturnValue(new Promise(() => {}))
    const outcome = failureOf(changeMatchmakerStatus(5, 'disabled', '在职'))
    await vi.advanceTimersByTimeAsync(8000)
    const e = await outcome
    expect(e.name).toBe('TimeoutError')
    expect(e.message).toBe('同步云端账号状态：等待超过 8000ms，结果未确认')
    expect(statusErrorMessage(e)).toBe('请求已发出、结果未确认；请按上方状态行处理（会自动重读）。')
    expect(calls.map((c) => c.name)).toEqual(['check_matchmaker_dependencies'])
  })
})

describe('statusErrorMessage', () => {
  it.each([
    [new MatchmakerBannedError(), STATUS_TEXTS.banned],
    [new MatchmakerNotRegisteredError(), STATUS_TEXTS.notRegistered],
    [new CloudRequestError('Network Error'), STATUS_TEXTS.cloudFailed],
    [{ error: 'UNKNOWN_ERROR', message: '错误: 未找到该红娘记录' }, '未找到该红娘记录'],
    ['boom', '恢复在职失败，请重试'],
  ])('%o reads %s', (error, text) => {
    expect(statusErrorMessage(error, '恢复在职')).toBe(text)
  })
})
