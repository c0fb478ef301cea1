// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createRouter, createMemoryHistory } from 'vue-router'
import ElementPlus from 'element-plus'
import * as Icons from '@element-plus/icons-vue'
import { core, calls, listen, resetFakeShell } from '../testing/fakeShell.js'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))

const { default: RestoredContactsNotice } = await import('./RestoredContactsNotice.vue')
const { default: MemberFormPanel } = await import('./form/MemberFormPanel.vue')
const { default: ClientDetail } = await import('../pages/crm/ClientDetail.vue')
const { useAuthStore } = await import('../stores/auth.js')
const { DUPLICATES_UNCHECKED_TEXT, RESTORED_CONTACTS_EVENT } = await import('../stores/restoredContacts.js')

const status = (state, extra = {}) => ({
  state, reason: null, resealed: 0, stillUnreadable: 0, reindexed: 0, retryAt: null, ...extra,
})
const NO_ESCROW = status('failed', { reason: 'no_escrow', stillUnreadable: 2 })

// The core's events as the page's listeners receive them.
let handlers
function emit(payload) {
  for (const h of handlers[RESTORED_CONTACTS_EVENT] ?? []) h({ event: RESTORED_CONTACTS_EVENT, payload })
}

let pinia
let wrappers
function mountWith(component, options = {}) {
  const w = mount(component, {
    ...options,
    global: { plugins: [pinia, ElementPlus, ...(options.plugins ?? [])], components: Icons, stubs: options.stubs },
    attachTo: document.body,
  })
  wrappers.push(w)
  return w
}
const names = () => calls.map((c) => c.name)

beforeEach(() => {
  resetFakeShell()
  handlers = {}
  listen.mockImplementation(async (event, cb) => {
    ;(handlers[event] ??= new Set()).add(cb)
    return () => handlers[event].delete(cb)
  })
  pinia = createPinia()
  setActivePinia(pinia)
  const auth = useAuthStore()
  auth.token = 'jwt'
  auth.userInfo = { id: 'u1', role: 'admin', matcherDbId: 7 }
  auth.dbReady = true
  wrappers = []
})
afterEach(() => {
  for (const w of wrappers) w.unmount()
  document.body.innerHTML = ''
  listen.mockReset()
})

describe('the notice of contacts restored from another computer', () => {
  it('says while they are read, then that they are, from the core’s event alone', async () => {
    core.restored_contacts_status = () => status('running')
    const w = mountWith(RestoredContactsNotice)
    await flushPromises()
    expect(w.text()).toContain('正在读取从另一台电脑恢复的联系方式')
    expect(w.find('.restored-contacts-retry').exists()).toBe(false)

    emit(status('done', { resealed: 2, reindexed: 1 }))
    await flushPromises()
    expect(w.text()).toContain('2 项联系方式已改用本机密钥加密，1 位客户可以按手机号、微信搜索和查重了')
    await w.find('.el-alert__close-btn').trigger('click')
    expect(w.find('.restored-contacts-notice').exists()).toBe(false)
    expect(names()).toEqual(['restored_contacts_status'])
  })

  it('says nothing when nothing was restored, or the restore needed no work', async () => {
    for (const s of [status('none'), status('done')]) {
      core.restored_contacts_status = () => s
      const w = mountWith(RestoredContactsNotice)
      await flushPromises()
      expect(w.find('.restored-contacts-notice').exists()).toBe(false)
    }
  })

  it('tells what to do without an escrowed key, and its retry runs the recovery again', async () => {
    core.restored_contacts_status = () => NO_ESCROW
    core.retry_restored_contacts = () => status('running')
    const w = mountWith(RestoredContactsNotice)
    await flushPromises()
    expect(w.text()).toContain('仍有 2 项联系方式本机读不出')
    expect(w.text()).toContain('请在那台电脑上联网登录一次')
    await w.find('.restored-contacts-retry').trigger('click')
    await flushPromises()
    expect(names()).toEqual(['restored_contacts_status', 'retry_restored_contacts'])
    expect(w.text()).toContain('正在读取')
  })

  it('tells when a run that met the cloud’s limit tries again', async () => {
    core.restored_contacts_status = () => status('failed', { reason: 'rate_limited', stillUnreadable: 2, retryAt: '2026-03-01T08:30:00+00:00' })
    const w = mountWith(RestoredContactsNotice)
    await flushPromises()
    expect(w.text()).toMatch(/每小时最多允许 3 次密钥恢复，本小时已用完；本机将于 \d\d:30 自动再试/)
  })
})

