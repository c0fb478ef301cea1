// @vitest-environment happy-dom
// The administrator's avatar goes to the object store under "avatars" and its key to the profile.
import { describe, it, expect, vi, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('../../shell/index.js', () => import('../../testing/fakeShell.js'))
const chosen = { files: [] }
vi.mock('../../services/localFiles.js', () => ({ chooseFiles: async () => chosen.files }))
const uploads = vi.fn()
vi.mock('../../composables/useOssUpload.js', () => ({ useOssUpload: () => ({ uploadFile: (...a) => uploads(...a) }) }))
const profile = vi.fn()
vi.mock('../../api/auth.js', async (importOriginal) => ({ ...(await importOriginal()), updateProfile: (...a) => profile(...a) }))

const { default: ProfileSettings } = await import('./ProfileSettings.vue')
const { useAuthStore } = await import('../../stores/auth.js')

beforeEach(() => {
  setActivePinia(createPinia())
  uploads.mockReset().mockResolvedValue('avatars/7/u1/me.png')
  profile.mockReset().mockImplementation(async (fields) => ({ nickname: '王主管', ...fields }))
})

function mountAs(role) {
  useAuthStore().userInfo = { id: 'u', matcherDbId: 7, role, nickname: '王主管', verified_email: 'w@x.cn' }
  return mount(ProfileSettings, { global: { plugins: [ElementPlus] } })
}

describe('ProfileSettings avatar', () => {
  it('uploads the chosen picture under "avatars" and stores the returned key in the profile', async () => {
    const file = new File([new Uint8Array(2 * 1024 * 1024)], 'me.png', { type: 'image/png' })
    chosen.files = [file]
    const w = mountAs('admin')
    await w.find('.profile-avatar').trigger('click')
    await flushPromises()
    expect(uploads).toHaveBeenCalledWith(file, { prefix: 'avatars' })
    expect(profile).toHaveBeenCalledWith({ avatar: 'avatars/7/u1/me.png' })
    expect(useAuthStore().userInfo.avatar).toBe('avatars/7/u1/me.png')
    w.unmount()
  })

  it('refuses a picture one byte over 2 MB, and a staff account uploads nothing', async () => {
    chosen.files = [new File([new Uint8Array(2 * 1024 * 1024 + 1)], 'big.png', { type: 'image/png' })]
    const admin = mountAs('admin')
    await admin.find('.profile-avatar').trigger('click')
    await flushPromises()
    expect(document.body.textContent).toContain('图片大小不能超过 2MB')
    admin.unmount()

    chosen.files = [new File([new Uint8Array(10)], 'me.png', { type: 'image/png' })]
    const staff = mountAs('staff')
    await staff.find('.profile-avatar').trigger('click')
    await flushPromises()
    expect(uploads).not.toHaveBeenCalled()
    staff.unmount()
  })
})
