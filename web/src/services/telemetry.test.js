// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { apiClient } from '../api/client.js'
import { pb } from '../api/pb.js'
import { useSettingsStore } from '../stores/settings.js'
import { flushQueue, pendingEvents, trackButtonClick } from './telemetry.js'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))

// The cloud as the usage events reach it: every request's path and token, answered 401 without one.
const sent = []
function cloud() {
  apiClient.getClient().defaults.adapter = async (config) => {
    const authorization = config.headers?.Authorization || config.headers?.authorization || null
    sent.push({ url: config.url, authorization })
    const status = authorization ? 200 : 401
    const response = { status, data: {}, headers: {}, config, statusText: String(status) }
    if (status >= 400) throw Object.assign(new Error(`Request failed with status code ${status}`), { response, config })
    return response
  }
}

beforeEach(() => {
  setActivePinia(createPinia())
  useSettingsStore().allowTelemetry = true
  sent.length = 0
  cloud()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('usage events', () => {
  it('leave with the session that recorded them, and none is sent to be refused after the logout', async () => {
    pb.authStore.save('h.eyJpZCI6InUxIn0.s', null)
    trackButtonClick('导出')
    await flushQueue()
    expect(sent).toEqual([{ url: '/api/v1/telemetry/events', authorization: expect.stringContaining('Bearer') }])

    trackButtonClick('退出前')
    pb.authStore.clear()
    trackButtonClick('退出后')
    await flushQueue()
    expect(sent).toHaveLength(1)
    expect(pendingEvents()).toEqual([])
  })
})
