// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'
import { createRouter, createMemoryHistory, RouterView } from 'vue-router'
import { defineComponent, h, reactive } from 'vue'
import { initialMemberRecord } from '../../utils/memberForm.js'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))

const { calls, core, resetFakeShell } = await import('../../testing/fakeShell.js')
const { default: OnboardingPage } = await import('./OnboardingPage.vue')
const { useAuthStore } = await import('../../stores/auth.js')
const { useOnboardingStore } = await import('../../stores/onboarding.js')
const { useTaskStore } = await import('../../stores/task.js')

// The form as the page drives it: what it was given, its own record made from that as the real
// form makes it (every field at its default, '' for an empty text), what the user types into it
// (`typing`, entered with the button .type), and its two answers.
let typing = {}
const MemberFormPanel = defineComponent({
  props: { initialData: { type: Object, default: () => ({}) } },
  emits: ['save', 'cancel'],
  setup(props, { emit, expose }) {
    const record = reactive(initialMemberRecord(props.initialData))
    expose({ form: props.initialData })
    return () =>
      h('div', { class: 'form-stub' }, [
        h('pre', { class: 'given' }, JSON.stringify(props.initialData)),
        h('pre', { class: 'record' }, JSON.stringify(record)),
        h('button', { class: 'type', onClick: () => Object.assign(record, typing) }),
        h('button', { class: 'save', onClick: () => emit('save', { ...record }) }),
        h('button', { class: 'cancel', onClick: () => emit('cancel') }),
      ])
  },
})
// The AI dialog hands over a parsed profile and the task that parsed it.
const AiParseDialog = defineComponent({
  emits: ['confirm', 'update:modelValue'],
  setup(_, { emit }) {
    return () => h('button', { class: 'parsed', onClick: () => emit('confirm', { name: '王五', phone: '13900000005' }, 'new-task') })
  },
})
const stubs = { MemberFormPanel, AiParseDialog, EditAiPanel: true, ExcelImportDialog: true }

const 李四 = { id: 3, name: '李四', phone: '13800000003', gender: 'male', sensitiveSnapshot: 's1' }

async function mountAt(path) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/onboarding', component: OnboardingPage },
      { path: '/crm', component: { template: '<div class="hall" />' } },
      { path: '/crm/client/:id', component: { template: '<div class="detail" />' } },
    ],
  })
  await router.push(path)
  const w = mount(RouterView, { global: { plugins: [ElementPlus, router], stubs }, attachTo: document.body })
  await flushPromises()
  return { w, router }
}
const given = (w) => JSON.parse(w.find('.form-stub .given').text())

function addParseTask(id, parsedData, extra = {}) {
  const tasks = useTaskStore()
  tasks.addTask({ id, type: 'ai-parse', title: id, total: 100, progress: 0, targetRoute: '/onboarding', payload: { ...extra } })
  tasks._onDone({ taskId: id, parsedData: JSON.stringify(parsedData) })
  expect(tasks.tasks[id].status).toBe('PendingConfirm')
}

