// The monthly AI quota of a staff account as the administrator assigned it: {limit, used}, read
// from the cloud when the application starts with a logged-in user; null while unknown.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { getUserCredits } from '../api/auth.js'

export function quotaText(quota) {
  if (!quota) return '—'
  if (quota.limit === -1) return '不限额'
  if (quota.limit === 0) return '已停用'
  return `${Math.max(0, quota.limit - (quota.used || 0))} 点`
}

export const useCreditsStore = defineStore('credits', () => {
  const quota = ref(null)
  const text = computed(() => quotaText(quota.value))
  const shown = computed(() => !quota.value || quota.value.limit > 0)

  async function loadQuota() {
    try {
      const reply = await getUserCredits()
      quota.value = reply?.quota ? { limit: Number(reply.quota.limit), used: Number(reply.quota.used) || 0 } : null
    } catch (e) {
      quota.value = null
      console.warn('[App] 读取本月算力失败:', e)
    }
  }

  return { quota, text, shown, loadQuota }
})
