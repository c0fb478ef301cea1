// A 5,000-row workbook as an agency keeps it, imported in Chromium against `corvalen --serve` and
// the cloud stand-in: a visible first sheet of dropdown lists, the clients below a title row, one
// empty row, one name of 200 characters on sheet row 3211, one repeated phone, and the yes/no
// answers written as agencies write them. The preview names row 3211 before the import, the
// summary keeps imported, duplicate and refused rows apart, every other row is stored with its
// answers, the detail page shows an open answer as 待确认, and the poster of a client without a
// marital status says "—" and is saved at the size its dialog states.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { after, before, test } from 'node:test'
import ExcelJS from 'exceljs'
import { ipc, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { loggedInPage } from './login_walk.js'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash)

const LAST_ROW = 5002
const EMPTY_ROW = 100
const LONG_NAME_ROW = 3211
// Rows with answers as agencies write them: [name, gender, house, car, state employee], and what
// the record holds of them.
const ANSWERED = {
  3: [['周晓梅', '女', '有房有贷', '无车', '事业编'], { hasHouse: true, hasCar: false, isStateEmployee: true }],
  4: [['吴建国', '男', '无房', '有车', '非在编'], { hasHouse: false, hasCar: true, isStateEmployee: false }],
  5: [['郑丽', '女', '不详', '有房有车', '公务员'], { hasHouse: null, hasCar: true, isStateEmployee: true }],
  7: [['王芳', '女', '有房产', '没车', '否'], { hasHouse: true, hasCar: false, isStateEmployee: false }],
}
const phoneOf = (row) => `137${String(row).padStart(8, '0')}`

