// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { apiClient } from './client.js'
import { sendFeedback } from './feedback.js'

describe('feedback', () => {
  it('sends the screenshots themselves as files of a multipart form, without an empty contact', async () => {
    let seen
    apiClient.getClient().defaults.adapter = async (config) => {
      seen = config
      return { status: 200, data: { success: true }, headers: {}, config, statusText: 'OK' }
    }
    const shot = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], 'shot.png', { type: 'image/png' })
    const reply = await sendFeedback({ feedback_type: 'bug', content: '卡住了', contact_info: '  ' }, [{ name: '截图.png', raw: shot }])
    expect(reply).toEqual({ success: true })
    expect(seen.url).toBe('/api/v1/feedback')
    expect(seen.data).toBeInstanceOf(FormData)
    expect([...seen.data.keys()]).toEqual(['feedback_type', 'content', 'images'])
    const file = seen.data.get('images')
    expect(file.name).toBe('截图.png')
    expect(new Uint8Array(await file.arrayBuffer())).toEqual(new Uint8Array([0x89, 0x50, 0x4e, 0x47]))
  })
})
