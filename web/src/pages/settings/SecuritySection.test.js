// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus, { ElMessageBox } from 'element-plus'
import { core, calls, resetFakeShell } from '../../testing/fakeShell.js'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))

const { default: SecuritySection } = await import('./SecuritySection.vue')
const { useAuthStore } = await import('../../stores/auth.js')
const { resealResultMessage, exportPasswordProblem, EXPORT_PASSWORD_PROBLEMS } = await import('./dataFiles.js')

// The section of a signed-in administrator whose database is open; `more` adds to the session.
function mountSection(more = () => {}) {
  resetFakeShell()
  const pinia = createPinia()
  setActivePinia(pinia)
  const auth = useAuthStore()
  auth.token = 'jwt'
  auth.userInfo = { id: 'u1', role: 'admin', matcherDbId: 7 }
  auth.dbReady = true
  core.get_settings = () => ({ enableEscrow: true })
  core.get_db_path = () => '/data/pb_data/matchmaker_7.db'
  more(auth)
  return mount(SecuritySection, { global: { plugins: [pinia, ElementPlus] }, attachTo: document.body })
}

describe('the security section', () => {
  let wrapper
  beforeEach(() => {
    wrapper = mountSection()
  })
  afterEach(() => {
    wrapper.unmount()
    document.body.innerHTML = ''
    vi.restoreAllMocks()
  })

  it('says beside the export that attachment files are not in the backup', async () => {
    await flushPromises()
    const text = wrapper.text()
    expect(text.indexOf('附件文件（照片、文档等）不在备份中')).toBeGreaterThan(-1)
    expect(text.indexOf('附件文件')).toBeLessThan(text.indexOf('一键加密导出数据库'))
  })

  it.each([
    [{ outcome: 'resealed', resealed: 3, stillUnreadable: 0 }, '已恢复读取 3 项联系方式', 'success'],
    [{ outcome: 'no_escrow', resealed: 0, stillUnreadable: 0 }, '云端没有本账号的主密钥托管记录', 'warning'],
    [{ outcome: 'escrow_is_this_installation', resealed: 0, stillUnreadable: 2 }, '云端只托管了本机自己的主密钥', 'warning'],
  ])('leads restored contacts to the escrowed key and says what came of it (%o)', async (report, said, type) => {
    core.reseal_restored_contacts = () => report
    await flushPromises()
    await wrapper.find('.reseal-restored-button').trigger('click')
    await flushPromises()
    expect(calls.filter((c) => c.name === 'reseal_restored_contacts')).toEqual([
      { name: 'reseal_restored_contacts', args: { authToken: 'jwt' } },
    ])
    const shown = document.body.querySelector(`.el-message--${type}`)
    expect(shown?.textContent).toContain(said)
    expect(document.body.textContent).not.toContain('请在录入它的设备上')
  })
})

// The section decides on codes and reasons, never on the words it shows.
describe('the security section decides by code and reason', () => {
  let wrapper
  beforeEach(() => {
    vi.spyOn(ElMessageBox, 'confirm').mockResolvedValue('confirm')
    wrapper = mountSection((auth) => (auth.saltStatus = { available: true }))
  })
  afterEach(() => {
    wrapper.unmount()
    document.body.innerHTML = ''
    vi.restoreAllMocks()
  })

  const migrateButton = () => wrapper.findAll('button').find((b) => b.text() === '执行密钥迁移')

  it.each([
    [{ error: 'UNKNOWN_ERROR', message: '错误: 已经完成 cloud_salt 迁移，无需重复操作', reason: 'cloud_salt_already_migrated' }, 'info', '已迁移完成，无需重复操作', '已完成'],
    [{ error: 'UNKNOWN_ERROR', message: '错误: 已经完成 cloud_salt 迁移，无需重复操作' }, 'error', '已经完成 cloud_salt 迁移，无需重复操作', '未迁移'],
    [{ error: 'DATABASE_ERROR', message: '数据库错误: disk I/O error' }, 'error', '数据操作失败，请重试', '未迁移'],
  ])('takes a second migration as done only by its reason (%o)', async (failure, type, said, state) => {
    core.migrate_to_cloud_salt = () => {
      throw failure
    }
    await flushPromises()
    await migrateButton().trigger('click')
    await flushPromises()
    expect(calls.filter((c) => c.name === 'migrate_to_cloud_salt')).toHaveLength(1)
    expect(document.body.querySelector(`.el-message--${type}`)?.textContent).toContain(said)
    expect(wrapper.text()).toContain(`迁移状态${state}`)
  })

  it('refuses two passwords that differ as an error and asks for no place to save', async () => {
    await flushPromises()
    await wrapper.find('input[name="backup-password"]').setValue('12345678')
    await wrapper.find('input[name="backup-password-confirm"]').setValue('12345679')
    await wrapper.find('.export-button').trigger('click')
    await flushPromises()
    expect(document.body.querySelector('.el-message--error')?.textContent).toContain('两次输入的密码不一致，请重新确认')
    expect(calls.map((c) => c.name)).not.toContain('export_encrypted_backup')
  })
})

describe('exportPasswordProblem', () => {
  it.each([
    ['', '', EXPORT_PASSWORD_PROBLEMS.TOO_SHORT, '加密密码至少需要 8 位'],
    ['1234567', '1234567', EXPORT_PASSWORD_PROBLEMS.TOO_SHORT, '加密密码至少需要 8 位'],
    ['12345678', '1234567', EXPORT_PASSWORD_PROBLEMS.MISMATCH, '两次输入的密码不一致，请重新确认'],
  ])('names the problem of %j / %j by its code', (password, confirm, code, message) => {
    expect(exportPasswordProblem(password, confirm)).toEqual({ code, message })
  })
  it('has none for two equal passwords of 8 characters', () => {
    expect(exportPasswordProblem('12345678', '12345678')).toBeNull()
  })
})

describe('resealResultMessage', () => {
  it.each([
    [{ outcome: 'resealed', resealed: 0, stillUnreadable: 0 }, '没有需要恢复读取的联系方式'],
    [{ outcome: 'resealed', resealed: 2, stillUnreadable: 1 }, '已恢复读取 2 项联系方式；仍有 1 项用托管的主密钥也打不开'],
    [{ outcome: 'resealed', resealed: 0, stillUnreadable: 0, reindexed: 3 }, '联系方式都能读取；已为 3 位客户重建查重索引'],
    [{ outcome: 'rate_limited', resealed: 0, stillUnreadable: 2, retryAfterSeconds: null }, '云端每小时最多允许 3 次密钥恢复，本小时已用完；约 60 分钟后本机会自动再试。'],
  ])('counts what the escrowed key opened and what it did not (%o)', (report, text) => {
    expect(resealResultMessage(report)[0]).toBe(text)
  })
})
