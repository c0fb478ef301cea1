// The shell's updater: the manifest check, the download with its signature check and the
// installation, and the restart. Progress of the download arrives as "updater-progress" events:
// {event: "Started", contentLength}, {event: "Progress", chunkLength}, {event: "Finished"}.
import { invoke, listen } from './index.js'

// Resolves with {version, currentVersion, body, date} when the manifest offers a newer version,
// else with null.
export const check = () => invoke('updater|check')

export async function downloadAndInstall(onEvent) {
  const stop = await listen('updater-progress', ({ payload }) => onEvent?.(payload || {}))
  try {
    await invoke('updater|download_and_install')
  } finally {
    stop()
  }
}

export const relaunch = () => invoke('process|restart')
