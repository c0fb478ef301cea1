// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'
import { core, calls, resetFakeShell } from '../../testing/fakeShell.js'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))

const { default: SyncSection } = await import('./SyncSection.vue')
const { useAuthStore } = await import('../../stores/auth.js')
const { useSyncStore } = await import('../../stores/sync.js')
const { formatDateTime } = await import('../../utils/display.js')
const { MatchmakerNotRegisteredError } = await import('../../api/client.js')
const { reconcileAccountStatuses, statusReconcileSummary, quotaDriftSummary, conflictTypeLabel, conflictRecordLabel } =
  await import('./syncSection.js')

describe('cloud status reconciliation', () => {
  const roster = [
    { id: 1, name: '甲', status: '在职' },
    { id: 2, name: '乙', status: '已离职' },
    { id: 3, name: '丙', status: '未激活' },
    { id: 4, name: '丁', status: '在职' },
    { id: 5, name: '戊', status: '在职' },
    { id: 6, name: '己', status: '已离职' },
  ]
  const cloud = {
    1: { account_status: 'active' },
    2: { account_status: 'active' },
    4: new MatchmakerNotRegisteredError(),
    5: new Error('HTTP 502'),
    6: { account_status: 'banned' },
  }

  it('compares activated accounts one by one, skipping those the cloud does not know', async () => {
    const read = []
    const pauses = []
    const result = await reconcileAccountStatuses(roster, {
      readIdentity: async (id) => {
        read.push(id)
        if (cloud[id] instanceof Error) throw cloud[id]
        return cloud[id]
      },
      pause: async (ms) => void pauses.push(ms),
    })
    expect(read).toEqual([1, 2, 4, 5, 6])
    expect(pauses).toEqual([120, 120, 120, 120])
    expect(result.differences).toEqual([
      { id: 2, name: '乙', local: '已离职', cloud: 'active' },
      { id: 6, name: '己', local: '已离职', cloud: 'banned' },
    ])
    expect(result.failures).toEqual([{ id: 5, name: '戊', reason: 'HTTP 502' }])
    expect(statusReconcileSummary(result)).toEqual({ type: 'warning', text: '发现 2 处状态分歧；1 位读取失败（见下方清单，可重跑）' })
    expect(statusReconcileSummary({ checked: 3, differences: [], failures: [] })).toEqual({
      type: 'success', text: '已核对 3 位红娘：本地与云端账号状态一致',
    })
  })

  it('summarizes the quota scan, and warns when the column is missing', () => {
    expect(quotaDriftSummary({ columnPresent: false, total: 3 }).type).toBe('warning')
    expect(quotaDriftSummary({ columnPresent: true, total: 4, ambiguous: 1, ambiguousNonDefault: 0, divergent: 1, inSync: 1, notRegistered: 1, readFailed: 0 }).text).toBe(
      '共 4 位：歧义 1（其中值不像默认值 0）、已确认分歧 1、一致 1、未注册 1、读取失败 0',
    )
    expect([conflictTypeLabel('update_vs_delete'), conflictTypeLabel('merge')]).toEqual(['更新 vs 删除', 'merge'])
  })

  it('names the record of a conflict by its clients, and older rows by their ids', () => {
    expect(
      [
        { recordKind: 'work_order', recordUid: '3f2a9c1e-bf07-4c1d', memberId: null, clientName: '甲 × 乙' },
        { recordKind: 'work_order', recordUid: '3f2a9c1e-bf07-4c1d', memberId: null },
        { recordKind: 'member', recordUid: 'c-1', memberId: 42, fieldName: 'occupation', clientName: '孙冲突' },
        { memberId: 7 },
        { memberId: null },
      ].map(conflictRecordLabel),
    ).toEqual(['工单 甲 × 乙', '工单 3f2a9c1e', '孙冲突', '客户 #7', ''])
  })
})

