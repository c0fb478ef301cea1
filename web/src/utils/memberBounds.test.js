// The page's copy of the member bounds is the core's: the figures read from
// src/commands/crm/member_bounds.hpp, so that a bound changed on one side alone fails here (which
// texts are short, and the words, come from the core's table of fields: memberFields.test.js).
import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { MEMBER_FREE_TEXT_CHARS, MEMBER_SHORT_TEXT_CHARS, SHORT_TEXT_FIELDS, recordBoundRefusal } from './memberBounds.js'

const CORE = resolve(dirname(fileURLToPath(import.meta.url)), '../../../src/commands/crm')
const header = readFileSync(resolve(CORE, 'member_bounds.hpp'), 'utf8')

const constant = (name) => Number(new RegExp(`${name} = (\\d+);`).exec(header)?.[1])

describe('member bounds', () => {
  it('are the core bounds, with the table\'s short fields', () => {
    expect(MEMBER_SHORT_TEXT_CHARS).toBe(constant('kMemberShortTextChars'))
    expect(MEMBER_FREE_TEXT_CHARS).toBe(constant('kMemberFreeTextChars'))
    expect(SHORT_TEXT_FIELDS).toEqual(expect.arrayContaining(['name', 'phone', 'wechat', 'qq', 'education']))
    expect(SHORT_TEXT_FIELDS).toHaveLength(12)
  })

  it('name the first text past its bound as the core does', () => {
    const cases = [
      [{ name: '张'.repeat(100), selfIntro: '好'.repeat(5000) }, ''],
      [{ name: '张'.repeat(101) }, '姓名过长（最多 100 个字符）'],
      // Code points, not UTF-16 units: 100 characters outside the basic plane are 200 units.
      [{ name: '𠀀'.repeat(100) }, ''],
      // The core's order: the note before the contacts.
      [{ phone: '1'.repeat(101), matchmakerNote: '备'.repeat(5001) }, '红娘备注过长（最多 5000 个字符）'],
      [{ mateCity: '杭'.repeat(5001) }, '对方城市要求过长（最多 5000 个字符）'],
      // The import's other name of the education is bounded and named as the education.
      [{ education: '本'.repeat(101) }, '最高学历过长（最多 100 个字符）'],
      // Numbers after the texts, each by its range; null is no number given.
      [{ birthYear: 1990, hasHouse: true, height: 175, weight: null, annualIncome: 0 }, ''],
      [{ height: 1e9 }, '身高 (cm)应为 140 到 220 之间的整数'],
      [{ height: 139 }, '身高 (cm)应为 140 到 220 之间的整数'],
      [{ weight: 60.5 }, '体重 (kg)应为 30 到 200 之间的整数'],
      [{ mateAgeMax: 81, name: '张'.repeat(101) }, '姓名过长（最多 100 个字符）'],
      [{ mateAgeMin: 17 }, '对方年龄范围（最低）应为 18 到 80 之间的整数'],
      [{ annualIncome: 2 ** 53 }, `年收入 (万)应为 0 到 ${Number.MAX_SAFE_INTEGER} 之间的整数`],
    ]
    for (const [record, refusal] of cases) expect([record, recordBoundRefusal(record)]).toEqual([record, refusal])
  })
})
