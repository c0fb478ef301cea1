// The state of one client detail page: the record (the list summary first, the full record merged
// over it), its service records and status changes, and the assigned matchmaker's name.
import { ref } from 'vue'
import { ElMessage } from 'element-plus'
import { getErrorMessage } from '../shell/invoke.js'
import { useAuthStore } from '../stores/auth.js'
import { useMemberStore } from '../stores/member.js'
import * as commands from '../core/commands.js'

export function useMemberDetail(memberId, summary = null) {
  const auth = useAuthStore()
  const list = useMemberStore()
  const member = ref(summary ? { ...summary } : null)
  const loading = ref(!summary)
  const hasDetail = ref(summary?._source === 'detail')
  const loadError = ref('')
  const serviceRecords = ref([])
  const statusLogs = ref([])
  const matchmakerName = ref(null)

  // Loads the record with its service records and status changes. The assigned matchmaker's name
  // comes after them and is handed back as its own load (`naming`), so that the page shows the
  // record without waiting for that second round trip.
  async function fetchAll() {
    const id = memberId()
    const [record, records, logs] = await Promise.all([
      commands.getMemberById({ id }),
      commands.getClientServiceRecords({ clientId: id }),
      commands.getClientStatusLogs({ clientId: id }),
    ])
    // The page moved on to another client meanwhile: this answer is not the one shown.
    if (memberId() !== id) return { naming: Promise.resolve() }
    if (record && typeof record === 'object') {
      member.value = { ...(member.value || {}), ...record }
      hasDetail.value = true
    }
    if (!member.value) {
      // No record from the core (none answered): the hall's row of this client, when it has one.
      const row = list.members.find((m) => Number(m.id) === Number(id))
      if (row) member.value = { ...row }
    }
    serviceRecords.value = records || []
    statusLogs.value = logs || []
    const owner = member.value?.matchmakerId
    return { naming: owner ? loadMatchmakerName(owner) : Promise.resolve() }
  }

  async function loadMatchmakerName(owner) {
    const id = memberId()
    let name = null
    try {
      name = (await commands.getMatchmakerById({ id: owner }))?.name || null
    } catch {
      name = null
    }
    if (memberId() === id) matchmakerName.value = name
  }

  // Shows another client (the page's address changed): the state starts over from that client's
  // summary, when the navigation passed one, as at mount. The caller loads next.
  function open(nextSummary = null) {
    member.value = nextSummary ? { ...nextSummary } : null
    loading.value = !nextSummary
    hasDetail.value = nextSummary?._source === 'detail'
    loadError.value = ''
    serviceRecords.value = []
    statusLogs.value = []
    matchmakerName.value = null
  }

  // A summary already shown loads the rest behind it; otherwise the page waits for the record (not
  // for the matchmaker's name). Resolves once the name is there too.
  async function loadMember() {
    let naming
    if (member.value && !hasDetail.value) {
      try {
        ;({ naming } = await fetchAll())
      } catch (e) {
        console.warn('[useMemberDetail] 后台加载失败', e)
      }
      await naming
      return
    }
    const id = memberId()
    loading.value = true
    loadError.value = ''
    try {
      ;({ naming } = await fetchAll())
    } catch (e) {
      if (memberId() === id) {
        console.error('[useMemberDetail] 加载失败', e)
        loadError.value = `加载失败：${getErrorMessage(e)}`
        ElMessage.error(loadError.value)
      }
    } finally {
      if (memberId() === id) loading.value = false
    }
    await naming
  }

  return { member, loading, hasDetail, loadError, serviceRecords, statusLogs, matchmakerName, loadMember, open }
}
