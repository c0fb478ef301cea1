// @vitest-environment happy-dom
// The icons the page names by text are drawn only when registered under that name: a menu entry,
// a smart group or a task type whose icon was left out of the list would show an empty square.
import { describe, it, expect } from 'vitest'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import * as icons from '@element-plus/icons-vue'
import { NAMED_ICONS } from './icons.js'
import { taskTypeIcon } from './services/taskPopover.js'

const SRC = dirname(fileURLToPath(import.meta.url))

function moduleFiles(dir) {
  return readdirSync(dir).flatMap((entry) => {
    const path = join(dir, entry)
    if (statSync(path).isDirectory()) return moduleFiles(path)
    return /\.(js|vue)$/.test(entry) && !entry.endsWith('.test.js') ? [path] : []
  })
}

// Every icon name in a text: `icon: 'Name'` in a record, or an icon name as a map's value.
function namedIcons(text) {
  return [...text.matchAll(/\b\w*icon\w*:\s*'([A-Z]\w+)'|:\s*'([A-Z]\w+)',?\s*(?:\/\/.*)?$/gim)]
    .map((m) => m[1] || m[2])
    .filter((name) => name in icons)
}

describe('icons named by text', () => {
  it('are all registered', () => {
    const named = new Set(moduleFiles(resolve(SRC)).flatMap((path) => namedIcons(readFileSync(path, 'utf8'))))
    for (const type of ['ai-parse', 'ai-match', 'ai-deep-analysis', 'ai-excel', 'unknown']) named.add(taskTypeIcon(type))
    expect(named.size).toBeGreaterThan(10)
    expect([...named].filter((name) => !(name in NAMED_ICONS))).toEqual([])
  })
})
