// An avatar as the page sends it to the core: a photo whose longer side is more than
// AVATAR_MAX_SIDE pixels is drawn at that size, upright as the browser shows it, and encoded again
// in its own format (a picture the browser cannot read goes as it is, for the core to refuse);
// a smaller one goes with its own bytes. A phone's 40-megapixel photo thus arrives as a few
// hundred kilobytes, not as the 9 MB every page showing the client would load.
export const AVATAR_MAX_SIDE = 2048
// The quality of a scaled JPEG or WebP.
const QUALITY = 0.9

// The size of a picture of width x height whose longer side is at most `maxSide`, the aspect kept.
export function avatarSize(width, height, maxSide = AVATAR_MAX_SIDE) {
  const longest = Math.max(width, height)
  if (longest <= maxSide) return { width, height }
  const factor = maxSide / longest
  return { width: Math.max(1, Math.round(width * factor)), height: Math.max(1, Math.round(height * factor)) }
}

const EXTENSIONS = { 'image/jpeg': ['jpg', 'jpeg'], 'image/png': ['png'], 'image/webp': ['webp'] }

// The file name for bytes of `type`: the name itself when its extension fits, else its stem with
// the type's extension (the core takes the stored extension from the name).
export function avatarFileName(name, type) {
  const exts = EXTENSIONS[type] || ['jpg']
  const dot = name.lastIndexOf('.')
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
  if (exts.includes(ext)) return name
  return `${dot > 0 ? name.slice(0, dot) : name || 'avatar'}.${exts[0]}`
}

// {blob, name}: the picked file itself, or its scaled copy.
export async function avatarForUpload(file) {
  let bitmap
  try {
    bitmap = await createImageBitmap(file, { imageOrientation: 'from-image' })
  } catch {
    return { blob: file, name: file.name }
  }
  try {
    const { width, height } = avatarSize(bitmap.width, bitmap.height)
    if (width === bitmap.width && height === bitmap.height) return { blob: file, name: file.name }
    const canvas = document.createElement('canvas')
    canvas.width = width
    canvas.height = height
    const g = canvas.getContext('2d')
    g.imageSmoothingQuality = 'high'
    g.drawImage(bitmap, 0, 0, width, height)
    const type = EXTENSIONS[file.type] ? file.type : 'image/jpeg'
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, type, QUALITY))
    if (!blob) return { blob: file, name: file.name }
    return { blob, name: avatarFileName(file.name, blob.type || type) }
  } finally {
    bitmap.close?.()
  }
}
