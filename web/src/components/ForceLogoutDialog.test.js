// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus, { ElMessage } from 'element-plus'
import * as Icons from '@element-plus/icons-vue'

vi.mock('../shell/index.js', () => ({
  isInShell: () => true,
  listen: vi.fn(),
  invoke: vi.fn(async (name) => {
    throw `Command ${name} not found`
  }),
}))
// The cloud's error path: what reached it, or a network failure.
const sent = []
let cloudDown = false
vi.mock('../api/client.js', async (original) => ({
  ...(await original()),
  apiClient: {
    post: vi.fn(async (path, body, token) => {
      if (cloudDown) throw new Error('Network Error')
      sent.push({ path, body, token })
      return { accepted: true }
    }),
  },
}))

const { default: ForceLogoutDialog } = await import('./ForceLogoutDialog.vue')
const { useAuthStore } = await import('../stores/auth.js')
const { QUEUE_KEY } = await import('../services/errorSentinel.js')

const footerButtons = () =>
  [...document.body.querySelectorAll('.force-logout-dialog .el-dialog__footer button')].map((b) => b.textContent.trim())
const openDialogTitles = () =>
  [...document.body.querySelectorAll('.el-overlay')]
    .filter((o) => o.style.display !== 'none')
    .map((o) => o.querySelector('.el-dialog__title')?.textContent)

async function showDialog(info) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const auth = useAuthStore()
  const w = mount(ForceLogoutDialog, { global: { plugins: [pinia, ElementPlus], components: Icons }, attachTo: document.body })
  auth.forceLogoutInfo = { ts: Date.now(), ...info }
  await flushPromises()
  return { w, auth }
}
async function clickReport() {
  ;[...document.body.querySelectorAll('.force-logout-dialog .el-dialog__footer button')]
    .find((b) => b.textContent.includes('报告此问题'))
    .click()
  await flushPromises()
}

beforeEach(() => {
  document.body.innerHTML = ''
  localStorage.clear()
  sent.length = 0
  cloudDown = false
  vi.restoreAllMocks()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('报告此问题 of the forced-logout dialog', () => {
  it('is offered only when the logout carries an error', async () => {
    const { w } = await showDialog({ reason: 'admin_kick' })
    expect(footerButtons()).toEqual(['联系客服', '返回登录'])
    w.unmount()
  })

  it('uploads with the ended session token and closes', async () => {
    const success = vi.spyOn(ElMessage, 'success').mockImplementation(() => {})
    const { w, auth } = await showDialog({
      reason: 'rbac_verification_failed', error: new Error('role check refused'), token: 'old.jwt', ownerId: 'u1',
    })
    expect(footerButtons()).toEqual(['报告此问题', '联系客服', '返回登录'])
    await clickReport()
    expect(sent).toHaveLength(1)
    expect(sent[0].path).toBe('/api/v1/telemetry/errors')
    expect(sent[0].token).toBe('old.jwt')
    expect(sent[0].body.error_name).toBe('Error')
    expect(success).toHaveBeenCalledWith('报告已上传，感谢反馈')
    expect(auth.forceLogoutInfo).toBeNull()
    expect(localStorage.getItem(QUEUE_KEY)).toBeNull()
    w.unmount()
  })

  it('keeps the report for the owner when the cloud cannot be reached, and closes', async () => {
    cloudDown = true
    const success = vi.spyOn(ElMessage, 'success').mockImplementation(() => {})
    const { w, auth } = await showDialog({
      reason: 'session_expired', error: { error: 'HTTP_ERROR', message: 'token expired' }, token: 'old.jwt', ownerId: 'u1',
    })
    await clickReport()
    expect(success).toHaveBeenCalledWith('已记录，将在您下次登录后自动上传，感谢反馈')
    const queue = JSON.parse(localStorage.getItem(QUEUE_KEY))
    expect(queue).toHaveLength(1)
    expect(queue[0]).toMatchObject({ consented: true, ownerId: 'u1', error: { name: 'HTTP_ERROR', message: 'token expired' } })
    expect(auth.forceLogoutInfo).toBeNull()
    w.unmount()
  })

  it('warns and opens the contact dialog when the report can be neither sent nor kept', async () => {
    cloudDown = true
    const warning = vi.spyOn(ElMessage, 'warning').mockImplementation(() => {})
    const { w, auth } = await showDialog({ reason: 'rbac_verification_failed', error: new Error('boom'), token: null, ownerId: null })
    await clickReport()
    expect(warning).toHaveBeenCalledWith('报告保存失败，请直接联系客服反馈')
    expect(auth.forceLogoutInfo).not.toBeNull()
    expect(openDialogTitles()).toContain('联系客服')
    expect(localStorage.getItem(QUEUE_KEY)).toBeNull()
    w.unmount()
  })
})
