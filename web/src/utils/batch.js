// Runs an async step over items, all at once or chunk after chunk.
export async function runBatched(items, step, chunkSize) {
  const succeededItems = []
  const failedItems = []
  const runChunk = async (chunk) => {
    const results = await Promise.allSettled(chunk.map((item) => step(item)))
    results.forEach((r, i) => (r.status === 'fulfilled' ? succeededItems : failedItems).push(chunk[i]))
  }
  if (!chunkSize || chunkSize >= items.length) {
    await runChunk(items)
  } else {
    for (let i = 0; i < items.length; i += chunkSize) await runChunk(items.slice(i, i + chunkSize))
  }
  return { succeeded: succeededItems.length, failed: failedItems.length, succeededItems, failedItems }
}
