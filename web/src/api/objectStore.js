// A small client of the object store for one set of temporary credentials: multipart uploads of a
// File or Blob in parts sent a few at a time, at "{scheme}://{bucket}.{region}.{domain}/{key}",
// each request carrying the security token. With `refreshSTSToken` the credentials are renewed
// before the next request once they are `refreshSTSTokenInterval` ms old.
// A failure says which side refused: `kind` is "store" (the object store answered with an
// error), "policy" (the page's content security policy did not let the request out) or "network"
// (no answer).
export const DEFAULT_OSS_ENDPOINT = 'https://oss.vantlor.com'

// The store the shell names for the page (the one the core uploads to), else the built-in one.
export const defaultEndpoint = () =>
  (typeof window !== 'undefined' && window.__CORVALEN_OSS_ENDPOINT__) || DEFAULT_OSS_ENDPOINT

export class ObjectStoreError extends Error {
  constructor(status, code, message) {
    super(`对象存储拒绝了请求: ${code ? `${code}: ${message || status}` : `HTTP ${status}`}`)
    this.name = 'ObjectStoreError'
    this.kind = 'store'
    this.status = status
    this.code = code
  }
}

export class ObjectStoreUnreachable extends Error {
  constructor(origin, byPolicy) {
    super(byPolicy ? `页面的内容安全策略不允许连接对象存储 ${origin}` : `无法连接对象存储 ${origin}`)
    this.name = 'ObjectStoreUnreachable'
    this.kind = byPolicy ? 'policy' : 'network'
  }
}

// A fetch the policy refuses fails like one without network; the browser tells them apart only
// by the violation event it fires, which is remembered here per blocked origin.
const refusedOrigins = new Set()
if (typeof document !== 'undefined') {
  document.addEventListener('securitypolicyviolation', (e) => {
    try {
      refusedOrigins.add(new URL(e.blockedURI).origin)
    } catch {
      /* not an address */
    }
  })
}

async function reachedOrRefused(send, url, init, origin) {
  try {
    return await send(url, init)
  } catch (e) {
    if (e?.name === 'AbortError') throw e
    // The violation event is queued as a task of its own; let it run before deciding.
    await new Promise((r) => setTimeout(r, 0))
    throw new ObjectStoreUnreachable(origin, refusedOrigins.has(origin))
  }
}

const xmlText = (xml, tag) => xml.match(new RegExp(`<${tag}>([^<]*)</${tag}>`))?.[1] ?? ''
const escapeXml = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')

export function createObjectStoreClient({
  region,
  accessKeyId,
  accessKeySecret,
  stsToken,
  bucket,
  endpoint = defaultEndpoint(),
  refreshSTSToken = null,
  refreshSTSTokenInterval = 300000,
  fetch: send = (...a) => globalThis.fetch(...a),
  now = () => Date.now(),
}) {
  const creds = { accessKeyId, accessKeySecret, stsToken }
  const base = new URL(endpoint || defaultEndpoint())
  const origin = `${base.protocol}//${bucket}.${region}.${base.host}`
  let freshAt = now()
  let refreshing = null

  async function fresh() {
    if (!refreshSTSToken || now() - freshAt < refreshSTSTokenInterval) return
    // Parts in flight at the same moment share one refresh.
    if (!refreshing) {
      refreshing = Promise.resolve(refreshSTSToken())
        .then((next) => {
          Object.assign(creds, { accessKeyId: next.accessKeyId, accessKeySecret: next.accessKeySecret, stsToken: next.stsToken })
          freshAt = now()
        })
        .finally(() => (refreshing = null))
    }
    await refreshing
  }

  async function request(method, key, query, { body, headers = {} } = {}) {
    await fresh()
    const path = key.split('/').map(encodeURIComponent).join('/')
    const init = { method, headers: { ...headers, 'x-oss-security-token': creds.stsToken }, body }
    const res = await reachedOrRefused(send, `${origin}/${path}${query}`, init, origin)
    const text = await res.text()
    if (!res.ok) throw new ObjectStoreError(res.status, xmlText(text, 'Code'), xmlText(text, 'Message'))
    return { res, text }
  }

  // Uploads `file` to `key` in parts of `partSize` bytes, `parallel` at a time; `progress` gets the
  // fraction of parts stored after each one. Resolves with {name: key, etag}.
  async function multipartUpload(key, file, { mime = '', partSize = 1048576, parallel = 3, progress = null } = {}) {
    const type = mime ? { 'Content-Type': mime } : {}
    const started = await request('POST', key, '?uploads', { headers: type })
    const uploadId = xmlText(started.text, 'UploadId')
    if (!uploadId) throw new ObjectStoreError(started.res.status, 'MalformedResponse', 'no UploadId in the reply')
    const count = Math.max(1, Math.ceil(file.size / partSize))
    const etags = new Array(count)
    let next = 0
    let done = 0
    async function worker() {
      while (next < count) {
        const index = next++
        const part = file.slice(index * partSize, Math.min(file.size, (index + 1) * partSize))
        const query = `?partNumber=${index + 1}&uploadId=${encodeURIComponent(uploadId)}`
        const { res } = await request('PUT', key, query, { body: part })
        etags[index] = res.headers.get('ETag') || ''
        done += 1
        progress?.(done / count)
      }
    }
    await Promise.all(Array.from({ length: Math.min(parallel, count) }, worker))
    const list = etags.map((tag, i) => `<Part><PartNumber>${i + 1}</PartNumber><ETag>${escapeXml(tag)}</ETag></Part>`).join('')
    const finished = await request('POST', key, `?uploadId=${encodeURIComponent(uploadId)}`, {
      body: `<?xml version="1.0" encoding="UTF-8"?>\n<CompleteMultipartUpload>${list}</CompleteMultipartUpload>`,
      headers: { 'Content-Type': 'application/xml' },
    })
    return { name: key, etag: xmlText(finished.text, 'ETag') }
  }

  return { multipartUpload, credentials: () => ({ ...creds }) }
}
