// @vitest-environment happy-dom
// The page's object-store uploads against an in-memory object store that speaks the multipart
// protocol and checks the security token of every request as the stand-in does.
import { describe, it, expect, vi, beforeEach } from 'vitest'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
const { core, resetFakeShell } = await import('../testing/fakeShell.js')
const { useOssUpload, PART_SIZE, STS_REFRESH_MS } = await import('./useOssUpload.js')
const { createObjectStoreClient } = await import('../api/objectStore.js')

// Credentials numbered in the order they were issued; each covers the keys under its prefix.
function credentialDesk() {
  const issued = []
  const ask = vi.fn(async (params) => {
    const n = issued.length + 1
    const prefix = params?.prefix || 'ai-tmp'
    const c = { region: 'vantlor-local', bucket: 'corvalen-ai', accessKeyId: `STS.${n}`, accessKeySecret: `s${n}`, stsToken: `token-${n}`, objectKey: `${prefix}/7/${n}/${params?.filename || 'file'}`, endpoint: 'http://localhost:9999', scope: `${prefix}/7/` }
    issued.push(c)
    return c
  })
  return { ask, issued }
}

function objectStore(desk, { failures = 0 } = {}) {
  const uploads = new Map()
  const objects = new Map()
  const requests = []
  let inFlight = 0
  let maxInFlight = 0
  let left = failures
  const fetch = async (url, { method, headers, body }) => {
    const u = new URL(url)
    const key = decodeURIComponent(u.pathname.slice(1))
    requests.push({ method, host: u.host, search: u.search, token: headers['x-oss-security-token'] })
    const cred = desk.issued.find((c) => c.stsToken === headers['x-oss-security-token'])
    const refuse = (status, code) => new Response(`<Error><Code>${code}</Code><Message>refused</Message></Error>`, { status })
    if (left > 0) {
      left -= 1
      return refuse(503, 'ServiceUnavailable')
    }
    if (!cred || !key.startsWith(cred.scope)) return refuse(403, 'AccessDenied')
    if (method === 'POST' && u.searchParams.has('uploads')) {
      const id = `up${uploads.size + 1}`
      uploads.set(id, { key, type: headers['Content-Type'], parts: new Map() })
      return new Response(`<InitiateMultipartUploadResult><UploadId>${id}</UploadId></InitiateMultipartUploadResult>`)
    }
    const up = uploads.get(u.searchParams.get('uploadId'))
    if (!up || up.key !== key) return refuse(404, 'NoSuchUpload')
    if (method === 'PUT') {
      inFlight += 1
      maxInFlight = Math.max(maxInFlight, inFlight)
      const bytes = new Uint8Array(await body.arrayBuffer())
      await new Promise((r) => setTimeout(r, 5))
      inFlight -= 1
      const n = Number(u.searchParams.get('partNumber'))
      up.parts.set(n, bytes)
      return new Response('', { headers: { ETag: `"e${n}"` } })
    }
    const listed = [...body.matchAll(/<PartNumber>(\d+)<\/PartNumber><ETag>&quot;e(\d+)&quot;<\/ETag>/g)].map((m) => Number(m[1]))
    const chunks = listed.map((n) => up.parts.get(n))
    const whole = new Uint8Array(chunks.reduce((a, c) => a + c.length, 0))
    let at = 0
    for (const c of chunks) {
      whole.set(c, at)
      at += c.length
    }
    objects.set(key, { bytes: whole, type: up.type, parts: chunks.map((c) => c.length) })
    return new Response('<CompleteMultipartUploadResult><ETag>"x"</ETag></CompleteMultipartUploadResult>')
  }
  return { fetch, objects, requests, maxInFlight: () => maxInFlight }
}

function bytes(n) {
  const b = new Uint8Array(n)
  for (let i = 0; i < n; i += 1) b[i] = (i * 31 + 7) % 251
  return b
}

// Byte-wise equality; the matcher's deep comparison of megabytes takes far too long.
const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i])

function uploader(desk, store, { clock } = {}) {
  const waits = []
  const upload = useOssUpload({
    wait: async (ms) => waits.push(ms),
    getCredentials: desk.ask,
    createClient: (opts) => createObjectStoreClient({ ...opts, fetch: store.fetch, ...(clock ? { now: () => clock.now } : {}) }),
  })
  return { ...upload, waits }
}

beforeEach(() => resetFakeShell())

