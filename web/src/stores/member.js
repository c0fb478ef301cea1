// The client list: the current page of get_members with its filter and paging, and the client
// actions the list pages share. Kept in memory only.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { isInShell } from '../shell/invoke.js'
import * as commands from '../core/commands.js'

export const useMemberStore = defineStore('member', () => {
  // The rows are read, never edited in place: a shallow list spares a proxy per row and field, and
  // a change replaces the row.
  const members = shallowRef([])
  const total = ref(0)
  const loading = ref(false)
  const currentPage = ref(1)
  const pageSize = ref(20)
  const lastFilter = ref({})

  async function fetchMembers(filter = {}, page = 1, size = 20) {
    loading.value = true
    lastFilter.value = filter
    currentPage.value = page
    pageSize.value = size
    try {
      if (!isInShell()) return
      const result = await commands.getMembers({ filter, page, pageSize: size })
      if (!result) {
        members.value = []
        total.value = 0
        return
      }
      members.value = (result.data || []).map((row) => ({ ...row, _source: 'summary' }))
      total.value = result.total || 0
    } catch (e) {
      console.error('[memberStore] fetchMembers 失败:', e)
      members.value = []
      total.value = 0
    } finally {
      loading.value = false
    }
  }

  const changePage = (page, size = pageSize.value) => fetchMembers(lastFilter.value, page, size)

  async function addMember(record) {
    if (!isInShell()) {
      console.warn('[memberStore] 不在桌面端，跳过新增客户')
      return -1
    }
    const id = await commands.addMember({ data: record })
    if (id === null || id === undefined) return -1
    await fetchMembers(lastFilter.value, 1, pageSize.value)
    return id
  }

  async function updateMemberStatus(id, status) {
    if (isInShell()) await commands.updateMemberStatus({ id, status })
    if (members.value.some((m) => m.id === id)) members.value = members.value.map((m) => (m.id === id ? { ...m, status } : m))
  }

  async function addMemberToFolder(memberId, folderId) {
    if (isInShell()) await commands.addMemberToFolder({ memberId, folderId })
  }

  async function removeMemberFromFolder(memberId, folderId) {
    if (isInShell()) await commands.removeMemberFromFolder({ memberId, folderId })
  }

  async function getMemberFolders(memberId) {
    if (!isInShell()) return []
    return (await commands.getMemberFolders({ memberId })) || []
  }

  return {
    members, total, loading, currentPage, pageSize, lastFilter,
    fetchMembers, changePage, addMember, updateMemberStatus, addMemberToFolder, removeMemberFromFolder, getMemberFolders,
  }
})
