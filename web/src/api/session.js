// What the cloud client needs of the session without importing the store (which imports the
// client): the store binds these at creation.
const hooks = {
  refreshToken: async () => false,
  forceLogout: async () => {},
  windowUserId: () => null,
}

export function bindSession(h) {
  Object.assign(hooks, h)
}

export const session = hooks