describe('uploadFile', () => {
  it('sends a file in 1 MiB parts, three at a time, under the asked prefix, with progress per part', async () => {
    const desk = credentialDesk()
    const store = objectStore(desk)
    const content = bytes(4 * PART_SIZE + 1000)
    const file = new File([content], 'me.png', { type: 'image/png' })
    const seen = []
    const up = uploader(desk, store)

    const key = await up.uploadFile(file, { prefix: 'avatars', onProgress: (p) => seen.push(p) })

    expect(key).toBe('avatars/7/1/me.png')
    expect(desk.ask).toHaveBeenCalledWith({ prefix: 'avatars', filename: 'me.png' })
    const stored = store.objects.get(key)
    expect(stored.parts).toEqual([PART_SIZE, PART_SIZE, PART_SIZE, PART_SIZE, 1000])
    expect(sameBytes(stored.bytes, content)).toBe(true)
    expect(stored.type).toBe('image/png')
    expect(store.maxInFlight()).toBe(3)
    expect(store.requests[0].host).toBe('corvalen-ai.vantlor-local.localhost:9999')
    expect(seen).toEqual([20, 40, 60, 80, 100])
    expect(up.progress.value).toBe(100)
    expect(up.isUploading.value).toBe(false)
  })

  it('with a progress function asks for credentials without a query', async () => {
    const desk = credentialDesk()
    const store = objectStore(desk)
    const up = uploader(desk, store)
    const key = await up.uploadFile(new File([bytes(10)], 'a.pdf'), () => {})
    expect(desk.ask).toHaveBeenCalledWith(undefined)
    expect(key).toBe('ai-tmp/7/1/file')
    expect(store.objects.get(key).bytes).toEqual(bytes(10))
  })

  it('renews the credentials for the prefix once they are 840 s old, and the later parts carry the new token', async () => {
    const desk = credentialDesk()
    const store = objectStore(desk)
    const clock = { now: 0 }
    const up = uploader(desk, store, { clock })
    const file = new File([bytes(5 * PART_SIZE)], 'big.jpg', { type: 'image/jpeg' })
    const key = await up.uploadFile(file, {
      prefix: 'avatars',
      onProgress: (p) => {
        if (p === 40) clock.now += STS_REFRESH_MS
      },
    })
    expect(desk.ask.mock.calls).toEqual([[{ prefix: 'avatars', filename: 'big.jpg' }], [{ prefix: 'avatars' }]])
    const tokens = store.requests.map((r) => r.token)
    expect(tokens[0]).toBe('token-1')
    expect(tokens.at(-1)).toBe('token-2')
    expect(tokens.filter((t) => t === 'token-2').length).toBeGreaterThan(0)
    expect(sameBytes(store.objects.get(key).bytes, bytes(5 * PART_SIZE))).toBe(true)
  })

  it('retries with fresh credentials after waits of 1 s and 2 s, reporting 0 again at each attempt', async () => {
    const desk = credentialDesk()
    const store = objectStore(desk, { failures: 2 })
    const seen = []
    const up = uploader(desk, store)
    const key = await up.uploadFile(new File([bytes(100)], 'x.png'), { prefix: 'avatars', onProgress: (p) => seen.push(p) })
    expect(up.waits).toEqual([1000, 2000])
    expect(seen).toEqual([0, 0, 100])
    expect(desk.ask).toHaveBeenCalledTimes(3)
    expect(key).toBe('avatars/7/3/x.png')
  })

  it('gives up after the fourth failure with the last message', async () => {
    const desk = credentialDesk()
    const store = objectStore(desk, { failures: 10 })
    const up = uploader(desk, store)
    await expect(up.uploadFile(new File([bytes(1)], 'x.png'), { prefix: 'avatars' })).rejects.toMatchObject({
      message: '对象存储拒绝了请求: ServiceUnavailable: refused',
      kind: 'store',
    })
    expect(up.waits).toEqual([1000, 2000, 4000])
    expect(up.error.value).toBe('对象存储拒绝了请求: ServiceUnavailable: refused')
    expect(up.isUploading.value).toBe(false)
  })

  // A refused fetch looks the same whether the policy or the network refused it; the policy's
  // violation event tells them apart, and a policy refusal is not retried.
  it('names the page policy or the network as what failed', async () => {
    const desk = credentialDesk()
    const unreachable = (byPolicy) => ({
      fetch: async (url) => {
        if (byPolicy) {
          const e = new Event('securitypolicyviolation')
          e.blockedURI = url
          queueMicrotask(() => document.dispatchEvent(e))
        }
        throw new TypeError('Failed to fetch')
      },
    })
    const blocked = uploader(desk, unreachable(true))
    await expect(blocked.uploadFile(new File([bytes(1)], 'x.png'))).rejects.toMatchObject({
      message: '页面的内容安全策略不允许连接对象存储 http://corvalen-ai.vantlor-local.localhost:9999',
      kind: 'policy',
    })
    expect(blocked.waits).toEqual([])

    const desk2 = credentialDesk()
    desk2.ask.mockImplementation(async () => ({ ...(await credentialDesk().ask()), endpoint: 'http://localhost:9998' }))
    const offline = uploader(desk2, unreachable(false))
    await expect(offline.uploadFile(new File([bytes(1)], 'x.png'))).rejects.toMatchObject({
      message: '无法连接对象存储 http://corvalen-ai.vantlor-local.localhost:9998',
      kind: 'network',
    })
    expect(offline.waits).toEqual([1000, 2000, 4000])
  })

  it('uploads to the store the shell names when the credentials name none', async () => {
    const desk = credentialDesk()
    const hosts = []
    const up = uploader(desk, {
      fetch: async (url) => {
        hosts.push(new URL(url).host)
        throw new TypeError('Failed to fetch')
      },
    })
    desk.ask.mockImplementation(async () => ({ ...(await credentialDesk().ask()), endpoint: undefined }))
    window.__CORVALEN_OSS_ENDPOINT__ = 'http://localhost:4321'
    await expect(up.uploadFile(new File([bytes(1)], 'x.png'))).rejects.toThrow()
    delete window.__CORVALEN_OSS_ENDPOINT__
    await expect(up.uploadFile(new File([bytes(1)], 'x.png'))).rejects.toThrow()
    expect(hosts[0]).toBe('corvalen-ai.vantlor-local.localhost:4321')
    expect(hosts.at(-1)).toBe('corvalen-ai.vantlor-local.oss.vantlor.com')
  })

  it('reads a local path through the core and uploads its bytes', async () => {
    const desk = credentialDesk()
    const store = objectStore(desk)
    core.read_file_as_base64 = () => btoa('hello')
    const up = uploader(desk, store)
    const key = await up.uploadFile('/data/avatars/li.png', { prefix: 'avatars' })
    expect(key).toBe('avatars/7/1/li.png')
    expect(new TextDecoder().decode(store.objects.get(key).bytes)).toBe('hello')
    expect(store.objects.get(key).type).toBe('image/png')
  })
})
