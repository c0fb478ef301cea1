// The application's identity as the page reads it from the shell. The front end is built into the
// executable, so the version compiled into the page is the shell's own.
/* global __APP_VERSION__ */
export async function getVersion() {
  return typeof __APP_VERSION__ === 'string' ? __APP_VERSION__ : 'unknown'
}
