import { describe, it, expect } from 'vitest'
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { FAILURE_REASONS } from './failures.js'

const CORE = join(dirname(fileURLToPath(import.meta.url)), '../../../src')

// The value of a `std::string_view` constant declared in a core header.
function coreConstant(header, name) {
  const text = readFileSync(join(CORE, header), 'utf8')
  const m = new RegExp(`\\b${name}\\s*=\\s*"([^"]*)"`).exec(text)
  if (!m) throw new Error(`${name} is not declared in src/${header}`)
  return m[1]
}

describe('the reasons the page decides on', () => {
  // The reasons the core sends (AppError::with_reason) are the ones the page reads.
  it.each([
    ['RATE_LIMITED', 'commands/cloud_salt/escrow.hpp', 'kRecoveryRateLimited'],
    ['ESCROW_NOT_FOUND', 'commands/cloud_salt/escrow.hpp', 'kRecoveryEscrowNotFound'],
    ['DEVICE_FORBIDDEN', 'commands/cloud_salt/escrow.hpp', 'kRecoveryDeviceForbidden'],
    ['CLOUD_SALT_ALREADY_MIGRATED', 'commands/cloud_salt/migration.hpp', 'kAlreadyMigratedReason'],
  ])('%s is the core\'s %s %s', (key, header, name) => {
    expect(FAILURE_REASONS[key]).toBe(coreConstant(header, name))
  })

  it('are distinct codes in snake case', () => {
    const values = Object.values(FAILURE_REASONS)
    expect(new Set(values).size).toBe(values.length)
    for (const v of values) expect(v).toMatch(/^[a-z]+(_[a-z]+)*$/)
  })
})
