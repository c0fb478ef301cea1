/*
 * Decides which browser origins may read the server's answers: loopback pages over http and the
 * application's own scheme. Preflight requests are answered before routing, and other responses
 * get their headers after it; both go through allow.
 */
#include "cors.hpp"

#include <re2/re2.h>

namespace cloud {

bool is_allowed_origin(std::string_view origin) {
  static const RE2 kLoopback(R"(^http://(127\.0\.0\.1|localhost)(:\d{1,5})?$)");
  static const RE2 kAppScheme(R"(^corvalen://[a-z0-9.-]+$)");
  re2::StringPiece o(origin.data(), origin.size());
  return RE2::FullMatch(o, kLoopback) || RE2::FullMatch(o, kAppScheme);
}

namespace {

void allow(const httplib::Request& req, httplib::Response& res) {
  auto origin = req.get_header_value("Origin");
  // set_header adds and does not replace, so the last test keeps a response from carrying the
  // header twice.
  if (origin.empty() || !is_allowed_origin(origin) || res.has_header("Access-Control-Allow-Origin")) return;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Expose-Headers", "Retry-After, ETag");
}

}  // namespace

void install_cors(httplib::Server& server) {
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    allow(req, res);
    // allow returns nothing, so the header's presence is what tells whether the origin was
    // accepted.
    if (res.has_header("Access-Control-Allow-Origin")) {
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Timestamp, X-Device-Id, x-oss-security-token, x-oss-object-acl");
      res.set_header("Access-Control-Max-Age", "600");
      res.status = 204;
    } else {
      res.status = 403;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) { allow(req, res); });
}

}  // namespace cloud
