// @vitest-environment happy-dom
import { describe, it, expect } from 'vitest'
import { buildFieldDiffs, computeChangedFields, mergeParsedProfile, tokenDiff } from './useAiParseSubmit.js'

describe('differences of a parse', () => {
  it('diffs words and CJK characters', () => {
    expect(tokenDiff('abc 你好', 'abd 你好')).toEqual([
      { text: 'abc', type: 'delete' },
      { text: 'abd', type: 'insert' },
      { text: ' 你好', type: 'equal' },
    ])
    expect(tokenDiff('', '新')).toEqual([{ text: '新', type: 'insert' }])
    expect(tokenDiff('旧', '')).toEqual([{ text: '旧', type: 'delete' }])
    expect(tokenDiff('同', '同')).toEqual([{ text: '同', type: 'equal' }])
    expect(tokenDiff('身高170', '身高175')).toEqual([
      { text: '身高', type: 'equal' },
      { text: '170', type: 'delete' },
      { text: '175', type: 'insert' },
    ])
  })

  it('gives up the table for very long texts', () => {
    const a = '字'.repeat(501)
    const b = '词'.repeat(500)
    expect(tokenDiff(a, b)).toEqual([
      { text: a, type: 'delete' },
      { text: b, type: 'insert' },
    ])
  })

  it('lists changed fields without the ignored ones', () => {
    expect(buildFieldDiffs({ name: '甲', folderIds: [1] }, { name: '乙' })).toEqual([
      { key: 'name', label: '姓名', oldValue: '乙', newValue: '甲' },
    ])
    expect(buildFieldDiffs({ height: 175 }, { height: 170, extraKey: 'x' })).toEqual([
      { key: 'height', label: '身高', oldValue: '170', newValue: '175' },
      { key: 'extraKey', label: 'extraKey', oldValue: 'x', newValue: '' },
    ])
    expect(computeChangedFields({ name: '', height: 175, occupation: '教师' }, { name: '甲', occupation: '教师' })).toEqual(['身高'])
  })

  it('merges only the values the parse found', () => {
    expect(mergeParsedProfile({ name: '甲', height: 170 }, { name: '', height: 175, hobbies: null, occupation: '教师' })).toEqual({
      name: '甲',
      height: 175,
      occupation: '教师',
    })
  })
})
