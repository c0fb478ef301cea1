import { describe, it, expect } from 'vitest'
import { PARTIAL_PHONE_HINT, applyRetryAnswer, buildFolderTree, emptyTableText, folderDeleteQuestion, queryFilterValues, receiptName, rowMenuItems, searchFilter, transferOptions } from './hall.js'
import { deliveryStateLabel, deliveryStateTagType, isReceiptActionable, summarizeReceipts } from './delivery.js'
import { diffFolderIds, isUnreadable, UNREADABLE_MARKER } from '../constants/client.js'

const NOW = new Date('2026-06-10T12:00:00Z')

describe('the hall list filter', () => {
  it('turns the bar values into criteria and adds the collection', () => {
    const f = searchFilter(
      { keyword: '', gender: 'female', age: { min: 25, max: undefined }, income: { min: '', max: 50 }, matchmakerId: '7', education: '本科' },
      '__smart__needs_followup',
      NOW,
    )
    expect(f).toEqual({ gender: 'female', ageMin: 25, incomeMax: 50, education: '本科', matchmakerId: 7, lastActiveBefore: '2026-06-03T12:00:00.000Z' })
    expect(searchFilter({}, 'folder-1', NOW)).toEqual({ folderId: 'folder-1' })
    expect(searchFilter({}, '__smart__matched', NOW)).toEqual({ hasMatchedWorkOrder: true })
    expect(searchFilter({ keyword: '王' }, '__smart__all', NOW)).toEqual({ keyword: '王' })
  })

  it('reads the filter values of a route query', () => {
    expect(queryFilterValues({ matchmakerId: '7', education: '本科', collection: 'x' })).toEqual({ matchmakerId: 7, education: '本科' })
    expect(queryFilterValues({ matchmakerId: 'abc' })).toEqual({})
  })
})

describe('folders', () => {
  it('nests folders under existing parents; a cycle or a missing parent stands at the top', () => {
    const tree = buildFolderTree([
      { id: 'a', name: 'A', parentId: 'b' },
      { id: 'b', name: 'B', parentId: 'a', count: 3 },
      { id: 'c', name: 'C', parentId: 'gone' },
      { id: 'd', name: 'D', parentId: 'c' },
    ])
    expect(tree.map((n) => n.id)).toEqual(['a', 'c'])
    expect(tree[0].children.map((n) => [n.id, n.count])).toEqual([['b', 3]])
    expect(tree[1].children.map((n) => n.id)).toEqual(['d'])
  })

  it('asks about sub-folders first, then clients', () => {
    const folders = [{ id: 'p', count: 5 }, { id: 'x', parentId: 'p' }, { id: 'y', parentId: 'p' }]
    expect(folderDeleteQuestion(folders[0], folders)).toBe('2 个子收藏夹将移至顶级，5 个客户将移出此收藏夹')
    expect(folderDeleteQuestion({ id: 'z', count: 0 }, folders)).toBe('确定删除收藏夹？')
  })

  it('a folder edit adds the new ids and removes the dropped ones', () => {
    expect(diffFolderIds(['a', 'b'], ['b', 'c', 'c'])).toEqual({ toAdd: ['c'], toRemove: ['a'] })
    expect([isUnreadable(UNREADABLE_MARKER), isUnreadable(`${UNREADABLE_MARKER} `), isUnreadable('')]).toEqual([true, false, false])
  })
})

describe('the row menu', () => {
  it('offers the transfer to an administrator only, in both modes', () => {
    const labels = (items) => items.filter((i) => !i.divider).map((i) => i.label)
    expect(labels(rowMenuItems(1, true))).toEqual(['查看详情', '编辑档案', '发起匹配', '收藏夹分配', '转交红娘', '更改状态'])
    expect(labels(rowMenuItems(3, true))).toEqual(['收藏夹分配（3 人）', '转交红娘（3 人）', '批量更改状态（3 人）'])
    expect(labels(rowMenuItems(1, false))).toEqual(['查看详情', '编辑档案', '发起匹配', '收藏夹分配', '更改状态'])
    expect(labels(rowMenuItems(3, false))).toEqual(['收藏夹分配（3 人）', '批量更改状态（3 人）'])
  })
})