beforeEach(() => {
  typing = {}
  setActivePinia(createPinia())
  resetFakeShell()
  localStorage.clear()
  document.body.innerHTML = ''
  useAuthStore().userInfo = { id: 'u', matcherDbId: 7, role: 'admin', nickname: '王主管' }
  core.list_folders = () => []
  core.get_member_folders = () => []
  core.get_member_by_id = () => ({ ...李四 })
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('the onboarding page', () => {
  it('opens the blank form blank after an AI edit of another client was cancelled', async () => {
    // What the timeline's parse preview leaves when its result is confirmed.
    addParseTask('edit-task', { hobbies: '摄影' }, { memberId: 3 })
    const onboarding = useOnboardingStore()
    onboarding.setFormData({ ...李四, hobbies: '摄影' })
    onboarding.setPendingParseContext({ imageIds: [], textIds: [9], originalData: { ...李四 }, memberId: 3 })

    const { w, router } = await mountAt('/onboarding?id=3&taskId=edit-task')
    expect(given(w)).toMatchObject({ name: '李四', phone: '13800000003', hobbies: '摄影' })
    await w.find('.cancel').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/crm')
    expect(useTaskStore().tasks['edit-task'].status).toBe('Canceled')

    await router.push('/onboarding')
    await flushPromises()
    await w.find('.mode-card.card-manual').trigger('click')
    await flushPromises()
    expect(given(w)).toEqual({})
    w.unmount()
  })

  it.each([
    ['a result confirmed in the AI dialog', '/onboarding', 'new-task'],
    ['a result reopened from the task popover', '/onboarding?taskId=popover-task', 'popover-task'],
  ])('saving the new client from %s finishes its task', async (_, path, taskId) => {
    addParseTask(taskId, { name: '王五', phone: '13900000005' })
    core.add_member = () => 11
    const { w, router } = await mountAt(path)
    if (taskId === 'new-task') {
      await w.find('.mode-card.card-ai').trigger('click')
      await flushPromises()
      await w.find('.parsed').trigger('click')
      await flushPromises()
    }
    expect(given(w)).toMatchObject({ name: '王五' })
    await w.find('.save').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/crm')
    const task = useTaskStore().tasks[taskId]
    expect(task.status).toBe('Completed')
    expect(task.payload.memberId).toBe(11)
    w.unmount()
  })

  // A client as the detail read gives it: contact values never set come as null or not at all, a
  // cleared one as ''; the form turns the missing ones into ''.
  const 李四的档案 = {
    ...李四, wechat: null, qq: '', currentResidence: '杭州', matchmakerNote: '老客户', hasHouse: false, height: 170,
    registrationTime: '2025-01-01', status: '服务中', matchmakerId: 7,
  }
  const blank = (v) => v === undefined || v === null || v === ''
  const differingKeys = (a, b) =>
    [...new Set([...Object.keys(a), ...Object.keys(b)])].filter((k) => !(blank(a[k]) && blank(b[k])) && JSON.stringify(a[k]) !== JSON.stringify(b[k]))

  it('sends the values the form was loaded with beside the record, and says what a colleague kept', async () => {
    core.get_member_by_id = () => ({ ...李四的档案 })
    core.add_activity_log = () => 1
    core.update_member = () => ({ savedFields: ['currentResidence'], keptFields: ['wechat'], conflictFields: [] })
    const { w, router } = await mountAt('/onboarding?id=3')
    typing = { currentResidence: '上海' }
    await w.find('.type').trigger('click')
    await w.find('.save').trigger('click')
    await flushPromises()

    const saves = calls.filter((c) => c.name === 'update_member')
    expect(saves).toHaveLength(1)
    const { id, data, loadedData, sensitiveSnapshot } = saves[0].args
    expect([id, sensitiveSnapshot]).toEqual([3, 's1'])
    // The form sends its empty contact fields as it holds them...
    expect([data.otherSocialMedia, data.qq]).toEqual(['', ''])
    // ...and the values it was loaded with, so that only the typed field differs.
    expect(loadedData).toBeTypeOf('object')
    expect(differingKeys(data, loadedData)).toEqual(['currentResidence'])
    expect(loadedData.currentResidence).toBe('杭州')
    expect(data).not.toHaveProperty('folderIds')
    expect(router.currentRoute.value.path).toBe('/crm/client/3')
    expect(document.body.textContent).toContain('「微信号」是同事在你编辑期间改的，已保留')
    w.unmount()
  })

  it('a save refused as CONFLICT says so, keeps what the user typed, and saving again sends it', async () => {
    core.get_member_by_id = () => ({ ...李四的档案 })
    core.add_activity_log = () => 1
    let answers = 0
    core.update_member = () => {
      answers += 1
      if (answers === 1) throw { error: 'CONFLICT', message: '档案已被改动: 这条客户在你编辑期间已被改动，请刷新后重试' }
      return { savedFields: ['currentResidence'], keptFields: [], conflictFields: [] }
    }
    const { w, router } = await mountAt('/onboarding?id=3')
    typing = { currentResidence: '上海' }
    await w.find('.type').trigger('click')
    await w.find('.save').trigger('click')
    await flushPromises()

    expect(router.currentRoute.value.fullPath).toBe('/onboarding?id=3')
    expect(document.body.textContent).toContain('这位客户刚被同事改动，你填写的内容都还在，请再点一次保存')
    expect(document.body.textContent).not.toContain('保存失败')
    expect(JSON.parse(w.find('.form-stub .record').text()).currentResidence).toBe('上海')

    await w.find('.save').trigger('click')
    await flushPromises()
    const saves = calls.filter((c) => c.name === 'update_member')
    expect(saves).toHaveLength(2)
    expect(saves[1].args.data.currentResidence).toBe('上海')
    expect(saves[1].args.loadedData.currentResidence).toBe('杭州')
    expect(router.currentRoute.value.path).toBe('/crm/client/3')
    w.unmount()
  })
})
