// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
const { core, resetFakeShell } = await import('../testing/fakeShell.js')
const { useMemberDetail } = await import('./useMemberDetail.js')
const { useMemberStore } = await import('../stores/member.js')
const { useAuthStore } = await import('../stores/auth.js')

beforeEach(() => {
  setActivePinia(createPinia())
  resetFakeShell()
  useAuthStore().userInfo = { id: 'u1', role: 'staff', matcherDbId: 2 }
  Object.assign(core, { get_client_service_records: () => [], get_client_status_logs: () => [], get_matchmaker_by_id: () => ({ name: '王芳' }) })
})

describe('client detail state', () => {
  it('falls back to the hall row when the core answers no record', async () => {
    core.get_member_by_id = () => null
    useMemberStore().members = [{ id: 3, name: '李娜', matchmakerId: 2, _source: 'summary' }]
    const detail = useMemberDetail(() => 3)
    await detail.loadMember()
    expect(detail.member.value).toMatchObject({ id: 3, name: '李娜' })
    expect(detail.hasDetail.value).toBe(false)
    expect(detail.matchmakerName.value).toBe('王芳')

    const none = useMemberDetail(() => 4)
    await none.loadMember()
    expect(none.member.value).toBeNull()
  })

  it('shows the record before the matchmaker name has come', async () => {
    core.get_member_by_id = () => ({ id: 5, name: '周敏', matchmakerId: 2 })
    let answer
    core.get_matchmaker_by_id = () => new Promise((resolve) => (answer = resolve))
    const detail = useMemberDetail(() => 5)
    const loaded = detail.loadMember()
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'))
    expect(detail.loading.value).toBe(false)
    expect(detail.member.value.name).toBe('周敏')
    expect(detail.matchmakerName.value).toBeNull()
    answer({ name: '王芳' })
    await loaded
    expect(detail.matchmakerName.value).toBe('王芳')
  })
})
