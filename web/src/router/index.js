// The route table (hash history) and its guards. Every page module loads on first visit.
import { createRouter, createWebHashHistory } from 'vue-router'
import { useAuthStore } from '../stores/auth.js'
import { useNavigationStore } from '../stores/navigation.js'
import { decideNavigation } from './guard.js'
import { trackPageView } from '../services/telemetry.js'
import { CrmDashboard, MainLayout } from './landing.js'

// The list and the creation route share one page.
const WorkOrderList = () => import('../pages/workorders/WorkOrderList.vue')

export const routes = [
  { path: '/login', name: 'Login', component: () => import('../pages/LoginPage.vue'), meta: { public: true, title: '登录' } },
  { path: '/invite-matchmaker', name: 'InviteMatchmaker', component: () => import('../pages/InviteMatchmakerPage.vue'), meta: { public: true, title: '红娘注册' } },
  {
    path: '/',
    component: MainLayout,
    meta: { requiresAuth: true },
    redirect: '/crm',
    children: [
      { path: 'crm', name: 'CrmDashboard', component: CrmDashboard, meta: { title: '客户大厅', icon: 'UserFilled' } },
      { path: 'crm/client/:id', name: 'ClientDetail', component: () => import('../pages/crm/ClientDetail.vue'), meta: { title: '客户详情' } },
      {
        path: 'onboarding',
        name: 'Onboarding',
        component: () => import('../pages/onboarding/OnboardingPage.vue'),
        meta: { title: (route) => (route.query?.id ? '编辑档案' : '智能建档'), icon: 'DocumentAdd' },
      },
      { path: 'onboarding/manual', name: 'OnboardingManual', component: () => import('../pages/onboarding/ManualForm.vue'), meta: { title: '手动录入' } },
      { path: 'match', name: 'MatchEngine', component: () => import('../pages/match/MatchDashboard.vue'), meta: { title: 'AI 匹配引擎', icon: 'Connection' } },
      { path: 'match/result/:id', name: 'MatchResult', component: () => import('../pages/match/MatchResult.vue'), meta: { title: '匹配结果' } },
      { path: 'match/history', name: 'MatchHistory', component: () => import('../pages/match/MatchHistory.vue'), meta: { title: 'AI 匹配历史' } },
      { path: 'settings', name: 'Settings', component: () => import('../pages/settings/SettingsPage.vue'), meta: { title: '系统设置', icon: 'Setting' } },
      { path: 'settings/sync', name: 'SyncSettings', redirect: { name: 'Settings', query: { section: 'sync' } } },
      {
        path: 'matchmaker-dashboard',
        name: 'MatchmakerDashboard',
        component: () => import('../pages/team/MatchmakerDashboard.vue'),
        meta: { title: '红娘业绩', icon: 'DataAnalysis' },
      },
      { path: 'admin/matchmaker/:id', name: 'MatchmakerDetail', component: () => import('../pages/team/MatchmakerDetail.vue'), meta: { title: '红娘业绩详情' } },
      { path: 'staff/edit/:id', name: 'MatchmakerEdit', component: () => import('../pages/team/MatchmakerForm.vue'), meta: { title: '编辑红娘' } },
      { path: 'user-profile', name: 'UserProfile', component: () => import('../pages/profile/UserProfileView.vue'), meta: { title: '个人中心', icon: 'User' } },
      { path: 'work-orders', name: 'WorkOrderList', component: WorkOrderList, meta: { title: '工单管理', icon: 'Document' } },
      { path: 'work-orders/new', name: 'WorkOrderNew', component: WorkOrderList, meta: { title: '新建工单' } },
      { path: 'work-orders/:id', name: 'WorkOrderDetail', component: () => import('../pages/workorders/WorkOrderDetail.vue'), meta: { title: (route) => `工单详情 #${route.params.id}` } },
    ],
  },
]

// Starts loading the page modules of `to` that are not loaded yet (the router loads them itself
// once the guards have passed, and finds them loaded or loading).
function preloadPages(to) {
  for (const record of to.matched) {
    for (const component of Object.values(record.components || {})) {
      // The router loads the module again when it navigates and reports its failure then.
      if (typeof component === 'function') Promise.resolve().then(component).catch(() => {})
    }
  }
}

export function installGuards(router, pinia) {
  router.beforeEach(async (to) => {
    const auth = useAuthStore(pinia)
    // A window that kept a session opens on a protected page: its modules load while the restore
    // confirms the session, instead of after it.
    if (!to.meta?.public && auth.userInfo) preloadPages(to)
    try {
      await auth.whenNavigable()
    } catch {
      // a failed restore leaves the session logged out; the rules below decide
    }
    const decision = decideNavigation(to, auth)
    if (decision.loginAbort) auth.loginAbort = decision.loginAbort
    if (decision.redirect && decision.redirect !== to.path) return decision.redirect
    return true
  })

  // A navigation that did not take place (the same page again, one aborted or overtaken by
  // another) also reaches afterEach, with its failure; it is no page visit.
  router.afterEach((to, _from, failure) => {
    if (failure || to.meta?.public) return
    queueMicrotask(() => {
      try {
        useNavigationStore(pinia).pushRoute(to)
      } catch {
        // the history is a convenience
      }
    })
    trackPageView(to.name || to.path)
  })

  router.onError((error, to) => {
    console.error('[Router] 导航异常，已拦截防止崩溃:', error, to?.fullPath)
  })
}

export function createAppRouter(pinia) {
  const router = createRouter({ history: createWebHashHistory(), routes })
  installGuards(router, pinia)
  return router
}
