// Uploading one file to the object store with temporary credentials from the cloud service: a
// multipart upload in 1 MiB parts, three at a time, whose client renews its credentials every
// 840 s, retried three times with fresh credentials (not when the page's policy refused the
// store: that repeats). A local path (a file the core holds) is read through the core first. The
// rejection's `kind` tells which side failed ("store", "policy", "network"; none for the rest).
import { ref } from 'vue'
import { apiClient } from '../api/client.js'
import { createObjectStoreClient } from '../api/objectStore.js'
import * as commands from '../core/commands.js'
import { extensionOf, fileNameOfPath } from '../utils/files.js'

export const OSS_TMP_PREFIX = 'ai-tmp/'
export const STS_PATH = '/api/oss/sts-token'
export const STS_REFRESH_MS = 840000
export const PART_SIZE = 1048576
export const PARALLEL_PARTS = 3
const RETRY_WAITS_MS = [1000, 2000, 4000]

const MIME_BY_EXTENSION = { jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp', pdf: 'application/pdf', txt: 'text/plain' }

// The File for a local path: its bytes through the core, named by the path's last segment.
async function localFile(path) {
  const name = fileNameOfPath(path)
  const base64 = await commands.readFileAsBase64({ path })
  const text = atob(String(base64).replace(/^data:[^,]*,/, ''))
  const bytes = new Uint8Array(text.length)
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i)
  const type = MIME_BY_EXTENSION[extensionOf(name)] || ''
  return new File([bytes], name, { type })
}

export function useOssUpload({
  wait = (ms) => new Promise((r) => setTimeout(r, ms)),
  getCredentials = (params) => apiClient.get(STS_PATH, params),
  createClient = createObjectStoreClient,
} = {}) {
  const isUploading = ref(false)
  const progress = ref(0)
  const error = ref(null)

  // `options` is a progress function, or {onProgress, prefix}. Resolves with the object key.
  async function uploadFile(file, options) {
    isUploading.value = true
    progress.value = 0
    error.value = null
    const onProgress = typeof options === 'function' ? options : options?.onProgress
    const prefix = typeof options === 'function' ? undefined : options?.prefix
    const report = (value) => {
      if (value !== progress.value) progress.value = value
      onProgress?.(value)
    }
    let last = null
    let lastKind
    for (let attempt = 0; attempt <= RETRY_WAITS_MS.length; attempt += 1) {
      if (attempt > 0) {
        await wait(RETRY_WAITS_MS[attempt - 1])
        report(0)
      }
      try {
        const blob = typeof file === 'string' ? await localFile(file) : file
        const creds = await getCredentials(prefix ? { prefix, filename: blob.name } : undefined)
        const client = createClient({
          region: creds.region,
          accessKeyId: creds.accessKeyId,
          accessKeySecret: creds.accessKeySecret,
          stsToken: creds.stsToken,
          bucket: creds.bucket,
          endpoint: creds.endpoint,
          refreshSTSToken: async () => {
            const next = await getCredentials(prefix ? { prefix } : undefined)
            return { accessKeyId: next.accessKeyId, accessKeySecret: next.accessKeySecret, stsToken: next.stsToken }
          },
          refreshSTSTokenInterval: STS_REFRESH_MS,
        })
        await client.multipartUpload(creds.objectKey, blob, {
          mime: blob.type || undefined,
          partSize: PART_SIZE,
          parallel: PARALLEL_PARTS,
          progress: (fraction) => report(Math.round(fraction * 100)),
        })
        isUploading.value = false
        return creds.objectKey
      } catch (e) {
        last = e?.message || (typeof e === 'string' ? e : '') || '上传失败'
        lastKind = e?.kind
        // The page's own policy refuses the same address again: no retry helps.
        if (lastKind === 'policy') break
        if (attempt < RETRY_WAITS_MS.length) console.warn(`上传第 ${attempt + 1} 次失败，${RETRY_WAITS_MS[attempt]}ms 后重试...`)
      }
    }
    isUploading.value = false
    error.value = last || '上传失败，请重试'
    const failure = new Error(error.value)
    failure.kind = lastKind
    throw failure
  }

  return { isUploading, progress, error, uploadFile }
}
