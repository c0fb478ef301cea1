// An agency's own spreadsheet, poster and addresses in Chromium against `corvalen --serve` and the
// cloud stand-in: a workbook with a title above its header and monthly incomes imported (twice:
// the second time every row is already held) and checked on the client's detail page; the saved
// poster compared with its preview, text box by text box; and the detail pages of a client and of
// a matchmaker followed through a change of their address.
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { after, before, test } from 'node:test'
import ExcelJS from 'exceljs'
import { ipc, launchBrowser, screenshotPath, startCorvalen } from './harness.js'
import { startCloud } from './cloud.js'
import { withBuiltInFormats } from '../src/testing/builtInFormats.js'
import { loginWithEmail } from './login_walk.js'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash)

const INTRO =
  '我在杭州做 UI 设计，喜欢摄影、旅行和读书；周末常去西湖边跑步（10km），也会自己做饭招待朋友。希望找到真诚、善良、愿意一起慢慢变好的另一半。'

// The workbook as an agency's old system exports it: a hidden first sheet with the values of its
// dropdowns; then the members under a merged title, a line with the export date, then the header;
// one birth date as an eight-digit number and one as a date in Excel's Chinese format 31
// ("yyyy年m月d日", written by its id alone); incomes per month.
async function agencyWorkbook() {
  const book = new ExcelJS.Workbook()
  const lists = book.addWorksheet('下拉选项', { state: 'hidden' })
  lists.addRow(['性别', '学历'])
  lists.addRow(['男', '本科'])
  lists.addRow(['女', '硕士'])
  const sheet = book.addWorksheet('会员')
  sheet.addRow(['2024 年度会员名单（内部资料）'])
  sheet.mergeCells('A1:F1')
  sheet.addRow(['导出日期：2024-12-01'])
  sheet.addRow(['姓名', '性别', '出生日期', '年收入', '手机', '自我介绍'])
  sheet.addRow(['沈梦瑶', '女', 19861018, '7,000/月', '13700000001', INTRO])
  sheet.addRow(['韩磊', '男', new Date(Date.UTC(1990, 1, 3)), '每月1.5万', '13700000002', '']).getCell(3).numFmt = '"builtin 31"'
  const buffer = Buffer.from(await withBuiltInFormats(await book.xlsx.writeBuffer()))
  return { name: '会员名单.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer }
}

// A client's detail page, entered from the hall (a page of its own, whatever was shown before).
async function openClient(page, id, name) {
  await go(page, '#/crm')
  await page.waitForURL(/#\/crm$/)
  await go(page, `#/crm/client/${id}`)
  await page.locator('.detail-name', { hasText: name }).waitFor({ timeout: 20000 })
}

async function importWorkbook(page, file) {
  await go(page, '#/onboarding')
  await page.locator('.mode-card.card-excel').click()
  await page.locator('input.excel-input').setInputFiles(file)
  await page.getByText('共 2 条记录待导入').waitFor({ timeout: 30000 })
  // The members' sheet is read and named, past the hidden one, which can still be picked.
  assert.equal(await page.locator('.excel-import .sheet-name').innerText(), '会员')
  assert.deepEqual(await page.locator('.sheet-picker .el-radio-button').allInnerTexts(), ['下拉选项（隐藏）', '会员'])
  await page.getByRole('button', { name: '确认导入全部 2 条' }).click()
  const done = page.locator('.excel-import .state')
  await done.getByText(/成功导入 \d 条历史档案|未导入任何档案/).waitFor({ timeout: 20000 })
  const text = await done.innerText()
  await page.getByRole('button', { name: '关闭', exact: true }).click()
  await done.waitFor({ state: 'detached' })
  return text
}

// The ink (light pixels on the poster's dark ground) of each box in two pictures of the poster,
// as [left, top, right, bottom] in poster pixels, or null for a box without ink.
function inkOfBoxes(page, pictures, boxes) {
  return page.evaluate(
    async ({ pictures, boxes }) => {
      const pixelsOf = async (base64) => {
        const img = new Image()
        img.src = `data:image/png;base64,${base64}`
        await img.decode()
        const canvas = document.createElement('canvas')
        canvas.width = img.naturalWidth
        canvas.height = img.naturalHeight
        const context = canvas.getContext('2d')
        context.drawImage(img, 0, 0)
        return { scale: img.naturalWidth / 750, width: img.naturalWidth, height: img.naturalHeight, data: context.getImageData(0, 0, canvas.width, canvas.height).data }
      }
      const ink = ({ scale, width, height, data }, box) => {
        let found = null
        const x1 = Math.min(width, Math.round((box.x + box.w) * scale))
        const y1 = Math.min(height, Math.round((box.y + box.h) * scale))
        for (let y = Math.max(0, Math.round(box.y * scale)); y < y1; y++) {
          for (let x = Math.max(0, Math.round(box.x * scale)); x < x1; x++) {
            const i = (y * width + x) * 4
            if (Math.max(data[i], data[i + 1], data[i + 2]) < 120) continue
            if (!found) found = [x, y, x, y]
            else found = [Math.min(found[0], x), Math.min(found[1], y), Math.max(found[2], x), Math.max(found[3], y)]
          }
        }
        return found && found.map((v) => v / scale)
      }
      const [a, b] = [await pixelsOf(pictures[0]), await pixelsOf(pictures[1])]
      return boxes.map((box) => [ink(a, box), ink(b, box)])
    },
    { pictures, boxes },
  )
}

test('a title row and monthly incomes import as the detail page shows them, and the saved poster has the lines of its preview', async () => {
  const cloud = await startCloud()
  let corvalen
  try {
    const tenant = cloud.createTenant('沈主管')
    cloud.bindEmail(tenant.admin.matcherDbId, 'files-admin@hongniang.cn')
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1360, height: 900 })
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, 'files-admin@hongniang.cn')

    const workbook = await agencyWorkbook()
    const first = await importWorkbook(page, workbook)
    assert.ok(first.includes('成功导入 2 条历史档案'), first)
    // The same file again: both rows are held already, and the dialog says so, as no success.
    const again = await importWorkbook(page, workbook)
    assert.equal(again.trim(), '未导入任何档案：2 条记录的手机号或微信均已存在，视为重复档案')
    assert.equal(await page.locator('.el-notification', { hasText: '成功导入 0 条' }).count(), 0)

    const list = await ipc(page, corvalen.token, 'get_members', { filter: {}, page: 1, pageSize: 10, matchmakerId: tenant.admin.matcherDbId })
    assert.deepEqual(list.data.map((m) => m.name).sort(), ['沈梦瑶', '韩磊'])
    const shen = list.data.find((m) => m.name === '沈梦瑶')
    const han = list.data.find((m) => m.name === '韩磊')
    await openClient(page, shen.id, '沈梦瑶')
    const row = (section, label) => page.locator(`${section} .info-row`, { has: page.locator('.info-label', { hasText: new RegExp(`^${label}$`) }) }).locator('.info-value')
    await row('#section-basic', '出生日期').getByText('1986-10-18').waitFor()
    // 7,000 a month: 84,000 a year, 8 (万)
    assert.equal((await row('#section-career', '年收入（万）').innerText()).trim(), '8')
    await page.screenshot({ path: screenshotPath('import-title-row-detail.png') })
    await openClient(page, han.id, '韩磊')
    await row('#section-basic', '出生日期').getByText('1990-02-03').waitFor()
    assert.equal((await row('#section-career', '年收入（万）').innerText()).trim(), '18')

    // The poster of the client with the long introduction, saved, against its preview.
    await openClient(page, shen.id, '沈梦瑶')
    await page.getByRole('button', { name: '生成海报' }).click()
    const dialog = page.locator('.el-dialog', { hasText: '朋友圈相亲海报预览' })
    const poster = dialog.locator('.member-poster')
    await poster.locator('.poster-quote').waitFor()
    await dialog.locator('.el-form-item', { hasText: '品牌名称' }).locator('input').fill('杭州缘来婚恋工作室·西湖店')
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), dialog.getByRole('button', { name: '保存图片到本地' }).click()])
    const saved = readFileSync(await download.path())
    assert.equal(saved.readUInt32BE(16), 1500)
    writeFileSync(screenshotPath('poster-saved.png'), saved)

    // The preview at its own size, whole, with the boxes of its texts.
    await page.setViewportSize({ width: 1360, height: 2400 })
    await dialog.locator('.poster-box').evaluate((box) => {
      box.style.maxHeight = 'none'
      box.style.overflow = 'visible'
      box.querySelector('.poster-scale').style.zoom = '1'
    })
    const boxes = await poster.evaluate((root) => {
      const origin = root.getBoundingClientRect()
      const out = []
      for (const el of root.querySelectorAll('*')) {
        const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent.trim()).join('')
        if (!own) continue
        const r = el.getBoundingClientRect()
        out.push({ text: own, x: r.left - origin.left, y: r.top - origin.top, w: r.width, h: r.height })
      }
      return out
    })
    const preview = await poster.screenshot({ path: screenshotPath('poster-preview.png') })
    assert.ok(boxes.some((b) => b.text.startsWith('我在杭州')), JSON.stringify(boxes))
    const inks = await inkOfBoxes(page, [saved.toString('base64'), preview.toString('base64')], boxes)
    const apart = boxes
      .map((box, i) => ({ text: box.text, saved: inks[i][0], preview: inks[i][1] }))
      .filter(({ saved, preview }) => !saved !== !preview || (saved && saved.some((v, k) => Math.abs(v - preview[k]) > 3)))
    assert.deepEqual(apart, [], 'text boxes whose ink differs between the saved poster and its preview')
    await page.close()
  } finally {
    await corvalen?.stop()
    await cloud.stop()
  }
})

