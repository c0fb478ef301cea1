// What the main layout shows: the menu, the security banner and the active entry.

export function menuSections(isStaff) {
  return [
    {
      caption: '核心功能',
      items: [
        { path: '/crm', label: '客户大厅', icon: 'UserFilled' },
        { path: '/matchmaker-dashboard', label: isStaff ? '我的业绩' : '红娘业绩', icon: 'DataAnalysis' },
        { path: '/work-orders', label: '工单管理', icon: 'Document' },
        { path: '/onboarding', label: '智能建档', icon: 'DocumentAdd' },
        { path: '/match', label: 'AI 匹配引擎', icon: 'Connection', badge: 'AI' },
      ],
    },
    {
      caption: '系统',
      items: [
        { path: '/user-profile', label: '个人中心', icon: 'User' },
        { path: '/settings', label: '系统设置', icon: 'Setting' },
      ],
    },
  ]
}

// The entry with the longest path that is the current path or a parent of it.
export function activeMenuPath(currentPath, sections) {
  let best = null
  for (const s of sections) {
    for (const item of s.items) {
      const hit = currentPath === item.path || currentPath.startsWith(`${item.path}/`)
      if (hit && (!best || item.path.length > best.length)) best = item.path
    }
  }
  return best
}

export function securityBannerText(status) {
  if (!status) return null
  if (status.revoked) return '安全凭证已被吊销，请联系管理员'
  if (status.deviceError === 'device_limit' || status.deviceLimitReached) return '设备数量已达上限（最多5台），请联系管理员清理旧设备'
  if (status.deviceError === 'device_not_registered') return '设备未注册，请重新登录或联系管理员'
  if (status.deviceError === 'device_forbidden') return '设备验证失败，请联系管理员'
  if (status.expired) return '安全凭证已过期，需联网验证后数据才能正常加解密'
  if (status.available) return null
  return '正在获取安全凭证，请保持网络连接...'
}