describe('the transfer dialog', () => {
  it('names the own account a recall and shows one who cannot receive disabled with the reason', () => {
    const options = transferOptions([
      { id: 1, name: '王管理', status: '在职', own: true, canReceive: true, reason: null },
      { id: 2, name: '李红娘', status: '在职', own: false, canReceive: true, reason: null },
      { id: 3, name: '新红娘', status: '未激活', own: false, canReceive: false, reason: '未激活（待红娘首次登录后可分配）' },
      { id: 4, name: '赵红娘', status: '在职', own: false, canReceive: false, reason: '该红娘还没登录过桌面端，登录后即可分配' },
      { id: 5, name: '钱红娘', status: '在职', own: false, canReceive: false, reason: null },
    ])
    expect(options.map((o) => [o.value, o.label, o.disabled, o.hint])).toEqual([
      [1, '王管理（收回给自己）', false, '收回给自己'],
      [2, '李红娘', false, ''],
      [3, '新红娘', true, '未激活（待红娘首次登录后可分配）'],
      [4, '赵红娘', true, '该红娘还没登录过桌面端，登录后即可分配'],
      [5, '钱红娘', true, '暂时不能接收客户'],
    ])
  })

  it('names a report line by the remembered name, else the uid, else the id', () => {
    const names = { 5: '林晓雨' }
    expect(receiptName({ clientId: 5, clientUid: 'u5' }, names)).toBe('林晓雨')
    expect(receiptName({ clientId: 6, clientUid: 'u6' }, names)).toBe('u6')
    expect(receiptName({ clientId: 7, clientUid: null }, names)).toBe('客户 #7')
  })

  it('a retry answer replaces the receipt of its client only; no answer changes nothing', () => {
    const receipts = [
      { clientId: 1, clientUid: 'a', state: 'pending' },
      { clientId: 2, clientUid: 'b', state: 'pending' },
    ]
    expect(applyRetryAnswer(receipts, [{ clientId: 2, clientUid: 'b', state: 'delivered' }]).map((r) => r.state)).toEqual(['pending', 'delivered'])
    expect(applyRetryAnswer(receipts, [])).toBe(receipts)
    expect(applyRetryAnswer(receipts, null)).toBe(receipts)
  })
})

describe('delivery texts', () => {
  it('summarizes receipts per state in a fixed order and labels unknown states as unknown', () => {
    const receipts = [{ state: 'failed' }, { state: 'delivered' }, { state: 'pending' }, { state: 'delivered' }, { state: 'bogus' }]
    expect(summarizeReceipts(receipts)).toBe('2 条已上传云端待接收、1 条待投递、1 条投递失败、1 条未知')
    expect(summarizeReceipts([])).toBe('')
    expect([deliveryStateLabel('bogus'), deliveryStateTagType('failed')]).toEqual(['未知', 'danger'])
  })

  it('only pending receipts and failed ones with an explanation are actionable', () => {
    expect(
      [{ state: 'pending' }, { state: 'failed', diagnostic: '原因' }, { state: 'failed', diagnostic: null }, { state: 'delivered' }].map(
        isReceiptActionable,
      ),
    ).toEqual([true, true, false, false])
  })
})

describe('the empty table', () => {
  it('tells a search by part of a phone number that it takes the whole number', () => {
    for (const partial of ['1380013', ' 138-0013 ', '+86 138', '0086 (138) 0013', '8000']) {
      expect(emptyTableText(null, partial), partial).toBe(PARTIAL_PHONE_HINT)
    }
    for (const other of ['', '13800138000', '+86 138 0013 8000', '张三', '138张', '上海']) {
      expect(emptyTableText(null, other), other).toBe('暂无数据')
    }
    expect(emptyTableText({ notAppliedCustomerSnapshots: 2 }, '张')).toBe('有 2 条客户数据未通过投递校验，请联系管理员')
  })
})
