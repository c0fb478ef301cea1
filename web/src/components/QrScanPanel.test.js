// @vitest-environment happy-dom
// The QR panel of an invitation's registration hears of the scan through the scene's own stream.
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
const wechat = { status: vi.fn(), invitationQr: vi.fn() }
vi.mock('../api/wechat.js', () => ({
  createWechatQr: vi.fn(),
  createInvitationWechatQr: (...a) => wechat.invitationQr(...a),
  getWechatQrStatus: (...a) => wechat.status(...a),
}))

const { default: QrScanPanel } = await import('./QrScanPanel.vue')
const { API_BASE } = await import('../api/base.js')

class FakeEventSource {
  static opened = []
  constructor(url) {
    this.url = url
    this.listeners = {}
    this.closed = false
    FakeEventSource.opened.push(this)
  }
  addEventListener(kind, cb) {
    this.listeners[kind] = cb
  }
  emit(kind, data) {
    this.listeners[kind]?.({ data: JSON.stringify(data) })
  }
  close() {
    this.closed = true
  }
}

beforeEach(() => {
  setActivePinia(createPinia())
  FakeEventSource.opened = []
  vi.stubGlobal('EventSource', FakeEventSource)
  wechat.invitationQr.mockReset().mockResolvedValue({ qr_url: 'data:image/svg+xml;base64,AA', scene_str: 'scene 1' })
  wechat.status.mockReset().mockResolvedValue({ status: 'WAITING' })
})
afterEach(() => vi.unstubAllGlobals())

describe('QrScanPanel for an invitation', () => {
  it('listens on the scene stream and takes only its own scene and purpose', async () => {
    const w = mount(QrScanPanel, { props: { purpose: 'invitation-registration', invitationToken: 'tok' }, global: { plugins: [ElementPlus] } })
    await flushPromises()
    expect(wechat.invitationQr).toHaveBeenCalledWith('tok')
    expect(FakeEventSource.opened.map((s) => s.url)).toEqual([`${API_BASE}/api/v1/notifications/sse/scene/scene%201`])
    const stream = FakeEventSource.opened[0]

    stream.emit('qr_scan', { scene_str: 'other', purpose: 'invitation-registration', status: 'SUCCESS' })
    stream.emit('qr_scan', { scene_str: 'scene 1', purpose: 'login', status: 'SUCCESS' })
    await flushPromises()
    expect(w.emitted('success')).toBeUndefined()

    stream.emit('qr_scan', { scene_str: 'scene 1', purpose: 'invitation-registration', status: 'SUCCESS' })
    stream.emit('qr_scan', { scene_str: 'scene 1', purpose: 'invitation-registration', status: 'SUCCESS' })
    await flushPromises()
    expect(w.emitted('success')).toEqual([['scene 1']])
    expect(stream.closed).toBe(true)
    w.unmount()
  })

  it('shows the expiry the stream reports, and closes the stream when the panel goes', async () => {
    const w = mount(QrScanPanel, { props: { purpose: 'invitation-registration', invitationToken: 'tok' }, global: { plugins: [ElementPlus] } })
    await flushPromises()
    FakeEventSource.opened[0].emit('qr_scan', { scene_str: 'scene 1', purpose: 'invitation-registration', status: 'EXPIRED' })
    await flushPromises()
    expect(w.text()).toContain('二维码已过期，请重新生成')
    expect(w.emitted('success')).toBeUndefined()
    w.unmount()

    const again = mount(QrScanPanel, { props: { purpose: 'invitation-registration', invitationToken: 'tok' }, global: { plugins: [ElementPlus] } })
    await flushPromises()
    const stream = FakeEventSource.opened[1]
    expect(stream.closed).toBe(false)
    again.unmount()
    expect(stream.closed).toBe(true)
  })
})
