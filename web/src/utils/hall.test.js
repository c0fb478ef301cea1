import { describe, it, expect } from 'vitest'
import { buildFolderTree, folderDeleteQuestion, queryFilterValues, rowMenuItems, searchFilter } from './hall.js'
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
  it('has no transfer entry while client transfers are not available', () => {
    const single = rowMenuItems(1).filter((i) => !i.divider).map((i) => i.label)
    expect(single).toEqual(['查看详情', '编辑档案', '发起匹配', '收藏夹分配', '更改状态'])
    expect(rowMenuItems(3).filter((i) => !i.divider).map((i) => i.label)).toEqual(['收藏夹分配（3 人）', '批量更改状态（3 人）'])
  })
})
