// The stores import one another one way: no store reaches, directly or through others, a store
// that imports it. A store that must tell another is handed a callback instead.
import { describe, it, expect } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))

// The other stores a store's source imports ('./auth.js' → 'auth').
function storeImports(source) {
  const found = new Set()
  for (const m of source.matchAll(/\bfrom\s+['"]\.\/([\w-]+)\.js['"]|\bimport\(\s*['"]\.\/([\w-]+)\.js['"]\s*\)/g)) {
    found.add(m[1] ?? m[2])
  }
  return [...found]
}

// The first import cycle of a graph {name: [names]}, as the path that closes it, or null.
function firstCycle(graph) {
  const state = {}
  const path = []
  const visit = (n) => {
    if (state[n] === 'done') return null
    if (state[n] === 'open') return [...path.slice(path.indexOf(n)), n]
    state[n] = 'open'
    path.push(n)
    for (const next of graph[n] ?? []) {
      const cycle = visit(next)
      if (cycle) return cycle
    }
    path.pop()
    state[n] = 'done'
    return null
  }
  for (const n of Object.keys(graph)) {
    const cycle = visit(n)
    if (cycle) return cycle
  }
  return null
}

describe('store imports', () => {
  it('finds a cycle when two stores import each other, and none in a chain', () => {
    expect(storeImports("import { a } from './auth.js'\nconst n = await import('./notification.js')")).toEqual([
      'auth',
      'notification',
    ])
    expect(firstCycle({ auth: ['notification'], notification: ['auth'] })).toEqual(['auth', 'notification', 'auth'])
    expect(firstCycle({ notification: ['auth'], auth: ['app'], app: [] })).toBeNull()
  })

  it('point one way between the stores of the page', () => {
    const graph = {}
    for (const file of readdirSync(here)) {
      if (!file.endsWith('.js') || file.endsWith('.test.js')) continue
      graph[file.slice(0, -3)] = storeImports(readFileSync(join(here, file), 'utf8'))
    }
    expect(Object.keys(graph)).toContain('auth')
    expect(graph.notification).toContain('auth')
    expect(firstCycle(graph)).toBeNull()
  })
})
