// Reading a local file: both hosts hand the page the same Uint8Array, the desktop window's shell
// from its Base64 reply, the loopback bridge from the file's "/local-file" address.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('./index.js', () => import('../testing/fakeShell.js'))

import { bytesFromBase64, readFile } from './fs.js'
import { channel, core, resetFakeShell } from '../testing/fakeShell.js'

// Every byte value, and a length that ends in the middle of a decoded slice with one padding sign.
const BYTES = Uint8Array.from({ length: 3 * 16384 + 257 }, (_, i) => (i * 7 + (i >> 8)) % 256)
const base64Of = (bytes) => Buffer.from(bytes).toString('base64')

beforeEach(() => resetFakeShell())
afterEach(() => vi.unstubAllGlobals())

describe('bytesFromBase64', () => {
  it.each([
    ['empty', new Uint8Array()],
    ['one byte (two padding signs)', Uint8Array.of(0xff)],
    ['two bytes (one padding sign)', Uint8Array.of(0, 0x80)],
    ['several slices', BYTES],
  ])('%s', (_name, bytes) => {
    const decoded = bytesFromBase64(base64Of(bytes))
    expect(decoded).toBeInstanceOf(Uint8Array)
    expect(Buffer.from(decoded).equals(Buffer.from(bytes))).toBe(true)
  })
})

describe('readFile', () => {
  it('in the desktop window decodes the shell\'s Base64 reply', async () => {
    core['fs|read_file'] = ({ path }) => (path === '/data/attachments/a.bin' ? base64Of(BYTES) : '')
    const bytes = await readFile('/data/attachments/a.bin')
    expect(bytes).toBeInstanceOf(Uint8Array)
    expect(Buffer.from(bytes).equals(Buffer.from(BYTES))).toBe(true)
  })

  it('under the bridge gives the same bytes from the file\'s address', async () => {
    channel.desktop = false
    const fetched = []
    vi.stubGlobal('fetch', async (url) => {
      fetched.push(url)
      return new Response(BYTES)
    })
    const bytes = await readFile('/data/attachments/a b.bin')
    expect(fetched).toEqual(['/local-file/data/attachments/a%20b.bin'])
    expect(bytes).toBeInstanceOf(Uint8Array)
    expect(Buffer.from(bytes).equals(Buffer.from(BYTES))).toBe(true)
  })

  it('passes the shell\'s refusal on', async () => {
    core['fs|read_file'] = () => {
      throw 'Not allowed to read path /etc/passwd'
    }
    await expect(readFile('/etc/passwd')).rejects.toBe('Not allowed to read path /etc/passwd')
  })
})
