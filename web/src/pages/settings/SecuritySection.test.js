// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'
import { core, calls, resetFakeShell } from '../../testing/fakeShell.js'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))

const { default: SecuritySection } = await import('./SecuritySection.vue')
const { useAuthStore } = await import('../../stores/auth.js')
const { resealResultMessage } = await import('./dataFiles.js')

describe('the security section', () => {
  let wrapper
  beforeEach(() => {
    resetFakeShell()
    const pinia = createPinia()
    setActivePinia(pinia)
    const auth = useAuthStore()
    auth.token = 'jwt'
    auth.userInfo = { id: 'u1', role: 'admin', matcherDbId: 7 }
    auth.dbReady = true
    core.get_settings = () => ({ enableEscrow: true })
    core.get_db_path = () => '/data/pb_data/matchmaker_7.db'
    wrapper = mount(SecuritySection, { global: { plugins: [pinia, ElementPlus] }, attachTo: document.body })
  })
  afterEach(() => {
    wrapper.unmount()
    document.body.innerHTML = ''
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
