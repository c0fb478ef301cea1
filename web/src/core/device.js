// The installation's device id, asked of the core once per page life.
import * as commands from './commands.js'

let deviceId = null

export async function getDeviceIdCached() {
  if (deviceId) return deviceId
  const id = await commands.getDeviceId()
  if (id) deviceId = id
  return id
}
