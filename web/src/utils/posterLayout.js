// The text layout of the client poster. The poster is shown as a page element and saved by drawing
// a copy of that element into an image, where the browser breaks lines anew (with the widths it
// copied rounded, and with whatever font it finds there). So the poster breaks its longer texts
// itself, here, into lines that are laid out without further breaking, measured in one font that
// both the preview and the saved image name exactly.

export const POSTER_FONT_FAMILY = "'Noto Sans CJK SC', 'Microsoft YaHei', 'PingFang SC', sans-serif"

// The CSS font of poster text of `size` px at `weight`.
export const posterFont = (size, weight = 400) => `${weight} ${size}px ${POSTER_FONT_FAMILY}`

// Widths (px) of the poster's text boxes: the poster is 750 px wide with 44 px of padding at each
// side; the numbers follow from the poster's own style rules (MemberPoster.vue).
export const POSTER_CONTENT_WIDTH = 750 - 2 * 44
export const POSTER_BOXES = {
  name: POSTER_CONTENT_WIDTH - 80 - 20, // beside the 80 px photo and its 20 px gap
  factValue: (POSTER_CONTENT_WIDTH - 14) / 2 - 28 - 80 - 2 * 8, // half the grid less icon, label and gaps
  quote: POSTER_CONTENT_WIDTH - 4 - 2 * 20, // inside the left rule and the padding
  mate: POSTER_CONTENT_WIDTH,
  slogan: POSTER_CONTENT_WIDTH - 200 - 28, // beside the QR code and its gap
}

// Marks that may not begin a line, and marks that may not end one (the line breaks before them).
const NO_LINE_START = new Set('，。、；：？！）》」』】〕〉…—·,.;:?!)]}%'.split(''))
const NO_LINE_END = new Set('（《「『【〔〈([{'.split(''))

const segmenter = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter('zh', { granularity: 'grapheme' }) : null
const graphemes = (text) => (segmenter ? Array.from(segmenter.segment(text), (s) => s.segment) : Array.from(text))

// The units a line may break between: a run of Latin letters, digits and signs stays whole, a
// space stands alone, and every other character (Chinese, emoji) is a unit of its own.
function unitsOf(text) {
  const units = []
  for (const g of graphemes(text)) {
    const last = units[units.length - 1]
    if (/^[\x21-\x7e]$/.test(g) && !NO_LINE_START.has(g) && last !== undefined && /^[\x21-\x7e]+$/.test(last) && !NO_LINE_END.has(last.slice(-1))) {
      units[units.length - 1] = last + g
    } else {
      units.push(g)
    }
  }
  return units
}

// Greedy breaking of one paragraph. A unit that is wider than the box alone is cut between its
// characters. A mark that may not begin a line takes the unit before it along to the next line,
// and a mark that may not end one goes to the next line itself.
function breakParagraph(text, maxWidth, measure) {
  const lines = []
  let line = []
  const width = (parts) => measure(parts.join(''))
  const push = () => {
    const text = line.join('').trimEnd()
    lines.push(text)
    line = []
  }
  const queue = unitsOf(text)
  while (queue.length) {
    const unit = queue.shift()
    if (!line.length && unit === ' ') continue
    if (width([...line, unit]) <= maxWidth) {
      line.push(unit)
      continue
    }
    if (!line.length) {
      // Too wide on its own: cut it, keeping as many characters as fit (at least one).
      const chars = graphemes(unit)
      let n = 1
      while (n < chars.length && measure(chars.slice(0, n + 1).join('')) <= maxWidth) n++
      line.push(chars.slice(0, n).join(''))
      if (n < chars.length) queue.unshift(chars.slice(n).join(''))
      push()
      continue
    }
    let carried = []
    if (NO_LINE_START.has(unit)) {
      // the unit before the mark goes along, and so does the one before that while it is a mark too
      while (line.length > 1 && line[line.length - 1] !== ' ' && (!carried.length || NO_LINE_START.has(carried[0]))) {
        carried = [...line.splice(-1), ...carried]
      }
    }
    while (line.length > 1 && NO_LINE_END.has(line[line.length - 1])) carried = [...line.splice(-1), ...carried]
    push()
    queue.unshift(...carried, unit)
  }
  if (line.length || !lines.length) push()
  return lines
}

// The lines of `text` in a box `maxWidth` wide, as `measure(text)` gives widths: each line break
// of the text begins a line, and lines are broken where the next unit would not fit.
export function breakLines(text, maxWidth, measure) {
  const source = String(text ?? '')
  if (!source) return []
  return source.split(/\r?\n/).flatMap((paragraph) => breakParagraph(paragraph, maxWidth, measure))
}

// A width function for text in the CSS font `font`: the page's canvas measures it; without a
// canvas (no drawing context) a Chinese character counts as 1 em and any other as 0.55 em.
export function textMeasurer(font) {
  let context = null
  try {
    context = typeof document !== 'undefined' ? document.createElement('canvas').getContext('2d') : null
  } catch {
    context = null
  }
  if (context && typeof context.measureText === 'function') {
    context.font = font
    return (text) => context.measureText(text).width
  }
  const size = Number(/(\d+(?:\.\d+)?)px/.exec(font)?.[1] || 16)
  return (text) => graphemes(text).reduce((sum, g) => sum + (/^[\x20-\x7e]$/.test(g) ? 0.55 : 1) * size, 0)
}