test('the client and matchmaker detail pages follow a change of their address', async () => {
  const cloud = await startCloud()
  let corvalen
  try {
    const tenant = cloud.createTenant('王主管', ['李红娘'])
    const li = tenant.staff[0]
    cloud.bindEmail(tenant.admin.matcherDbId, 'address-admin@hongniang.cn')
    corvalen = await startCorvalen({ env: { CLOUD_PROXY_URL: cloud.url } })
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1360, height: 900 })
    await page.goto(corvalen.url)
    await loginWithEmail(page, cloud, 'address-admin@hongniang.cn')

    const add = (data) => ipc(page, corvalen.token, 'add_member', { data: { matchmakerId: tenant.admin.matcherDbId, gender: 'female', ...data } })
    const first = await add({ name: '许佳', occupation: '护士', phone: '13600000001' })
    const second = await add({ name: '宋雨', occupation: '律师', phone: '13600000002' })
    await go(page, `#/crm/client/${first}`)
    await page.locator('.detail-name', { hasText: '许佳' }).waitFor({ timeout: 20000 })
    await go(page, `#/crm/client/${second}`)
    await page.locator('.detail-name', { hasText: '宋雨' }).waitFor({ timeout: 20000 })
    await page.locator('#section-career .info-row', { hasText: '律师' }).waitFor()
    await page.locator('#section-basic .info-row', { hasText: '13600000002' }).waitFor()
    assert.equal(await page.getByText('护士').count(), 0)
    await page.screenshot({ path: screenshotPath('detail-address-client.png') })

    // The staff member's row comes from the cloud's invitation list on the team page's first visit.
    await go(page, '#/matchmaker-dashboard')
    await page.locator('.matchmaker-table .el-table__row', { hasText: '李红娘' }).waitFor({ timeout: 20000 })
    await go(page, `#/admin/matchmaker/${tenant.admin.matcherDbId}`)
    await page.getByText('红娘业绩详情 · 王主管').waitFor({ timeout: 20000 })
    await go(page, `#/admin/matchmaker/${li.matcherDbId}`)
    await page.getByText('红娘业绩详情 · 李红娘').waitFor({ timeout: 20000 })
    assert.equal(await page.getByText('红娘业绩详情 · 王主管').count(), 0)
    await page.screenshot({ path: screenshotPath('detail-address-matchmaker.png') })
    await page.close()
  } finally {
    await corvalen?.stop()
    await cloud.stop()
  }
})
