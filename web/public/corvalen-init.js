// Replaced by the shell when it serves the page: it defines window.__CORVALEN_API_BASE__ there when
// the cloud address is configured (CLOUD_PROXY_URL). This copy only keeps plain builds complete.