async function agencyWorkbook() {
  const book = new ExcelJS.Workbook()
  const lists = book.addWorksheet('下拉选项')
  lists.addRow(['性别', '学历', '婚姻状况'])
  lists.addRow(['男', '本科', '未婚'])
  lists.addRow(['女', '硕士', '离异'])
  const sheet = book.addWorksheet('客户')
  sheet.getRow(1).values = ['2025 年会员名单']
  sheet.mergeCells('A1:G1')
  sheet.getRow(2).values = ['姓名', '性别', '出生日期', '手机', '房产', '车辆', '是否在编']
  for (let r = 3; r <= LAST_ROW; r++) {
    if (r === EMPTY_ROW) continue
    const [name, gender, house, car, employee] = ANSWERED[r]?.[0] ?? [`客户${r}`, r % 2 ? '女' : '男', '', '', '']
    const row = [name, gender, `${1980 + (r % 15)}-0${1 + (r % 9)}-1${r % 10}`, phoneOf(r), house, car, employee]
    if (r === LONG_NAME_ROW) row[0] = '张'.repeat(200)
    if (r === 6) row[3] = phoneOf(5) // the phone of row 5 once more
    sheet.getRow(r).values = row
  }
  return { name: '会员名单.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: Buffer.from(await book.xlsx.writeBuffer()) }
}

test('an import of 5,000 rows keeps every row it can, names the refused one by its sheet row, and reads the answers', async () => {
  const cloud = await startCloud()
  let corvalen
  try {
    const tenant = cloud.createTenant('周主管')
    cloud.bindEmail(tenant.admin.matcherDbId, 'import-admin@hongniang.cn')
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    const page = await loggedInPage(browser, cloud, corvalen, 'import-admin@hongniang.cn')

    await go(page, '#/onboarding')
    await page.locator('.mode-card.card-excel').click()
    await page.locator('input.excel-input').setInputFiles(await agencyWorkbook())
    const records = LAST_ROW - 2 - 1
    await page.getByText(`共 ${records} 条记录待导入`).waitFor({ timeout: 60000 })
    // The clients' sheet is read, not the dropdown lists in front of it, which stay offered.
    assert.equal(await page.locator('.excel-import .sheet-name').innerText(), '客户')
    assert.deepEqual(await page.locator('.sheet-picker .el-radio-button').allInnerTexts(), ['下拉选项', '客户'])
    assert.match(await page.locator('.expected-refusals').innerText(), new RegExp(`第 ${LONG_NAME_ROW} 行：姓名过长（最多 100 个字符）`))
    await page.screenshot({ path: screenshotPath('import-preview-refused-row.png') })

    await page.getByRole('button', { name: `确认导入全部 ${records} 条` }).click()
    const done = page.locator('.excel-import .state')
    await done.getByText(/成功导入 \d+ 条历史档案|未导入任何档案|操作失败/).waitFor({ timeout: 120000 })
    const inserted = records - 2
    assert.equal(await done.locator('.state-title').innerText(), `成功导入 ${inserted} 条历史档案`)
    assert.equal(await done.locator('.import-duplicates').innerText(), '1 条因手机号或微信已存在，视为重复档案已跳过（第 6 行）')
    const refused = await done.locator('.import-refused').innerText()
    assert.match(refused, /1 行未能导入，其余已导入/)
    assert.match(refused, new RegExp(`第 ${LONG_NAME_ROW} 行：姓名过长（最多 100 个字符）`))
    // Rows were left out: no green check, and the message is a warning.
    assert.equal(await page.locator('.excel-import .import-done').count(), 0)
    assert.equal(await page.locator('.excel-import .import-partial').count(), 1)
    assert.equal(await page.locator('.el-message--success', { hasText: '成功导入' }).count(), 0)
    await page.locator('.el-notification', { hasText: `成功导入 ${inserted} 条客户档案，1 行未能导入` }).waitFor()
    await page.screenshot({ path: screenshotPath('import-summary-refused-row.png') })
    await page.getByRole('button', { name: '关闭', exact: true }).click()
    await done.waitFor({ state: 'detached' })

    const me = tenant.admin.matcherDbId
    const list = await ipc(page, corvalen.token, 'get_members', { filter: {}, page: 1, pageSize: 5, matchmakerId: me })
    assert.equal(list.total, inserted)
    const find = async (name) => (await ipc(page, corvalen.token, 'get_members', { filter: { keyword: name }, page: 1, pageSize: 5, matchmakerId: me })).data
    assert.deepEqual(await find('张张张张张'), [])
    assert.deepEqual((await find('客户3212')).map((m) => m.name), ['客户3212'])
    const byName = {}
    for (const [[name], answers] of Object.values(ANSWERED)) {
      const [member] = await find(name)
      assert.ok(member, name)
      byName[name] = member
      assert.deepEqual({ hasHouse: member.hasHouse, hasCar: member.hasCar, isStateEmployee: member.isStateEmployee }, answers, name)
    }
    // What the answer columns said and could not be read stays in the note.
    const zheng = await ipc(page, corvalen.token, 'get_member_by_id', { id: byName['郑丽'].id, matchmakerId: me })
    assert.equal(zheng.matchmakerNote, '房产: 不详')

    // The detail page shows the open answer as 待确认 beside the given ones.
    await go(page, '#/crm')
    await page.waitForURL(/#\/crm$/)
    await go(page, `#/crm/client/${byName['郑丽'].id}`)
    await page.locator('.detail-name', { hasText: '郑丽' }).waitFor({ timeout: 20000 })
    const row = (section, label) => page.locator(`${section} .info-row`, { has: page.locator('.info-label', { hasText: new RegExp(`^${label}$`) }) }).locator('.info-value')
    await row('#section-assets', '有房').getByText('待确认').waitFor()
    assert.equal((await row('#section-assets', '有车').innerText()).trim(), '✅ 有')
    assert.equal((await row('#section-career', '是否在编').innerText()).trim(), '是')
    await page.screenshot({ path: screenshotPath('detail-open-answer.png') })

    // The poster of a client without a marital status, and the size it is saved at.
    await page.getByRole('button', { name: '生成海报' }).click()
    const dialog = page.locator('.el-dialog', { hasText: '朋友圈相亲海报预览' })
    const fact = dialog.locator('.poster-fact', { has: page.locator('.poster-fact-label', { hasText: /^婚姻状况$/ }) })
    assert.equal((await fact.locator('.poster-fact-value').innerText()).trim(), '—')
    const hint = await dialog.locator('.poster-size-hint').innerText()
    const [, width, height] = /海报尺寸 (\d+)×(\d+)px/.exec(hint) || []
    assert.ok(width, hint)
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), dialog.getByRole('button', { name: '保存图片到本地' }).click()])
    const saved = readFileSync(await download.path())
    assert.deepEqual([saved.readUInt32BE(16), saved.readUInt32BE(20)], [Number(width), Number(height)])
    await page.close()
  } finally {
    await corvalen?.stop()
    await cloud.stop()
  }
})
