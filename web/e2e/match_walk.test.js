// The main road from a client to a pursued match, in Chromium against `corvalen --serve` and the
// cloud stand-in (whose built-in model answers the AI prompts): log in, the hall, a client, the
// match engine's phase-one preview, the AI step's batch scoring, a deep analysis, a work order
// created from it, the work-order list and detail, a status move, a manual follow-up, the AI
// progress analysis, and the match history with the run. A screenshot of each step goes to
// build/screenshots/.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { after, before, test } from 'node:test'
import { launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loginWithEmail } from './login_walk.js'

const EMAIL = 'zhao@hongniang.cn'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// Calls a command over the bridge as the page does; resolves with {ok, value}.
async function ipc(corvalen, command, args = {}) {
  const res = await fetch(`${corvalen.origin}ipc/${command}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${corvalen.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  })
  const text = await res.text()
  let value = text
  try {
    value = JSON.parse(text)
  } catch {
    // a plain text reply
  }
  return { ok: res.ok, value }
}


const shot = (page, name) => page.screenshot({ path: screenshotPath(`match-walk-${name}.png`), fullPage: true })

const CANDIDATES = [
  { name: '林晓', birthDate: '1996-05-01', height: 163, highestEducation: '本科', annualIncome: 18, currentResidence: '杭州' },
  { name: '陈静', birthDate: '1994-09-12', height: 160, highestEducation: '硕士', annualIncome: 25, currentResidence: '杭州' },
  { name: '王悦', birthDate: '1997-02-20', height: 166, highestEducation: '本科', annualIncome: 15, currentResidence: '上海' },
]

test('from a client to a pursued match', async (t) => {
  const cloud = await startCloud()
  let corvalen
  let page
  try {
    const tenant = cloud.createTenant('赵主管')
    cloud.bindEmail(tenant.admin.matcherDbId, EMAIL)
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    page = await browser.context.newPage()
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, EMAIL)
    await shot(page, '01-hall')

    const added = await ipc(corvalen, 'add_member', {
      data: {
        name: '周明',
        gender: 'male',
        birthDate: '1993-03-08',
        height: 178,
        highestEducation: '硕士',
        annualIncome: 40,
        currentResidence: '杭州',
        maritalStatus: '未婚',
        status: '服务中',
        mateAgeMin: 24,
        mateAgeMax: 34,
        coreRequirements: '性格开朗，愿意定居杭州',
        matchmakerId: tenant.admin.matcherDbId,
      },
    })
    assert.ok(added.ok, JSON.stringify(added.value))
    const initiatorId = added.value
    for (const c of CANDIDATES) {
      const r = await ipc(corvalen, 'add_member', {
        data: { ...c, gender: 'female', maritalStatus: '未婚', status: '服务中', matchmakerId: tenant.admin.matcherDbId },
      })
      assert.ok(r.ok, JSON.stringify(r.value))
    }

    // The client, then the match engine for that client.
    await page.goto(`${corvalen.origin}#/crm/client/${initiatorId}`)
    await page.waitForURL(new RegExp(`#/crm/client/${initiatorId}$`))
    await shot(page, '02-client')
    await page.goto(`${corvalen.origin}#/match?clientId=${initiatorId}`)
    await page.locator('.initiator-confirmed').getByText('周明').waitFor()
    await page.getByText('择偶要求：性格开朗，愿意定居杭州').waitFor()
    // The prefill: 24 to 34 years from the mate preferences; the target gender is held and sent.
    const ages = page.locator('.filter-chip', { hasText: '年龄区间' }).locator('input')
    assert.deepEqual([await ages.nth(0).inputValue(), await ages.nth(1).inputValue()], ['24', '34'])
    await page.getByRole('button', { name: '进行筛选' }).click()
    await page.getByText('位软筛排序后的最优候选人').waitFor({ timeout: 20000 })
    const count = Number(await page.locator('.stats-count').innerText())
    assert.equal(count, CANDIDATES.length)
    await shot(page, '03-phase-one')

    // The AI step scores the candidates in a background task and shows the run.
    await page.getByRole('button', { name: `开始 AI 精筛（${count} 人）` }).click()
    await page.getByText(`AI 深度精筛完成，展示 Top ${count} 位最优候选人（按 AI 匹配度降序）`).waitFor({ timeout: 60000 })
    assert.equal(await page.locator('.candidate-card').count(), count)
    const scores = (await page.locator('.candidate-card .score-circle').allInnerTexts()).map(Number)
    assert.deepEqual(scores, [...scores].sort((a, b) => b - a))
    await shot(page, '04-ai-scoring')

    // A deep analysis of the best candidate opens the result page with its report and script.
    const first = page.locator('.candidate-card').first()
    const targetName = (await first.locator('.candidate-name').innerText()).trim()
    await first.getByRole('button', { name: '深度分析' }).click()
    await page.waitForURL(/#\/match\/result\//, { timeout: 60000 })
    await page.getByText('AI 深度分析报告').waitFor()
    const report = (await page.locator('.result-section').first().locator('.result-text').innerText()).trim()
    assert.ok(report.length > 20, report)
    await page.locator('.pair-card').getByText(targetName).waitFor()
    await shot(page, '05-deep-analysis')

    // A work order from the analysis; its first record is the analysis.
    await page.getByRole('button', { name: '创建工单跟进' }).click()
    await page.waitForURL(/#\/work-orders\/\d+$/, { timeout: 20000 })
    const orderId = Number(/work-orders\/(\d+)$/.exec(page.url())[1])
    await page.getByText('🧠 深度分析').waitFor()
    await page.getByText('🔍 兼容性分析：').waitFor()
    await shot(page, '06-work-order-created')

    // The list holds it; its row opens the detail.
    await page.goto(`${corvalen.origin}#/work-orders`)
    const row = page.locator('.work-order-table .el-table__row', { hasText: `#${orderId}` })
    await row.waitFor()
    await page.locator('.work-order-table .el-loading-mask').waitFor({ state: 'detached' })
    assert.match(await row.innerText(), /周明[\s\S]*待双方确认/)
    await shot(page, '07-work-order-list')
    await row.locator('td').nth(2).click()
    await page.waitForURL(new RegExp(`#/work-orders/${orderId}$`))
    await page.locator('.pair-card').getByText('周明').waitFor()
    await shot(page, '08-work-order-detail')
    // A note added in the activity log is kept on the work order's own timeline.
    const activity = page.locator('.activity-section')
    await activity.getByRole('button', { name: '添加内容' }).click()
    const noteDialog = page.locator('.el-dialog', { hasText: '添加内容' })
    await noteDialog.getByPlaceholder('输入文本内容（可选）...').fill('女方希望下周末再约')
    await noteDialog.getByRole('button', { name: '保存' }).click()
    await page.getByText('内容已添加').waitFor()
    await activity.locator('.timeline-card', { hasText: '女方希望下周末再约' }).waitFor()
    const logged = await ipc(corvalen, 'get_entity_timeline', { entityType: 'work_order', entityId: orderId, limit: 30 })
    assert.ok(logged.value.some((e) => e.content === '女方希望下周末再约'), JSON.stringify(logged))

    // The state moves to the next one offered by the card.
    await page.locator('.status-tag.clickable').click()
    await page.getByRole('menuitem', { name: '约见排期中' }).click()
    await page.getByText('状态已更新').waitFor()
    await page.locator('.status-tag', { hasText: '约见排期中' }).waitFor()
    const detail = await ipc(corvalen, 'get_match_work_order_detail', { workOrderId: orderId })
    assert.equal(detail.value.status, '约见排期中')
    await shot(page, '09-status-scheduling')

    // A termination from the card asks for its reason first; cancelling sends nothing.
    await page.locator('.status-tag.clickable').click()
    await page.getByRole('menuitem', { name: '已终止' }).click()
    const ask = page.locator('.el-dialog', { hasText: '终止工单' })
    await ask.getByText('请选择终止原因').waitFor()
    await ask.getByRole('button', { name: '取消' }).click()
    await ask.waitFor({ state: 'hidden' })
    assert.equal((await ipc(corvalen, 'get_match_work_order_detail', { workOrderId: orderId })).value.status, '约见排期中')

    await t.test('a manual follow-up', async () => {
      await page.getByRole('button', { name: '📝 手动记录' }).click()
      await page.getByPlaceholder('粘贴最新的聊天记录、红娘观察、双方反馈……').fill('周六在西湖边第一次见面，双方聊得愉快')
      await page.locator('.el-dialog input[type=file]').setInputFiles([
        // A follow-up keeps pictures only: a chat screenshot.
        { name: 'chat.png', mimeType: 'image/png', buffer: readFileSync(new URL('../public/icon.png', import.meta.url)) },
      ])
      await page.locator('.el-dialog .mm-tile .mm-thumb').waitFor()
      await page.getByRole('button', { name: '📝 保存记录' }).click()
      await page.getByText('跟进记录已保存 📝').waitFor()
      await page.locator('.record-card', { hasText: '周六在西湖边第一次见面' }).getByText('手动跟进').waitFor()
      // The chat file is stored with the record and listed on its card, read-only.
      const files = page.locator('.record-card', { hasText: '周六在西湖边第一次见面' }).locator('.attachment-manager')
      await files.locator('.el-table__row .el-tag', { hasText: '本机可用' }).waitFor()
      assert.equal(await files.getByRole('button', { name: '添加文件' }).count(), 0)
      await shot(page, '10-manual-follow-up')
    })

    await t.test('the AI progress analysis', async () => {
      await page.getByRole('button', { name: '✨ AI 情感分析' }).click()
      await page.getByPlaceholder('粘贴最新的聊天记录、红娘观察、双方反馈……').fill('第二次约会看了电影，女方主动约下次吃饭')
      await page.locator('.el-dialog').getByRole('button', { name: '✨ AI 情感分析' }).click()
      await page.getByText('AI 情感分析完成 ✨').waitFor({ timeout: 60000 })
      await page.locator('.record-card', { hasText: '第二次约会看了电影' }).getByText('AI分析').waitFor()
      await shot(page, '11-ai-progress')
    })

    // The match history lists the run; opening it reopens the run at step two.
    await page.goto(`${corvalen.origin}#/match/history`)
    const entry = page.locator('.el-table__row', { hasText: '周明' })
    await entry.waitFor()
    await page.locator('.el-loading-mask').waitFor({ state: 'detached' })
    assert.match(await entry.innerText(), new RegExp(`Top ${count}`))
    await shot(page, '12-match-history')
    await entry.click()
    await page.waitForURL(/#\/match\?historyId=\d+/)
    await page.getByText(`AI 深度精筛完成，展示 Top ${count} 位最优候选人（按 AI 匹配度降序）`).waitFor()
    await page.locator('.candidate-card', { hasText: targetName }).getByRole('button', { name: '查看工单' }).waitFor()
    await shot(page, '13-run-reopened')
  } finally {
    await page?.close()
    const code = await corvalen?.stop()
    await cloud.stop()
    if (corvalen) assert.equal(code, 0, corvalen.output())
  }
})
