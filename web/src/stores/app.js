// The colour theme: a class on the body, kept in the account's settings.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { ElMessage } from 'element-plus'
import { isInShell } from '../shell/invoke.js'
import * as commands from '../core/commands.js'

export const THEMES = ['', 'theme-morandi-advanced', 'theme-male-active', 'theme-female-youth']

export function applyTheme(theme, body = document.body) {
  for (const t of THEMES) if (t) body.classList.remove(t)
  if (theme) body.classList.add(theme)
}

export const useAppStore = defineStore('app', () => {
  const currentTheme = ref('')

  async function initTheme() {
    let theme = ''
    try {
      if (isInShell()) {
        const settings = await commands.getSettings()
        if (THEMES.includes(settings?.theme)) theme = settings.theme
      }
    } catch (e) {
      console.warn('加载主题设置失败:', e)
    }
    currentTheme.value = theme
    applyTheme(theme)
  }

  async function setTheme(theme) {
    if (theme === currentTheme.value) return
    currentTheme.value = theme
    applyTheme(theme)
    try {
      await commands.saveSettings({ settings: { theme } })
    } catch (e) {
      console.error('保存主题设置失败:', e)
      ElMessage.error('保存主题设置失败')
    }
  }

  return { currentTheme, initTheme, setTheme }
})
