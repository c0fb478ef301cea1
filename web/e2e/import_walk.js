// The steps of the import dialog as the browser walks take them, on a logged-in page of the
// onboarding route: read a file up to its preview, confirm the import and wait for its summary,
// close the dialog.

// Opens the import dialog and reads `file` up to its preview of `records` records.
export async function preview(page, file, records) {
  await page.evaluate(() => (location.hash = '#/onboarding'))
  await page.locator('.mode-card.card-excel').click()
  await page.locator('input.excel-input').setInputFiles(file)
  await page.getByText(`共 ${records} 条记录待导入`).waitFor({ timeout: 120000 })
}

// Confirms the import of `records` records and waits for its summary, which it returns.
export async function importAll(page, records) {
  await page.getByRole('button', { name: `确认导入全部 ${records} 条` }).click()
  const done = page.locator('.excel-import .state')
  await done.getByText(/成功导入 \d+ 条历史档案|未导入任何档案|操作失败/).waitFor({ timeout: 180000 })
  return done
}

export async function closeDialog(page) {
  await page.getByRole('button', { name: '关闭', exact: true }).click()
  await page.locator('.excel-import').waitFor({ state: 'hidden' })
}
