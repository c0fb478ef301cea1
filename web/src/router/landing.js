// The modules of the page a login lands on (the frame and the client hall), apart from the route
// table so that the login page, which the route table loads, can load them without importing it.
export const MainLayout = () => import('../components/MainLayout.vue')
export const CrmDashboard = () => import('../pages/crm/CrmDashboard.vue')

// Loads them, so that the login page can have them fetched and compiled while the user types
// instead of when the login's own work is done.
export const loadLandingPages = () => Promise.all([MainLayout(), CrmDashboard()])
