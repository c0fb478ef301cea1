// Ties a table's selection to its row menu.
import { computed, ref } from 'vue'

export function useTableContextMenu() {
  const selectedItems = ref([])
  const isBatchMode = computed(() => selectedItems.value.length > 1)
  const ctxVisible = ref(false)
  const ctxX = ref(0)
  const ctxY = ref(0)
  const ctxTargetRow = ref(null)

  function ensureRowSelected(row, table) {
    if (selectedItems.value.some((r) => r.id === row.id)) return
    table?.clearSelection()
    table?.toggleRowSelection(row, true)
  }

  function openMenuAt(row, x, y) {
    ctxTargetRow.value = row
    ctxX.value = x
    ctxY.value = y
    ctxVisible.value = true
  }

  const closeCtx = () => (ctxVisible.value = false)

  function onActionMenuClick(table, { row, x, y }) {
    ensureRowSelected(row, table)
    openMenuAt(row, x, y)
  }

  return { selectedItems, isBatchMode, ctxVisible, ctxX, ctxY, ctxTargetRow, ensureRowSelected, openMenuAt, closeCtx, onActionMenuClick }
}
