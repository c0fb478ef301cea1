// The ranges of a client record's numbers that the core holds a write to (kNumberBounds in
// src/commands/crm/member_bounds.cpp, the ranges of the form's inputs): a number past its range, or
// no whole number, is refused with "{field}应为 {min} 到 {max} 之间的整数". memberNumberBounds.test.js
// reads the core's table, so that a range changed on one side alone fails there.

// The largest whole number the page holds exactly (2^53 - 1): the top of an income.
const LARGEST_PAGE_WHOLE = Number.MAX_SAFE_INTEGER

// [field, min, max], in the core's order.
export const MEMBER_NUMBER_BOUNDS = [
  ['height', 140, 220],
  ['weight', 30, 200],
  ['annualIncome', 0, LARGEST_PAGE_WHOLE],
  ['mateAgeMin', 18, 80],
  ['mateAgeMax', 18, 80],
  ['mateHeightMin', 140, 220],
  ['mateHeightMax', 140, 220],
  ['mateWeightMin', 30, 200],
  ['mateWeightMax', 30, 200],
  ['mateIncomeMin', 0, LARGEST_PAGE_WHOLE],
]
