// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useNavigationStore } from './navigation.js'
import { activeMenuPath, menuSections, securityBannerText } from '../utils/layout.js'
import { quotaText } from './credits.js'

const route = (n) => ({ fullPath: `/p/${n}`, path: `/p/${n}`, meta: {} })

describe('page history', () => {
  let nav
  const router = { push: vi.fn().mockResolvedValue() }
  beforeEach(() => {
    setActivePinia(createPinia())
    nav = useNavigationStore()
  })

  it('keeps the last 50 pages with the current one last', () => {
    for (let i = 1; i <= 51; i++) nav.pushRoute(route(i))
    expect(nav.historyStack).toHaveLength(50)
    expect(nav.historyStack[0].fullPath).toBe('/p/2')
    expect(nav.currentIndex).toBe(49)
  })

  it('drops the newer entries when a page opens after going back, and adds none for a move', async () => {
    for (let i = 1; i <= 4; i++) nav.pushRoute(route(i))
    await nav.goBack(router)
    nav.pushRoute(route(3)) // the router's navigation caused by the move
    await nav.goBack(router)
    nav.pushRoute(route(2))
    expect(nav.historyStack).toHaveLength(4)
    expect(nav.currentIndex).toBe(1)
    nav.pushRoute(route(9))
    expect(nav.historyStack.map((e) => e.fullPath)).toEqual(['/p/1', '/p/2', '/p/9'])
    expect(nav.canGoForward).toBe(false)
  })

  it('takes a function title from the route', () => {
    nav.pushRoute({ fullPath: '/onboarding?id=3', path: '/onboarding', query: { id: '3' }, meta: { title: (r) => (r.query.id ? '编辑档案' : '智能建档') } })
    expect(nav.historyStack[0].title).toBe('编辑档案')
  })
})

describe('layout texts', () => {
  it('highlights the parent entry of a detail page', () => {
    const sections = menuSections(false)
    expect(activeMenuPath('/crm/client/7', sections)).toBe('/crm')
    expect(activeMenuPath('/match/history', sections)).toBe('/match')
    expect(activeMenuPath('/crmx', sections)).toBeNull()
  })

  it('names the performance entry for staff', () => {
    expect(menuSections(true)[0].items[1].label).toBe('我的业绩')
    expect(menuSections(false)[0].items[1].label).toBe('红娘业绩')
  })

  it.each([
    [null, null],
    [{ revoked: true, deviceError: 'device_limit' }, '安全凭证已被吊销，请联系管理员'],
    [{ deviceLimitReached: true, expired: true }, '设备数量已达上限（最多5台），请联系管理员清理旧设备'],
    [{ deviceError: 'device_not_registered' }, '设备未注册，请重新登录或联系管理员'],
    [{ expired: true, available: true }, '安全凭证已过期，需联网验证后数据才能正常加解密'],
    [{ available: true }, null],
    [{ available: false }, '正在获取安全凭证，请保持网络连接...'],
  ])('banner for %j', (status, text) => {
    expect(securityBannerText(status)).toBe(text)
  })

  it('shows a used-up quota as 0 and the special limits by name', () => {
    expect(quotaText({ limit: 10, used: 12 })).toBe('0 点')
    expect(quotaText({ limit: -1, used: 0 })).toBe('不限额')
    expect(quotaText({ limit: 0, used: 0 })).toBe('已停用')
    expect(quotaText(null)).toBe('—')
  })
})
