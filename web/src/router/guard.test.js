// @vitest-environment happy-dom
import { describe, it, expect, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { decideNavigation, DB_NOT_READY_ABORT } from './guard.js'
import { useAuthStore } from '../stores/auth.js'
import { useNavigationStore } from '../stores/navigation.js'
import { routes, installGuards } from './index.js'

vi.mock('../shell/index.js', () => ({ isInShell: () => true, invoke: vi.fn().mockRejectedValue('no core here') }))

const pub = { path: '/login', meta: { public: true } }
const prot = { path: '/crm', meta: {} }
const none = { token: null, dbReady: false, dbInitializing: false, loginAbort: null }
const ready = { ...none, token: 't', dbReady: true }
const opening = { ...none, token: 't', dbInitializing: true }
const failed = { ...none, token: 't' }

describe('decideNavigation', () => {
  it.each([
    ['no token, protected page', prot, none, '/login'],
    ['no token, public page', pub, none, null],
    ['database ready, protected page', prot, ready, null],
    ['database opening, protected page', prot, opening, null],
    ['database ready, login page', pub, ready, '/crm'],
    ['database opening, login page', pub, opening, '/crm'],
    ['database failed, protected page', prot, failed, '/login'],
    ['database failed, login page', pub, failed, null],
  ])('%s', (_label, to, session, redirect) => {
    expect(decideNavigation(to, session).redirect).toBe(redirect)
  })

  it('explains a failed database once and keeps an earlier notice', () => {
    expect(decideNavigation(prot, failed).loginAbort).toEqual(DB_NOT_READY_ABORT)
    const earlier = { title: '身份校验未通过', detail: 'x' }
    expect(decideNavigation(prot, { ...failed, loginAbort: earlier }).loginAbort).toBeNull()
  })
})

describe('route guard on the real route table', () => {
  async function setup(state) {
    const pinia = createPinia()
    setActivePinia(pinia)
    const auth = useAuthStore()
    Object.assign(auth, state)
    auth.whenNavigable = vi.fn().mockResolvedValue()
    const router = createRouter({ history: createMemoryHistory(), routes })
    installGuards(router, pinia)
    return { router, auth }
  }

  it('waits for the restore, then sends a stored token with a failed database to the login page', async () => {
    const { router, auth } = await setup({ token: 'jwt' })
    await router.push('/work-orders')
    expect(auth.whenNavigable).toHaveBeenCalled()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(auth.loginAbort).toEqual(DB_NOT_READY_ABORT)
    auth.loginAbort = { title: 'kept', detail: '' }
    await router.push('/crm')
    expect(auth.loginAbort.title).toBe('kept')
  })

  it('leads a ready session from the login page to the client hall', async () => {
    const { router } = await setup({ token: 'jwt', dbReady: true })
    await router.push('/login')
    expect(router.currentRoute.value.path).toBe('/crm')
  })

  it('opens the settings page with the sync section for /settings/sync', async () => {
    const { router } = await setup({ token: 'jwt', dbReady: true })
    await router.push('/settings/sync')
    expect(router.currentRoute.value.name).toBe('Settings')
    expect(router.currentRoute.value.query.section).toBe('sync')
  })

  it('lets a logged-out user reach only public pages', async () => {
    const { router } = await setup({})
    await router.push('/')
    expect(router.currentRoute.value.path).toBe('/login')
    await router.push('/invite-matchmaker')
    expect(router.currentRoute.value.path).toBe('/invite-matchmaker')
  })

  it('records only navigations that took place in the page history', async () => {
    const { router } = await setup({ token: 'jwt', dbReady: true })
    const nav = useNavigationStore()
    const settle = () => new Promise((r) => setTimeout(r, 0))
    await router.push('/crm')
    await router.push('/user-profile?tab=profile')
    await router.push('/user-profile?tab=profile') // a second click on the avatar: no navigation
    await settle()
    expect(nav.historyStack.map((e) => e.fullPath)).toEqual(['/crm', '/user-profile?tab=profile'])

    // A history move whose push does not take place leaves the next navigation recorded.
    nav.currentIndex = 0
    await nav.goForward(router) // to the page already shown
    await settle()
    await router.push('/work-orders')
    await settle()
    expect(nav.historyStack.map((e) => e.fullPath)).toEqual(['/crm', '/user-profile?tab=profile', '/work-orders'])
    expect(nav.currentIndex).toBe(2)
  })
})
