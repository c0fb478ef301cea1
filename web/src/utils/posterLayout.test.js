import { describe, expect, it } from 'vitest'
import { POSTER_BOXES, breakLines, posterFont, textMeasurer } from './posterLayout.js'

// A Chinese character or emoji is 10 wide, anything else 5: widths a test can count.
const measure = (text) => Array.from(text).reduce((w, c) => w + (/[\x20-\x7e]/.test(c) ? 5 : 10), 0)

describe('breakLines', () => {
  it.each([
    ['empty text', '', 40, []],
    ['a text that fits', '优质推荐', 40, ['优质推荐']],
    ['Chinese breaks between any two characters', '杭州市西湖区', 40, ['杭州市西', '湖区']],
    ['a Latin word stays whole', '做 Java 开发', 30, ['做', 'Java', '开发']],
    ['a space that ends a line is dropped', 'ab cd ef', 25, ['ab cd', 'ef']],
    ['a word wider than the box is cut', 'abcdefghij', 25, ['abcde', 'fghij']],
    ['a comma does not begin a line', '喜欢旅行，摄影', 40, ['喜欢旅', '行，摄影']],
    ['nor do two marks in a row', '跑步（10km），好', 60, ['跑步', '（10km），好']],
    ['an opening bracket does not end a line', '本科（985）', 40, ['本科', '（985）']],
    ['a line break of the text begins a line', '第一行\n第二行', 100, ['第一行', '第二行']],
    ['an emoji is one character', '📍杭州🏠', 30, ['📍杭州', '🏠']],
    ['a box narrower than a character still shows it', '杭州', 5, ['杭', '州']],
  ])('%s', (_, text, width, lines) => {
    expect(breakLines(text, width, measure)).toEqual(lines)
  })

  it('never gives a line wider than its box when every unit fits', () => {
    const text = '我是一名在杭州工作的 UI 设计师，喜欢摄影、旅行和读书；周末常去西湖边跑步（10km），希望找到真诚、善良的另一半。'
    for (const width of [45, 55, 80, 123, 200]) {
      const lines = breakLines(text, width, measure)
      expect(lines.join('').replace(/ /g, '')).toBe(text.replace(/ /g, ''))
      for (const line of lines) expect(measure(line)).toBeLessThanOrEqual(width)
      for (const line of lines.slice(1)) expect('，。、；：？！）').not.toContain(line[0])
    }
  })

  it('measures without a canvas by character class, in the font size', () => {
    const m = textMeasurer(posterFont(20))
    expect(m('杭州')).toBe(40)
    expect(m('ab')).toBe(22)
    expect(POSTER_BOXES).toEqual({ name: 562, factValue: 200, quote: 618, mate: 662, slogan: 434 })
  })
})
