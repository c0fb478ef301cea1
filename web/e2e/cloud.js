// The cloud stand-in for browser tests: `corvalen-cloud serve` on a free port with its state in a
// temporary folder, and its CLI against the same state (agencies, login e-mails, the outbox of
// codes, QR scans, pushed notifications and kicks, injected faults).
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir } from './harness.js'

const LISTENING = /corvalen-cloud listening on (http:\/\/127\.0\.0\.1:\d+)/
const binary = () => join(buildDir, 'corvalen-cloud')

export async function startCloud({ timeoutMs = 15000 } = {}) {
  const data = mkdtempSync(join(tmpdir(), 'corvalen-cloud-e2e-'))
  const child = spawn(binary(), ['serve', '--data', data, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] })
  let output = ''
  child.stderr.on('data', (d) => (output += d))
  const exited = new Promise((r) => child.once('exit', (code, signal) => r(code ?? signal)))
  const url = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`corvalen-cloud did not listen in ${timeoutMs} ms:\n${output}`)), timeoutMs)
    child.stdout.on('data', (d) => {
      output += d
      const m = LISTENING.exec(output)
      if (m) {
        clearTimeout(timer)
        resolveUrl(m[1])
      }
    })
    exited.then((code) => {
      clearTimeout(timer)
      reject(new Error(`corvalen-cloud ended (${code}):\n${output}`))
    })
  })

  const cli = (...args) => execFileSync(binary(), [...args, '--data', data], { encoding: 'utf8' })
  return {
    url,
    data,
    output: () => output,
    cli,
    // {tenantId, admin: {matcherDbId, userId, name, token}, staff: [...]}
    createTenant(admin, staff = []) {
      const args = ['tenant', 'create', '--admin', admin]
      for (const s of staff) args.push('--staff', s)
      return JSON.parse(execFileSync(binary(), [...args, '--data', data], { encoding: 'utf8' }))
    },
    bindEmail: (account, email) => cli('bind-email', '--account', String(account), '--email', email),
    outbox: () =>
      cli('outbox')
        .split('\n')
        .filter(Boolean)
        .map((line) => JSON.parse(line)),
    qrScan: (scene, account) => cli('qr-scan', '--scene', scene, '--account', String(account)),
    notify: (account, title, content) => cli('notify', '--account', String(account), '--title', title, '--content', content),
    // A "kick" on the account's notification streams.
    kick: (account, reason) => cli('kick', '--account', String(account), ...(reason ? ['--reason', reason] : [])),
    // The next `count` requests on `path` wait `delayMs` (and answer `status` when given).
    fault: (path, { delayMs = 0, status = 0, count = 1 } = {}) =>
      cli('fault', '--path', path, '--delay-ms', String(delayMs), '--status', String(status), '--count', String(count)),
    // Ends the server and keeps its state: the cloud is unreachable from then on.
    async halt() {
      if (child.exitCode !== null || child.signalCode !== null) return
      child.kill('SIGTERM')
      const killer = setTimeout(() => child.kill('SIGKILL'), 5000)
      await exited
      clearTimeout(killer)
    },
    async stop() {
      await this.halt()
      rmSync(data, { recursive: true, force: true })
    },
  }
}
