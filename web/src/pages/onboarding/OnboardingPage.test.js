// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'
import { createRouter, createMemoryHistory, RouterView } from 'vue-router'
import { defineComponent, h } from 'vue'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))

const { core, resetFakeShell } = await import('../../testing/fakeShell.js')
const { default: OnboardingPage } = await import('./OnboardingPage.vue')
const { useAuthStore } = await import('../../stores/auth.js')
const { useOnboardingStore } = await import('../../stores/onboarding.js')
const { useTaskStore } = await import('../../stores/task.js')

// The form as the page drives it: what it was given, and its two answers.
const MemberFormPanel = defineComponent({
  props: { initialData: { type: Object, default: () => ({}) } },
  emits: ['save', 'cancel'],
  setup(props, { emit, expose }) {
    expose({ form: props.initialData })
    return () =>
      h('div', { class: 'form-stub' }, [
        h('pre', { class: 'given' }, JSON.stringify(props.initialData)),
        h('button', { class: 'save', onClick: () => emit('save', { ...props.initialData }) }),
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
})
