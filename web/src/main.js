// Start-up of the page: click trail, application, icons, stores, router, component kit, theme,
// error reporting, then mount. The kit's components come with the templates that use them (the
// build imports each where it is named); installed here are only its services that scripts call
// (messages, message boxes, notifications, the loading directive and service) with the global
// size and locale, and the icons that the page names by text.
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import piniaPluginPersistedstate from 'pinia-plugin-persistedstate'
import { provideGlobalConfig, ElLoading, ElMessage, ElMessageBox, ElNotification } from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/message-box/style/css'
import 'element-plus/es/components/notification/style/css'
import 'element-plus/es/components/loading/style/css'
import './styles/app.css'

import App from './App.vue'
import { registerNamedIcons } from './icons.js'
import { createAppRouter } from './router/index.js'
import { useAuthStore } from './stores/auth.js'
import { recordClick, logErrorToConsole, setCurrentRoute } from './core/clientLog.js'
import { setupErrorSentinel, registerAuthStore, updateCurrentRoute, consumeOfflineQueue } from './services/errorSentinel.js'

window.addEventListener('click', recordClick, { capture: true, passive: true })

const app = createApp(App)
registerNamedIcons(app)

const pinia = createPinia()
pinia.use(piniaPluginPersistedstate)
app.use(pinia)
const router = createAppRouter(pinia)
app.use(router)
for (const service of [ElLoading, ElMessage, ElMessageBox, ElNotification]) app.use(service)
provideGlobalConfig({ size: 'default', locale: zhCn }, app, true)

const auth = useAuthStore(pinia)
setupErrorSentinel(app)
registerAuthStore(auth)
auth.setQueuedReportSender(consumeOfflineQueue)

router.afterEach((to) => {
  setCurrentRoute(to.fullPath)
  updateCurrentRoute(to.fullPath)
})

const previousHandler = app.config.errorHandler
app.config.errorHandler = (err, instance, info) => {
  console.error('[App] 全局捕获到组件异常（已阻止崩溃）:', info, err)
  logErrorToConsole(err, info)
  if (previousHandler) previousHandler(err, instance, info)
}
window.onerror = (message, source, line, column, error) => {
  logErrorToConsole(error || message)
  return false
}
window.onunhandledrejection = (event) => logErrorToConsole(event.reason)

document.body.classList.add('has-titlebar')
app.mount('#app')
