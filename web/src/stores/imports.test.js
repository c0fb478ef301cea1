// The page's modules import one another one way: no module reaches, directly or through others, a
// module that imports it (statically, or through a lazy `import()` such as a route's). A store that
// must tell another is handed a callback; the command module is handed the session it reads.
import { describe, it, expect } from 'vitest'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '..')

// The page's module files under `dir`, without the tests.
function moduleFiles(dir) {
  return readdirSync(dir).flatMap((entry) => {
    const path = join(dir, entry)
    if (statSync(path).isDirectory()) return moduleFiles(path)
    return /\.(js|vue)$/.test(entry) && !entry.endsWith('.test.js') ? [path] : []
  })
}

// The page modules that `source` (the text of the module at `file`, relative to SRC) imports:
// `import … from`, `export … from`, bare `import '…'` and `import('…')` of a relative path.
const IMPORT = /\bfrom\s+['"](\.{1,2}\/[^'"]+)['"]|\bimport\s+['"](\.{1,2}\/[^'"]+)['"]|\bimport\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g
function moduleImports(file, source) {
  const found = new Set()
  for (const m of source.matchAll(IMPORT)) {
    const target = relative(SRC, resolve(SRC, dirname(file), m[1] ?? m[2] ?? m[3]))
    if (/\.(js|vue)$/.test(target)) found.add(target)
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

describe('module imports', () => {
  it('reads every kind of relative import and finds a cycle that runs through several modules', () => {
    const source = [
      "import { a } from '../stores/auth.js'",
      "export { b } from './b.js'",
      "import './styles.css'",
      "import Page from '../pages/Page.vue'",
      "const n = await import('../stores/notification.js')",
      "import { ref } from 'vue'",
    ].join('\n')
    expect(moduleImports('core/commands.js', source)).toEqual(['stores/auth.js', 'core/b.js', 'pages/Page.vue', 'stores/notification.js'])
    const graph = { 'core/commands.js': ['utils/session.js'], 'utils/session.js': ['stores/auth.js'], 'stores/auth.js': ['core/commands.js'] }
    expect(firstCycle(graph)).toEqual(['core/commands.js', 'utils/session.js', 'stores/auth.js', 'core/commands.js'])
    expect(firstCycle({ 'stores/auth.js': ['core/commands.js'], 'core/commands.js': ['utils/session.js'], 'utils/session.js': [] })).toBeNull()
  })

  it('point one way across the whole page', () => {
    const graph = {}
    for (const path of moduleFiles(SRC)) {
      const file = relative(SRC, path)
      graph[file] = moduleImports(file, readFileSync(path, 'utf8'))
    }
    expect(graph['stores/notification.js']).toContain('stores/auth.js')
    expect(graph['core/commands.js']).toContain('utils/session.js')
    expect(Object.keys(graph).length).toBeGreaterThan(150)
    expect(firstCycle(graph)).toBeNull()
  })
})
