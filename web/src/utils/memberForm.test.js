import { describe, it, expect } from 'vitest'
import { defaultMemberRecord, expiryAfterDays, initialMemberRecord, isBirthDateDisabled, laterInitialPatch, quickDurationForDate, saveProblem } from './memberForm.js'

// 00:30 local time on 1 June: in any zone east of UTC the UTC date is still 31 May.
const NOW = new Date(2026, 5, 1, 0, 30)

describe('the form record', () => {
  it('starts from the defaults with today as the local registration date', () => {
    const r = defaultMemberRecord(NOW)
    expect(r.registrationTime).toBe('2026-06-01')
    expect([r.name, r.gender, r.hasHouse, r.height, r.certFace]).toEqual(['', null, null, undefined, false])
    expect([r.mateMaritalStatus, r.folderIds]).toEqual([[], []])
  })

  it('lays the initial data over the defaults, keeping keys it does not know', () => {
    const r = initialMemberRecord({ birthYear: 1990, education: '本科', id: 5, sensitiveSnapshot: 's', custom: 1 }, NOW)
    expect(r).toMatchObject({ birthDate: '1990-01-01', highestEducation: '本科', id: 5, sensitiveSnapshot: 's', custom: 1 })
    expect(initialMemberRecord({ birthDate: '1991-02-03', birthYear: 1990 }, NOW).birthDate).toBe('1991-02-03')
  })

  it('normalises a later initial object before it is laid over the record', () => {
    expect(laterInitialPatch({ gender: '女生', age: 30, hasChildren: '否' }, NOW)).toEqual({ gender: 'female', age: 30, hasChildren: false, birthDate: '1996-01-01' })
    expect(laterInitialPatch({ gender: '男性', hasChildren: 'true' }, NOW)).toMatchObject({ gender: 'male', hasChildren: true })
    // Every common form of a gender, and a text that is none kept as it came.
    for (const [text, gender] of [['女士', 'female'], ['F', 'female'], ['Female', 'female'], ['先生', 'male'], ['m', 'male'], ['保密', '保密']]) {
      expect(laterInitialPatch({ gender: text }, NOW).gender).toBe(gender)
    }
    expect(laterInitialPatch({}, NOW)).toEqual({})
  })

  it('quick durations land on local dates and a picked date finds its preset', () => {
    expect(expiryAfterDays(90, NOW)).toBe('2026-08-30')
    expect(expiryAfterDays(30, new Date(2026, 11, 31, 23, 50))).toBe('2027-01-30')
    expect(quickDurationForDate(expiryAfterDays(365, NOW), NOW)).toBe(365)
    expect(quickDurationForDate(expiryAfterDays(100, NOW), NOW)).toBe(0)
    expect(quickDurationForDate(null, NOW)).toBeNull()
  })
})

describe('saving', () => {
  it('needs a name and a birth date, and no reported duplicate contact', () => {
    const r = defaultMemberRecord(NOW)
    expect(saveProblem(r)).toMatchObject({ field: 'name', message: '请填写姓名' })
    r.name = '  '
    expect(saveProblem(r).field).toBe('name')
    r.name = '周迅'
    expect(saveProblem(r)).toMatchObject({ field: 'birthDate', message: '请选择出生日期' })
    r.birthDate = '1992-03-04'
    expect(saveProblem(r)).toBeNull()
    expect(saveProblem(r, true)).toMatchObject({ message: '存在重复联系方式，请修正后再保存', duration: 4000 })
  })

  it('a birth date later than today minus 18 years cannot be picked', () => {
    expect(isBirthDateDisabled(new Date(2008, 5, 2), NOW)).toBe(true)
    expect(isBirthDateDisabled(new Date(2008, 5, 1), NOW)).toBe(false)
  })
})
