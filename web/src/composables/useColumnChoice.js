// The visible columns of a list table: chosen by the user, remembered per table key, and the
// page-side sort of the given rows. Shared by the list tables so they keep one behaviour.
import { computed, onBeforeUnmount, ref, watch } from 'vue'
import { loadStoredJson, saveStoredJson } from '../utils/storage.js'
import { initialVisibleProps, shownColumns, sortRows, visiblePropsAfterReplace } from '../utils/tables.js'

// The properties every list table takes.
export const listTableProps = {
  columns: { type: Array, required: true },
  data: { type: Array, default: () => [] },
  tableKey: { type: String, default: '' },
  loading: { type: Boolean, default: false },
  selectable: { type: Boolean, default: false },
  showActionMenu: { type: Boolean, default: false },
}

// `props`: {columns, data, tableKey}; `onSort` receives {prop, order} after each header sort.
export function useColumnChoice(props, onSort) {
  const storageKey = computed(() => (props.tableKey ? `dynamic-table:${props.tableKey}` : ''))
  const visible = ref(initialVisibleProps(props.columns, storageKey.value ? loadStoredJson(storageKey.value, null) : null))
  const sort = ref({ prop: null, order: null })
  let saveTimer = null

  watch(
    () => props.columns,
    (columns) => (visible.value = visiblePropsAfterReplace(columns, visible.value)),
  )
  watch(
    visible,
    (list) => {
      if (!storageKey.value) return
      clearTimeout(saveTimer)
      saveTimer = setTimeout(() => {
        try {
          saveStoredJson(storageKey.value, list)
        } catch (e) {
          console.warn('[DynamicTable] visibleProps watch error:', e)
        }
      }, 300)
    },
    { deep: true },
  )
  onBeforeUnmount(() => clearTimeout(saveTimer))

  const shown = computed(() => shownColumns(props.columns, visible.value))
  const rows = computed(() => {
    const column = props.columns.find((c) => c.prop === sort.value.prop)
    // A column sorts by its `sortValue` (a row's value to compare), else its `sortKey` field, else
    // its own field.
    return sortRows(props.data, column ? column.sortValue || column.sortKey || column.prop : null, sort.value.order)
  })

  function toggleColumn(prop, on) {
    if (on) visible.value = props.columns.map((c) => c.prop).filter((p) => p === prop || visible.value.includes(p))
    else if (visible.value.length > 1) visible.value = visible.value.filter((p) => p !== prop)
  }

  function setSort({ prop, order }) {
    sort.value = { prop: order ? prop : null, order: order || null }
    onSort?.({ prop, order })
  }

  return { visible, shown, rows, sort, toggleColumn, setSort }
}
