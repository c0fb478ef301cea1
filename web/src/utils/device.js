// The installation's device id, asked of the core once per page life.
import { safeInvoke } from './invoke.js'

let deviceId = null

export async function getDeviceIdCached() {
  if (deviceId) return deviceId
  const id = await safeInvoke('get_device_id')
  if (id) deviceId = id
  return id
}
