// The rules of the list pages' filter bar, column choice, sorting and context menu, apart from
// their components.

export const FILTER_TYPES = ['input', 'select', 'date', 'daterange', 'numberrange']

export function emptyFilterValue(config) {
  if (config.type === 'numberrange') return { min: undefined, max: undefined }
  if (config.type === 'select' && config.multiple) return []
  return undefined
}

const unset = (v) => v === undefined || v === null || v === 0 || v === ''

export function isEmptyFilterValue(v) {
  if (v === undefined || v === null || v === '' || v === 0) return true
  if (Array.isArray(v)) return v.length === 0
  if (typeof v === 'object' && ('min' in v || 'max' in v)) return unset(v.min) && unset(v.max)
  return false
}

// {visible: [keys], values: {key: value}} at the start of a filter bar.
export function initialFilterState(configs, initialValues = {}) {
  const visible = configs.filter((c) => c.defaultVisible).map((c) => c.key)
  const values = {}
  for (const key of visible) values[key] = emptyFilterValue(configs.find((c) => c.key === key))
  for (const [key, value] of Object.entries(initialValues)) {
    const config = configs.find((c) => c.key === key)
    if (!config) continue
    if (!visible.includes(key) && !config.hiddenDefault && !isEmptyFilterValue(value)) visible.push(key)
    values[key] = value
  }
  return { visible, values }
}

const unique = (list) => [...new Set(list)]
const isDefault = (c) => c.defaultVisible || c.alwaysShow

// The visible column props at the start, from the stored choice (or none).
export function initialVisibleProps(columns, stored) {
  const defaults = columns.filter(isDefault).map((c) => c.prop)
  if (!Array.isArray(stored) || stored.length === 0) return defaults
  const known = new Set(columns.map((c) => c.prop))
  return unique([
    ...columns.filter((c) => c.alwaysShow).map((c) => c.prop),
    ...stored.filter((p) => known.has(p)),
    ...defaults,
  ])
}

// The visible props after the column list was replaced.
export function visiblePropsAfterReplace(columns, visible) {
  const known = new Set(columns.map((c) => c.prop))
  return unique([
    ...columns.filter((c) => c.alwaysShow).map((c) => c.prop),
    ...visible.filter((p) => known.has(p)),
    ...columns.filter((c) => c.defaultVisible).map((c) => c.prop),
  ])
}

// The columns shown, in configuration order; the default ones when none would be.
export function shownColumns(columns, visible) {
  const set = new Set(visible)
  const shown = columns.filter((c) => set.has(c.prop))
  return shown.length ? shown : columns.filter((c) => c.defaultVisible)
}

const collator = new Intl.Collator('zh-CN')

// A sorted copy: empty values last in both directions, numbers numerically, the rest as text in
// Chinese collation. `key` names the field compared, or is a function giving a row's sort value.
export function sortRows(rows, key, order) {
  if (!key || !order) return rows
  const dir = order === 'descending' ? -1 : 1
  const valueOf = typeof key === 'function' ? key : (row) => row?.[key]
  return [...rows].sort((a, b) => {
    const x = valueOf(a)
    const y = valueOf(b)
    const xe = x === undefined || x === null
    const ye = y === undefined || y === null
    if (xe || ye) return xe === ye ? 0 : xe ? 1 : -1
    if (typeof x === 'number' && typeof y === 'number') return (x - y) * dir
    return collator.compare(String(x), String(y)) * dir
  })
}

const MENU_MARGIN = 6

// The menu's position kept inside the window.
export function clampMenuPosition(x, y, width, height, windowWidth, windowHeight) {
  return {
    x: x + width + MENU_MARGIN > windowWidth ? Math.max(0, windowWidth - width - MENU_MARGIN) : x,
    y: y + height + MENU_MARGIN > windowHeight ? Math.max(0, windowHeight - height - MENU_MARGIN) : y,
  }
}

// The rows [start, end) a windowed list draws: those in view at `scrollTop`, `overscan` more on
// each side, and never past the end (a list that shrank under a scrolled view shows its last rows).
export function visibleWindow(count, rowHeight, scrollTop, viewHeight, overscan = 6) {
  const inView = Math.ceil(Math.max(viewHeight, rowHeight) / rowHeight) + 1
  const first = Math.min(Math.floor(Math.max(0, scrollTop) / rowHeight), Math.max(0, count - inView))
  return { start: Math.max(0, first - overscan), end: Math.min(count, first + inView + overscan) }
}

// The column tracks of a windowed table's rows: {template, minWidth, compact}. Each shown column
// asks for its width (fixed) or its minimum (sharing the rest); the selection column takes 55 px
// and the action column 60 px. When the asked widths do not fit into `width` (the space the table
// has; 0 when unknown) the columns give way in proportion, down to `floor` each, so that chosen
// columns stay in view instead of running under the action column at the right edge; only what
// still does not fit scrolls sideways. `compact` tells the cells to use their narrow padding.
export function gridTracks(columns, { selectable = false, actionMenu = false, width = 0, floor = 48 } = {}) {
  const extras = (selectable ? 55 : 0) + (actionMenu ? 60 : 0)
  const asked = columns.map((c) => c.width || c.minWidth || 80)
  const room = width - extras
  let mins = asked
  const need = asked.reduce((s, w) => s + w, 0)
  if (width > 0 && need > room) {
    // Columns at the floor give nothing more; the others share what is left, in a few rounds.
    let floored = new Set()
    for (let round = 0; round < 4; round++) {
      const flexible = asked.reduce((s, w, i) => (floored.has(i) ? s : s + w), 0)
      const left = room - floored.size * floor
      const scale = flexible > 0 ? Math.max(0, left) / flexible : 0
      mins = asked.map((w, i) => (floored.has(i) ? floor : Math.max(floor, Math.floor(w * scale))))
      const next = new Set(mins.map((m, i) => (m === floor ? i : -1)).filter((i) => i >= 0))
      if (next.size === floored.size) break
      floored = next
    }
  }
  const scaled = mins !== asked
  const tracks = columns.map((c, i) => {
    if (c.width) return scaled ? `minmax(${mins[i]}px, ${c.width}px)` : `${c.width}px`
    return `minmax(${mins[i]}px, 1fr)`
  })
  if (selectable) tracks.unshift('55px')
  if (actionMenu) tracks.push('60px')
  return { template: tracks.join(' '), minWidth: extras + mins.reduce((s, w) => s + w, 0), compact: scaled }
}
