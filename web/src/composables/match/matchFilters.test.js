// @vitest-environment happy-dom
import { describe, it, expect } from 'vitest'
import { buildInitialValues } from './useMatchInitiator.js'
import { buildMatchFilters, eligibleOf } from './useBidirectionalPreview.js'
import { topTen } from './useAiScoring.js'

describe('filter prefill from the initiator', () => {
  it('fills each filter from the mate preferences that are present', () => {
    const values = buildInitialValues({
      gender: '男生',
      mateAgeMin: 25,
      mateHeightMax: 170,
      mateEducation: '本科',
      mateIncomeMin: 20,
      mateCity: '杭州',
      mateMaritalStatus: ['未婚'],
      mateHousing: '要求有房',
      mateCar: '无车可谈',
      mateIsStateEmployee: true,
    })
    expect(values).toEqual({
      targetGender: 'female',
      age: { min: 25, max: undefined },
      height: { min: undefined, max: 170 },
      education: '本科',
      income: { min: 20, max: undefined },
      currentResidence: '杭州',
      maritalStatus: ['未婚'],
      hasHouse: true,
      isStateEmployee: true,
    })
  })

  it('sets no target gender without a gender and no house filter for "无房可谈"', () => {
    expect(buildInitialValues({ mateHousing: '无房可谈', mateMaritalStatus: [] })).toEqual({})
    expect(buildInitialValues({ gender: 'female' }).targetGender).toBe('male')
  })
})

describe('filter values to MatchFilters', () => {
  it('maps ranges, rounds weight and income, keeps "不限" as false and leaves out empty fields', () => {
    const filters = buildMatchFilters({
      keyword: '',
      targetGender: 'female',
      age: { min: 25, max: undefined },
      weight: { min: 45.6, max: 60.2 },
      income: { min: 19.5, max: undefined },
      maritalStatus: [],
      hasHouse: false,
      hasCar: true,
      currentResidence: '',
    })
    expect(filters).toEqual({ targetGender: 'female', ageMin: 25, weightMin: 46, weightMax: 60, incomeMin: 20, hasHouse: false, hasCar: true })
  })
})

describe('candidate lists', () => {
  it('counts only candidates the soft rules kept; none at all when every score is negative', () => {
    expect(eligibleOf(null)).toBeNull()
    expect(eligibleOf([{ softScore: -1 }, { softScore: -0.5 }])).toEqual([])
    expect(eligibleOf([{ softScore: 0 }, { softScore: -2 }, { softScore: 3 }])).toEqual([{ softScore: 0 }, { softScore: 3 }])
  })

  it('shows the ten best AI scores, best first', () => {
    const list = Array.from({ length: 12 }, (_, i) => ({ member: { id: i }, aiScore: (i * 37) % 100 }))
    const shown = topTen(list)
    expect(shown).toHaveLength(10)
    expect(shown.map((c) => c.aiScore)).toEqual([...list.map((c) => c.aiScore)].sort((a, b) => b - a).slice(0, 10))
    expect(topTen(null)).toEqual([])
  })
})
