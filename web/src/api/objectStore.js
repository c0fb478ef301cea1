// A small client of the object store for one set of temporary credentials: multipart uploads of a
// File or Blob in parts sent a few at a time, at "{scheme}://{bucket}.{region}.{domain}/{key}",
// each request carrying the security token. With `refreshSTSToken` the credentials are renewed
// before the next request once they are `refreshSTSTokenInterval` ms old.
export const DEFAULT_OSS_ENDPOINT = 'https://aliyuncs.com'

export class ObjectStoreError extends Error {
  constructor(status, code, message) {
    super(code ? `${code}: ${message || status}` : `对象存储请求失败 (${status})`)
    this.name = 'ObjectStoreError'
    this.status = status
    this.code = code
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
  endpoint = DEFAULT_OSS_ENDPOINT,
  refreshSTSToken = null,
  refreshSTSTokenInterval = 300000,
  fetch: send = (...a) => globalThis.fetch(...a),
  now = () => Date.now(),
}) {
  const creds = { accessKeyId, accessKeySecret, stsToken }
  const base = new URL(endpoint || DEFAULT_OSS_ENDPOINT)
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
    const res = await send(`${origin}/${path}${query}`, {
      method,
      headers: { ...headers, 'x-oss-security-token': creds.stsToken },
      body,
    })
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
