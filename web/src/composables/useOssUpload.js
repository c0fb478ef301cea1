// Uploading a local file to the object store for the AI extraction. The core holds the object-store
// client (temporary credentials from the cloud service, one PUT to the key they name), so the page
// hands it the file's path and receives the object key.
import { ref } from 'vue'
import { safeInvoke } from '../utils/invoke.js'
import { API_BASE } from '../api/base.js'

export const OSS_TMP_PREFIX = 'ai-tmp/'
const RETRY_WAITS_MS = [1000, 2000, 4000]

export function useOssUpload({ wait = (ms) => new Promise((r) => setTimeout(r, ms)) } = {}) {
  const isUploading = ref(false)
  const progress = ref(0)
  const error = ref(null)

  // The object key of the file at `localPath`; up to three retries after waits of 1, 2 and 4 s.
  async function uploadFile(localPath, jwtToken, onProgress) {
    isUploading.value = true
    progress.value = 0
    error.value = null
    let last = null
    for (let attempt = 0; attempt <= RETRY_WAITS_MS.length; attempt += 1) {
      if (attempt > 0) {
        await wait(RETRY_WAITS_MS[attempt - 1])
        onProgress?.(0)
      }
      try {
        const key = await safeInvoke('upload_file_to_oss', { filePath: localPath, jwtToken, apiBaseUrl: API_BASE })
        progress.value = 100
        onProgress?.(100)
        isUploading.value = false
        return key
      } catch (e) {
        last = e?.message || (typeof e === 'string' ? e : '') || '上传失败'
        if (attempt < RETRY_WAITS_MS.length) console.warn(`上传第 ${attempt + 1} 次失败，${RETRY_WAITS_MS[attempt]}ms 后重试...`)
      }
    }
    isUploading.value = false
    error.value = last || '上传失败，请重试'
    throw new Error(error.value)
  }

  return { isUploading, progress, error, uploadFile }
}