describe('until the restored contacts read', () => {
  it('a new client is warned that duplicates cannot be checked, an edited one is not', async () => {
    core.restored_contacts_status = () => NO_ESCROW
    mountWith(RestoredContactsNotice)
    await flushPromises()
    const stubs = { FormBasicInfo: true, FormJobAssets: true, FormMateCriteria: true, FormSystemInfo: true, ScrollablePanel: true }
    const fresh = mountWith(MemberFormPanel, { stubs })
    expect(fresh.find('.duplicates-unchecked').text()).toContain(DUPLICATES_UNCHECKED_TEXT)
    const edited = mountWith(MemberFormPanel, { stubs, props: { initialData: { id: 5, name: '林小姐' } } })
    expect(edited.find('.duplicates-unchecked').exists()).toBe(false)

    emit(status('done', { resealed: 2, reindexed: 1 }))
    await flushPromises()
    expect(fresh.find('.duplicates-unchecked').exists()).toBe(false)
  })

  describe('the repair of a contact field that does not read', () => {
    const CLIENT = { id: 5, name: '林小姐', matchmakerId: 7, phone: '«unreadable»', wechat: '«unreadable»' }
    async function openClient() {
      core.get_member_by_id = () => ({ ...CLIENT })
      core.get_client_service_records = () => []
      core.get_client_status_logs = () => []
      core.get_matchmaker_by_id = () => ({ name: '王主管' })
      const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/crm/client/:id', name: 'ClientDetail', component: ClientDetail }] })
      await router.push('/crm/client/5')
      const stubs = { AttachmentManager: true, Timeline: true, PosterDialog: true, ServiceRecordDialog: true, DetailProfileHeader: true, DynamicTable: true }
      const w = mountWith(ClientDetail, { plugins: [router], stubs })
      await flushPromises()
      return w
    }
    // The notice has read `now`; the repair of the client's unreadable contacts is pressed.
    async function pressRepair(now) {
      core.restored_contacts_status = () => now
      mountWith(RestoredContactsNotice)
      const w = await openClient()
      await w.find('.repair-button').trigger('click')
      await flushPromises()
      return w
    }

    it('leads to the recovery of the restored contacts, and shows them once they read', async () => {
      core.retry_restored_contacts = () => status('running')
      const w = await pressRepair(NO_ESCROW)
      expect(names()).toContain('retry_restored_contacts')
      expect(names()).not.toContain('repair_member_sensitive_labels')
      expect(document.body.querySelector('.el-message')?.textContent).toContain('正在用云端托管的主密钥读取从另一台电脑恢复的联系方式')
      expect(document.body.textContent).not.toContain('请在录入它的设备上查看')

      core.get_member_by_id = () => ({ ...CLIENT, phone: '13812345678', wechat: 'wx_lin01' })
      emit(status('done', { resealed: 2, reindexed: 1 }))
      await flushPromises()
      expect(w.text()).toContain('13812345678')
    })

    it('repairs the field’s label as before when nothing restored waits', async () => {
      core.repair_member_sensitive_labels = () => ({ readable: [], stillUnreadable: ['phone'], skipped: [{ field: 'phone', retryable: false }] })
      await pressRepair(status('none'))
      expect(names()).toContain('repair_member_sensitive_labels')
      expect(names()).not.toContain('retry_restored_contacts')
    })
  })
})
