// The page's ranges of a record's numbers are the core's: read from kNumberBounds in
// src/commands/crm/member_bounds.cpp.
import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { MEMBER_NUMBER_BOUNDS } from './memberNumberBounds.js'

const source = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../../src/commands/crm/member_bounds.cpp'), 'utf8')

// The core's named figures ("constexpr std::int64_t kLargestPageWhole = 9007199254740991;").
const named = Object.fromEntries([...source.matchAll(/constexpr std::int64_t (k\w+) = (\d+);/g)].map((m) => [m[1], Number(m[2])]))
const figure = (text) => (/^\d+$/.test(text) ? Number(text) : named[text])

describe('member number bounds', () => {
  it('are the core ranges, in its order', () => {
    const table = /kNumberBounds = \{\{([\s\S]*?)\}\};/.exec(source)?.[1]
    expect(table).toBeTruthy()
    const core = [...table.matchAll(/\{"(\w+)", (\w+), (\w+)\}/g)].map((m) => [m[1], figure(m[2]), figure(m[3])])
    expect(core.length).toBeGreaterThan(0)
    expect(MEMBER_NUMBER_BOUNDS).toEqual(core)
  })
})
