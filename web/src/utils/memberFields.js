// The client record's fields by form key, each with the word the client form shows for it and the
// word the detail page shows for it: the one table of the form, the detail page, the save notices,
// the change log, the import's chips and the bound refusals. The table is the core's
// (src/models/member_fields.cpp), written to src/generated/ by the build, so that the conflict
// history and the core's refusals name a field by the same words.
// Imported as JSON by its type, so that Node (the benchmarks, which load the import's utilities) reads
// it as the page's build does.
import table from '../generated/memberFields.json' with { type: 'json' }

export const MEMBER_FIELDS = table.fields

// The import's other names of a key ({education: 'highestEducation'}).
export const FIELD_ALIASES = table.aliases

// The column titles of a client spreadsheet that name each import field (the core's
// src/models/sheet_headers, which the cloud stand-in maps headers by).
export const SHEET_HEADERS = table.sheetHeaders

// The words of a WeChat cell that hold no id, in lower case (the core's src/models/contact_words).
export const PLACEHOLDER_IDS = table.placeholderIds

export const FIELD_LABELS = Object.fromEntries(MEMBER_FIELDS.map((f) => [f.key, f.label]))

// The detail page's words, for the fields it names.
export const DETAIL_LABELS = Object.fromEntries(MEMBER_FIELDS.filter((f) => f.detail).map((f) => [f.key, f.detail]))

// The form's ranges: one row for two keys, each end named by the row's word and "（最低）".
const LOWEST = '（最低）'
export const RANGE_LABELS = Object.fromEntries(
  ['mateAge', 'mateHeight', 'mateWeight'].map((range) => [range, FIELD_LABELS[`${range}Min`].slice(0, -LOWEST.length)]),
)

// The form's word for a key; the key itself for one the table does not list.
export const fieldLabel = (key) => FIELD_LABELS[key] || key

// The detail page's word for a key.
export const detailLabel = (key) => DETAIL_LABELS[key] || key

// The same as fieldLabel for a key of a record the page hands the core, where "education" (the
// import's name of the highest education) takes the education's word, as the core's refusals name it.
export const recordFieldLabel = (key) => fieldLabel(FIELD_ALIASES[key] ?? key)