describe('sync section', () => {
  let wrapper
  async function mountSection(role = 'admin', status = {}, conflicts = null) {
    setActivePinia(createPinia())
    useAuthStore().userInfo = { id: 'u1', role, matcherDbId: 7 }
    useAuthStore().dbReady = true
    core.get_sync_status = () => status
    core.get_conflict_history = () => conflicts ?? [
      { conflictId: 1, memberId: 42, conflictType: 'concurrent_update', resolution: 'incoming_wins', resolvedAt: '2026-03-01T08:00:00Z',
        recordKind: 'member', recordUid: 'c-42', fieldName: 'x.im', clientName: '孙冲突', fieldLabel: '微信号',
        keptValue: 'wx_****1111', replacedValue: 'wx_****2222', keptBy: '王主管', keptAt: '2026-03-01T07:59:58Z',
        replacedBy: '李红娘', replacedAt: '2026-03-01T07:59:59Z' },
      { conflictId: 2, memberId: null, conflictType: 'concurrent_update', resolution: 'local_wins', resolvedAt: '2026-03-01T08:00:01Z',
        recordKind: 'work_order', recordUid: 'wo-7', fieldName: '' },
    ]
    wrapper = mount(SyncSection, { global: { plugins: [ElementPlus], stubs: { transition: false } }, attachTo: document.body })
    await flushPromises()
  }
  const click = async (cls) => {
    await wrapper.find(`.${cls}`).trigger('click')
    await flushPromises()
  }

  beforeEach(() => {
    resetFakeShell()
    document.body.innerHTML = ''
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })
  afterEach(() => wrapper?.unmount())

  it('shows the status and the conflicts it reads on mount', async () => {
    await mountSection('admin', { lamportClock: 31, failedEventsCount: 2, lastApplyFailedAt: '2026-03-01T08:00:00Z', lastApplyError: '解密失败' })
    expect(calls.map((c) => c.name)).toEqual(['get_sync_status', 'get_conflict_history'])
    expect(calls[1].args).toEqual({ memberId: null, limit: 20 })
    expect(wrapper.find('.lamport').text()).toBe('31')
    expect(wrapper.find('.last-sync').text()).toBe('从未')
    expect(wrapper.find('.failed-events').classes()).toContain('danger')
    expect(wrapper.text()).toContain('同步未能完成')
    expect(wrapper.find('.conflict-table').text()).toContain('本机版本被覆盖')
    expect(wrapper.find('.conflict-table').text()).toContain('并发更新')
    // A client's row names the client, the field in the form's words and both values with their
    // authors; a work order's without names falls back to its uid.
    const first = wrapper.findAll('.conflict-table tbody tr')[0]
    expect(first.find('.conflict-client').text()).toBe('孙冲突')
    expect(first.find('.conflict-field').text()).toBe('微信号')
    expect(first.find('.conflict-kept .conflict-value').text()).toBe('wx_****1111')
    expect(first.find('.conflict-kept .conflict-who').text()).toBe(`王主管 · ${formatDateTime('2026-03-01T07:59:58Z')}`)
    expect(first.find('.conflict-replaced .conflict-value').text()).toBe('wx_****2222')
    expect(first.find('.conflict-replaced .conflict-who').text()).toContain('李红娘')
    expect(wrapper.find('.conflict-table').text()).toContain('工单 wo-7')
  })

  it('shows polling as offline while its rounds cannot reach the cloud, and running once they do', async () => {
    await mountSection('admin', { cloudReachable: false })
    const sync = useSyncStore()
    // The tag that leaves stays in the page for its transition: the state is the one that came.
    const polling = () => vi.waitFor(() => {
      const tags = wrapper.findAll('.polling-state').filter((t) => !t.classes().some((c) => c.endsWith('-leave-active')))
      expect(tags).toHaveLength(1)
      return tags[0].text()
    })
    core.start_sync_polling = () => 'Sync polling started'
    await sync.startSyncPolling()
    await flushPromises()
    expect(await polling()).toBe('离线（网络恢复后自动继续）')
    core.get_sync_status = () => ({ cloudReachable: true })
    await sync.fetchSyncStatus()
    expect(await polling()).toBe('运行中')
    core.stop_sync_polling = () => 'Sync polling stopped'
    await sync.stopSyncPolling()
    expect(await polling()).toBe('已停止')
  })

  it('tells on each side of a merged save which value stayed and who made each', async () => {
    // The matchmaker saved 168 over the administrator's 172 from a form opened before it: her
    // device kept her value, the administrator's device had its value replaced. Both name the
    // colleague as each device knows her.
    const side = { conflictType: 'concurrent_update', recordKind: 'member', recordUid: 'c-9', fieldName: 'height',
      clientName: '周客户', fieldLabel: '身高 (cm)', keptValue: '168', replacedValue: '172',
      keptAt: '2026-03-01T08:00:05Z', replacedAt: '2026-03-01T08:00:02Z', resolvedAt: '2026-03-01T08:00:06Z' }
    const rows = {
      saver: { ...side, conflictId: 'a', memberId: 9, resolution: 'local_wins', keptBy: '李红娘', replacedBy: '管理员' },
      replaced: { ...side, conflictId: 'b', memberId: 4, resolution: 'incoming_wins', keptBy: '李红娘', replacedBy: '王主管' },
    }
    const shown = {}
    for (const [device, row] of Object.entries(rows)) {
      await mountSection('staff', {}, [row])
      const tr = wrapper.find('.conflict-table tbody tr')
      shown[device] = [
        tr.find('.conflict-kept .conflict-value').text(), tr.find('.conflict-kept .conflict-who').text(),
        tr.find('.conflict-replaced .conflict-value').text(), tr.find('.conflict-replaced .conflict-who').text(),
        tr.find('.conflict-resolution').text(), tr.find('.conflict-resolution').classes('warn'),
      ]
      wrapper.unmount()
      wrapper = null
    }
    const at = (t) => formatDateTime(t)
    expect(shown.saver).toEqual(['168', `李红娘 · ${at(side.keptAt)}`, '172', `管理员 · ${at(side.replacedAt)}`, '本机版本保留', false])
    expect(shown.replaced).toEqual(['168', `李红娘 · ${at(side.keptAt)}`, '172', `王主管 · ${at(side.replacedAt)}`, '本机版本被覆盖', true])
  })

  it('tells the result of a manual sync', async () => {
    // The last sync shown is the last round that reached the cloud, not the clock's last move.
    await mountSection('admin', { lastSyncAt: '2026-03-02T09:00:00Z', lastCloudContactAt: '2026-03-01T08:00:00Z' })
    expect(wrapper.find('.last-sync').text()).toBe(formatDateTime('2026-03-01T08:00:00Z'))
    core.trigger_manual_sync = () => Promise.reject({ error: 'HTTP_ERROR', message: 'HTTP 错误: 无法连接云端，本次没有同步' })
    await click('sync-now')
    expect(document.body.textContent).toContain('无法连接云端，本次没有同步')
    expect(document.body.textContent).not.toContain('HTTP')
    expect(document.body.textContent).not.toContain('已是最新')
    core.trigger_manual_sync = () => 0
    await click('sync-now')
    expect(document.body.textContent).toContain('已是最新')
    core.trigger_manual_sync = () => 5
    await click('sync-now')
    expect(document.body.textContent).toContain('已应用 5 条更新')
  })

  it('keeps the outcome of the key actions on the page', async () => {
    await mountSection()
    core.init_sync_keys = () => '0123456789abcdef0123456789abcdef'
    await click('init-keys')
    expect(wrapper.find('.key-outcome').text()).toBe('密钥初始化成功，指纹: 0123456789abcdef...')
    core.rotate_ephemeral_key = () => Promise.reject('云端不可达')
    await click('rotate-key')
    expect(wrapper.find('.key-outcome').text()).toBe('轮换失败: 云端不可达')
  })

  it('shows the cloud reconciliation to administrators only', async () => {
    await mountSection('staff', { parentLinked: true })
    expect(wrapper.find('.scan-quota').exists()).toBe(false)
    wrapper.unmount()
    await mountSection('admin')
    core.scan_matchmaker_quota_drift = () => ({ columnPresent: false })
    await click('scan-quota')
    expect(wrapper.find('.quota-outcome').text()).toBe('本机没有额度意图位列（迁移未应用），这次对账没有可比的数据')
  })
})
