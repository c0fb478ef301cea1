// @vitest-environment happy-dom
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('../shell/index.js', () => import('../testing/fakeShell.js'))
const { default: VerificationCodeForm } = await import('./VerificationCodeForm.vue')
const { useAuthStore } = await import('../stores/auth.js')

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  document.body.innerHTML = ''
})

const mountForm = (formDisabled) =>
  mount(VerificationCodeForm, { props: { channel: 'email', formDisabled }, global: { plugins: [ElementPlus] }, attachTo: document.body })

describe('the code form behind the agreement', () => {
  it('says why it is locked, and a click on it or on a locked action asks the host to tell the user', async () => {
    const sendCode = vi.spyOn(useAuthStore(), 'sendCode')
    const w = mountForm(true)
    const lock = w.find('.code-lock')
    expect(lock.exists()).toBe(true)
    expect(lock.text()).toContain('请先勾选下方协议后解锁')
    expect(w.find('input[name="target"]').attributes('disabled')).toBeDefined()
    await lock.trigger('click')
    await w.vm.submit()
    expect(w.emitted('locked')).toHaveLength(2)
    expect(w.emitted('verify')).toBeUndefined()
    expect(sendCode).not.toHaveBeenCalled()

    await w.setProps({ formDisabled: false })
    await flushPromises()
    expect(w.find('.code-lock').exists()).toBe(false)
    expect(w.find('input[name="target"]').attributes('disabled')).toBeUndefined()
    w.unmount()
  })
})
