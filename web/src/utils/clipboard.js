// Copying a text with a confirmation message.
import { ElMessage } from 'element-plus'

export async function copyText(text, successMessage = '已复制') {
  if (!text) return
  try {
    await navigator.clipboard.writeText(text)
    ElMessage.success(successMessage)
  } catch {
    // a failed copy is ignored here; callers that must tell the user check themselves
  }
}
