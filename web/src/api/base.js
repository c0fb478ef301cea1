// The cloud base address: the shell's __CORVALEN_API_BASE__ when the page defines one (the shell
// serves it in /corvalen-init.js), else the built-in endpoint of the build.
const BUILT_IN_API_BASE = import.meta.env.VITE_CORVALEN_API_BASE || 'https://api.vantlor.com'

export function resolveApiBase(win = typeof window === 'undefined' ? {} : window) {
  const given = win.__CORVALEN_API_BASE__
  return (typeof given === 'string' && given ? given : BUILT_IN_API_BASE).replace(/\/+$/, '')
}

export const API_BASE = resolveApiBase()
