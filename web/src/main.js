// Start-up of the page: click trail, application, icons, stores, router, component kit, theme,
// error reporting, then mount.
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import piniaPluginPersistedstate from 'pinia-plugin-persistedstate'
import ElementPlus from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import * as ElementPlusIconsVue from '@element-plus/icons-vue'
import 'element-plus/dist/index.css'
import './styles/app.css'

import App from './App.vue'
import { createAppRouter } from './router/index.js'
import { useAuthStore } from './stores/auth.js'
import { recordClick, logErrorToConsole, setCurrentRoute } from './utils/clientLog.js'
import { setupErrorSentinel, registerAuthStore, updateCurrentRoute, consumeOfflineQueue } from './utils/errorSentinel.js'

window.addEventListener('click', recordClick, { capture: true, passive: true })

const app = createApp(App)
for (const [name, component] of Object.entries(ElementPlusIconsVue)) app.component(name, component)

const pinia = createPinia()
pinia.use(piniaPluginPersistedstate)
app.use(pinia)
const router = createAppRouter(pinia)
app.use(router)
app.use(ElementPlus, { size: 'default', locale: zhCn })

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
