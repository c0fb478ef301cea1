// The rules of file names and paths: the name of a path, its extension as the core reads it, the
// MIME type of a name, the stored avatar's small copy. Reading a path and its "asset:" address are
// the shell's (shell/fs.js).

const MIME_BY_EXTENSION = {
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  png: 'image/png',
  gif: 'image/gif',
  webp: 'image/webp',
  pdf: 'application/pdf',
  txt: 'text/plain',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
}

// The last segment of a local path, Windows separators included.
export const fileNameOfPath = (path) => String(path).replace(/\\/g, '/').split('/').pop()

// The extension of a file name or path as the core reads it: the text after the last dot of the
// last segment, in lower case, without the dot ("Photo.JPG" → "jpg", "a.tar.gz" → "gz"); the
// empty text when there is none ("README", ".bashrc", "name.").
export function extensionOf(name) {
  const base = fileNameOfPath(name ?? '')
  const dot = base.lastIndexOf('.')
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : ''
}

// The extension a temporary copy of a chosen file takes: the file's own when the core takes it
// (1 to 16 ASCII letters and digits), else none, so that a file with an odd name is still copied
// (an attachment takes its type from its own name, not from the copy's).
export function tempExtensionOf(name) {
  const ext = extensionOf(name)
  return /^[a-z0-9]{1,16}$/.test(ext) ? ext : ''
}

// The small copy the core writes beside an avatar it stores ("…/avatars/members/{uuid}.{ext}" →
// "…/avatars/members/thumbnails/{uuid}.webp"), for lists that show faces a few dozen pixels wide;
// the empty text for any other address (a web address, a file the core did not store).
const STORED_AVATAR = /^(.*[\\/]avatars[\\/](?:members|matchmakers))([\\/])([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\.[^./\\]*$/i
export function avatarThumbnailPath(path) {
  const m = STORED_AVATAR.exec(String(path ?? ''))
  return m ? `${m[1]}${m[2]}thumbnails${m[2]}${m[3]}.webp` : ''
}

export function mimeTypeForName(name) {
  return MIME_BY_EXTENSION[extensionOf(name)] || 'application/octet-stream'
}
