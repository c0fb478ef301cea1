// Cross-origin rules of the stand-in: a page served from the loopback bridge of `corvalen --serve`
// (http://127.0.0.1:{port} or http://localhost:{port}) or from the desktop app scheme calls the
// service from another origin, with a bearer token and JSON bodies. Preflight requests are answered
// here; other origins get no CORS headers, so browsers refuse them.
#pragma once

#include <string_view>

#include <httplib.h>

namespace cloud {

bool is_allowed_origin(std::string_view origin);

// Answers OPTIONS preflights and adds the CORS headers to every response to an allowed origin.
void install_cors(httplib::Server& server);

}  // namespace cloud
