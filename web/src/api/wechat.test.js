import { describe, it, expect, vi, afterEach } from 'vitest'
import { getWechatQrStatus } from './wechat.js'
import { parseAppError } from '../utils/failures.js'

describe('getWechatQrStatus', () => {
  afterEach(() => vi.unstubAllGlobals())

  // The poll decides on the reason; the texts stay what they were.
  it.each([
    [429, '429 Too Many Requests - rate limited', 'rate_limited'],
    [404, 'Status check failed: 404', 'qr_scene_not_found'],
    [502, 'Status check failed: 502', null],
  ])('gives a refused status (%i) its reason beside its text', async (status, message, reason) => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status })))
    const failure = await getWechatQrStatus('scene-1', 'http://cloud').catch((e) => e)
    expect(parseAppError(failure)).toEqual({ code: null, message, reason })
    expect(fetch).toHaveBeenCalledWith('http://cloud/api/v1/auth/wechat-qr/status/scene-1')
  })

  it('answers the reply of a status that is there', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"status":"WAITING"}', { status: 200 })))
    expect(await getWechatQrStatus('s', 'http://cloud')).toEqual({ status: 'WAITING' })
  })
})
