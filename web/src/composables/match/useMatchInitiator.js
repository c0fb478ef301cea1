// The client for whom partners are sought: searching clients, loading and completing the chosen
// record, and the filter prefill built from its mate preferences.
import { ref } from 'vue'
import { ElMessage } from 'element-plus'
import { isInShell, getAppErrorUserMessage } from '../../shell/invoke.js'
import { isMale } from '../../utils/display.js'
import * as commands from '../../core/commands.js'

export const NOT_IN_SHELL = '请在桌面端运行以获取真实数据'

const present = (v) => v !== undefined && v !== null && v !== ''

// The filter bar's starting values from the initiator's record; a value only where its source is.
export function buildInitialValues(client) {
  const values = {}
  if (!client) return values
  if (present(client.gender)) values.targetGender = isMale(client.gender) ? 'female' : 'male'
  const pairs = { age: ['mateAgeMin', 'mateAgeMax'], height: ['mateHeightMin', 'mateHeightMax'], weight: ['mateWeightMin', 'mateWeightMax'] }
  for (const [key, [min, max]] of Object.entries(pairs)) {
    if (present(client[min]) || present(client[max])) values[key] = { min: client[min] ?? undefined, max: client[max] ?? undefined }
  }
  if (present(client.mateEducation)) values.education = client.mateEducation
  if (present(client.mateIncomeMin)) values.income = { min: client.mateIncomeMin, max: undefined }
  if (present(client.mateCity)) values.currentResidence = client.mateCity
  if (Array.isArray(client.mateMaritalStatus) && client.mateMaritalStatus.length) values.maritalStatus = [...client.mateMaritalStatus]
  if (client.mateHousing === '要求有房') values.hasHouse = true
  if (client.mateCar === '要求有车') values.hasCar = true
  if (client.mateIsStateEmployee === true) values.isStateEmployee = true
  return values
}

export function useMatchInitiator() {
  const initiatorId = ref(null)
  const initiatorClient = ref(null)
  const searchLoading = ref(false)
  const searchResults = ref([])
  const initialValues = ref({})

  async function searchClients(keyword) {
    const text = (keyword ?? '').trim()
    if (!text) {
      searchResults.value = []
      return
    }
    if (!isInShell()) {
      ElMessage.error(NOT_IN_SHELL)
      return
    }
    searchLoading.value = true
    try {
      const reply = await commands.getMembers({ filter: { keyword: text }, page: 1, pageSize: 10 })
      searchResults.value = reply?.data ?? []
    } catch {
      searchResults.value = []
    } finally {
      searchLoading.value = false
    }
  }

  function putFirst(record) {
    const rest = searchResults.value.filter((c) => c.id !== record.id)
    searchResults.value = [record, ...rest]
  }

  // The full record of `client`; a record that came from a list is reloaded.
  async function ensureFullInitiatorData(client) {
    if (!client || client._source === 'detail') return client
    const full = await commands.getMemberById({ id: client.id })
    if (!full) return client
    const record = { ...full, _source: 'detail' }
    putFirst(record)
    if (initiatorId.value === record.id) initiatorClient.value = record
    return record
  }

  async function loadInitiatorById(id) {
    try {
      const record = await commands.getMemberById({ id })
      if (!record) throw new Error('客户不存在')
      if (initiatorId.value !== id) return null
      const full = { ...record, _source: 'detail' }
      initiatorClient.value = full
      putFirst(full)
      return full
    } catch (e) {
      if (initiatorId.value === id) {
        initiatorId.value = null
        initiatorClient.value = null
      }
      ElMessage.warning(getAppErrorUserMessage(e, '发起方数据加载'))
      return null
    }
  }

  async function adopt(record) {
    initiatorClient.value = record
    let full = record
    try {
      full = await ensureFullInitiatorData(record)
    } catch (e) {
      ElMessage.warning(getAppErrorUserMessage(e, '发起方数据加载'))
    }
    if (initiatorId.value === record.id) initialValues.value = buildInitialValues(full)
  }

  // Choosing a client from the select or the picker.
  async function onInitiatorSelect(id) {
    initiatorId.value = id
    const record = searchResults.value.find((c) => c.id === id)
    if (record) await adopt(record)
    else if (await loadInitiatorById(id)) initialValues.value = buildInitialValues(initiatorClient.value)
  }

  // Entry with `clientId`, with the copy of the record that came in the history state, if any.
  async function enterWithClient(id, stateClient) {
    initiatorId.value = id
    if (stateClient && stateClient.id === id) {
      if (!searchResults.value.some((c) => c.id === id)) searchResults.value = [stateClient, ...searchResults.value]
      if (stateClient._source === 'detail') {
        initiatorClient.value = stateClient
        initialValues.value = buildInitialValues(stateClient)
      } else {
        await adopt(stateClient)
      }
      return
    }
    const known = searchResults.value.find((c) => c.id === id)
    if (known) {
      await adopt(known)
      return
    }
    const loaded = await loadInitiatorById(id)
    if (loaded) initialValues.value = buildInitialValues(loaded)
  }

  // A record given whole (a reopened run): it becomes the initiator without a reload.
  function setInitiator(record) {
    initiatorId.value = record?.id ?? null
    initiatorClient.value = record ?? null
    if (record && !searchResults.value.some((c) => c.id === record.id)) searchResults.value = [record, ...searchResults.value]
    initialValues.value = buildInitialValues(record)
  }

  function clearInitiator() {
    initiatorId.value = null
    initiatorClient.value = null
    initialValues.value = {}
  }

  return {
    initiatorId, initiatorClient, searchLoading, searchResults, initialValues,
    searchClients, loadInitiatorById, onInitiatorSelect, ensureFullInitiatorData, buildInitialValues,
    enterWithClient, setInitiator, clearInitiator,
  }
}
