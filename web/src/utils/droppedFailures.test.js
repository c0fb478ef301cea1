// A promise's failure that the page drops on purpose says why, in a comment on the line or just
// above it; every other failure is handled or logged. A bare `.catch(() => {})` hides the very
// failures a user later reports as "nothing happened".
import { describe, it, expect } from 'vitest'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const DROP = /\.catch\(\(\w*\)\s*=>\s*(\{\s*\}|undefined|null|false)\s*\)/

function moduleFiles(dir) {
  return readdirSync(dir).flatMap((entry) => {
    const path = join(dir, entry)
    if (statSync(path).isDirectory()) return moduleFiles(path)
    return /\.(js|vue)$/.test(entry) && !entry.endsWith('.test.js') ? [path] : []
  })
}

// "file:line" of every dropped failure in `text` without a comment on its line or the two above.
function unexplainedDrops(file, text) {
  const lines = text.split('\n')
  const found = []
  lines.forEach((line, i) => {
    if (!DROP.test(line)) return
    const near = [line.slice(line.search(DROP)), lines[i - 1] ?? '', lines[i - 2] ?? '']
    if (!near.some((l) => /\/\/|\/\*/.test(l))) found.push(`${file}:${i + 1}`)
  })
  return found
}

describe('dropped failures', () => {
  it('are told apart: a bare drop is found, an explained one is not', () => {
    const text = ['a().catch(() => {})', '// the notice only closes', 'b().catch(() => {})', 'c().catch((e) => console.warn(e))'].join('\n')
    expect(unexplainedDrops('x.js', text)).toEqual(['x.js:1'])
  })

  it('carry their reason everywhere in the page', () => {
    const found = moduleFiles(SRC).flatMap((path) => unexplainedDrops(relative(SRC, path), readFileSync(path, 'utf8')))
    expect(found).toEqual([])
  })
})
