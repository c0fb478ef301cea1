// What the settings page derives: its sections for a role, the shortcut a key press records, the
// theme cards and the open-source tables.

export function settingsSections(isAdmin) {
  return [
    { id: 'section-general', label: '基础设置' },
    { id: 'section-appearance', label: '外观与主题' },
    { id: 'section-sync', label: '同步' },
    ...(isAdmin
      ? [
          { id: 'section-database', label: '数据库' },
          { id: 'section-security', label: '数据安全' },
        ]
      : []),
    { id: 'section-feedback', label: '用户反馈' },
    { id: 'section-shortcuts', label: '快捷键' },
    { id: 'section-about', label: '关于' },
  ]
}

const MODIFIER_KEYS = ['Alt', 'Control', 'Meta', 'Shift']

// "Ctrl+Shift+K" of a key press, or null for a modifier pressed alone.
export function comboOfKeyEvent(event) {
  if (MODIFIER_KEYS.includes(event.key)) return null
  const parts = []
  if (event.ctrlKey) parts.push('Ctrl')
  if (event.metaKey) parts.push('Meta')
  if (event.altKey) parts.push('Alt')
  if (event.shiftKey) parts.push('Shift')
  parts.push(event.key.length === 1 ? event.key.toUpperCase() : event.key)
  return parts.join('+')
}

export const THEME_CARDS = [
  { value: '', label: '经典蓝白', primary: '#78a3d4', secondary: '#a8c4e4', accent: '#c9a96e' },
  { value: 'theme-morandi-advanced', label: '莫兰迪绿', primary: '#8a9e8a', secondary: '#b0c0b0', accent: '#c4b89a' },
  { value: 'theme-male-active', label: '活力男生', primary: '#2563eb', secondary: '#60a5fa', accent: '#93c5fd' },
  { value: 'theme-female-youth', label: '青春女生', primary: '#e879a8', secondary: '#f5afd0', accent: '#fbcfe8' },
]

export const FRONTEND_LIBRARIES = [
  { name: 'Vue', version: '3.5', license: 'MIT' },
  { name: 'Vue Router', version: '4.6', license: 'MIT' },
  { name: 'Pinia', version: '3.0', license: 'MIT' },
  { name: 'Element Plus', version: '2.14', license: 'MIT' },
  { name: 'axios', version: '1.22', license: 'MIT' },
  { name: 'ECharts', version: '6.1', license: 'Apache-2.0' },
  { name: 'ExcelJS', version: '4.4', license: 'MIT' },
  { name: 'PocketBase JS SDK', version: '0.28', license: 'MIT' },
  { name: 'qrcode', version: '1.5', license: 'MIT' },
  { name: 'date-fns', version: '4.4', license: 'MIT' },
]

export const CORE_LIBRARIES = [
  { name: 'OpenSSL', version: '3', license: 'Apache-2.0' },
  { name: 'SQLite', version: '3', license: 'Public Domain' },
  { name: 'libcurl', version: '7', license: 'curl' },
  { name: 'nlohmann/json', version: '3', license: 'MIT' },
  { name: 'fmt', version: '9', license: 'MIT' },
  { name: 'spdlog', version: '1', license: 'MIT' },
  { name: 'cpp-httplib', version: '0.11', license: 'MIT' },
  { name: 'Brotli', version: '1.0', license: 'MIT' },
  { name: 'RE2', version: '2022', license: 'BSD-3-Clause' },
  { name: 'libwebp', version: '1.2', license: 'BSD-3-Clause' },
  { name: 'GTK / WebKitGTK', version: '3 / 2.4x', license: 'LGPL-2.1' },
]
