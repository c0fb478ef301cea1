// Routing for the stand-in's HTTP paths: each area adds its routes with the access they need; the
// router checks the bearer token (401 on a missing, malformed, tampered or expired token, or an
// account that is gone or not active), applies injected faults, parses JSON bodies and writes
// JSON replies. Error bodies are {"code": ..., "message": ...}.
// Handlers run on the server's thread pool; the router itself keeps no mutable state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "state.hpp"

namespace cloud {

struct Reply {
  int status = 200;
  nlohmann::ordered_json body;

  static Reply ok(nlohmann::ordered_json body) { return {200, std::move(body)}; }
  static Reply error(int status, std::string_view code, std::string_view message);
};

// One request as a handler sees it.
struct Call {
  const httplib::Request& request;
  CloudState& state;
  std::optional<Account> account;  // set for routes that need a login

  // The path's regex captures (1-based as in the pattern).
  std::string capture(std::size_t i) const { return request.matches[i]; }
  std::optional<std::string> header(const char* name) const;
  // The body as a JSON value; none when it is not JSON.
  std::optional<nlohmann::json> json_body() const;
  // The logged-in account (only valid on routes with Access::Account).
  const Account& me() const { return *account; }
};

enum class Access { Public, Account };

// Each request's line on standard error, "METHOD /path -> status". A routed request's line is
// written before its reply goes out, so that whoever has the reply (a test counting requests) also
// finds the line; the server's logger, called after the reply, writes the line of every other
// request (event streams, unknown paths).
void write_request_line(const httplib::Request& req, const httplib::Response& res);
void log_request_after_reply(const httplib::Request& req, const httplib::Response& res);

using Handler = std::function<Reply(Call&)>;

class Router {
 public:
  Router(httplib::Server& server, CloudState& state) : server_(server), state_(state) {}

  void get(const std::string& pattern, Access access, Handler h) { add("GET", pattern, access, std::move(h)); }
  void post(const std::string& pattern, Access access, Handler h) { add("POST", pattern, access, std::move(h)); }
  void put(const std::string& pattern, Access access, Handler h) { add("PUT", pattern, access, std::move(h)); }
  void patch(const std::string& pattern, Access access, Handler h) { add("PATCH", pattern, access, std::move(h)); }
  void del(const std::string& pattern, Access access, Handler h) { add("DELETE", pattern, access, std::move(h)); }

  // For paths that are no JSON request and reply (event streams): the server and the state.
  httplib::Server& server() { return server_; }
  CloudState& state() { return state_; }

 private:
  void add(const char* method, const std::string& pattern, Access access, Handler h);
  void handle(const httplib::Request& req, httplib::Response& res, Access access, const Handler& h);

  httplib::Server& server_;
  CloudState& state_;
};

// The account behind the request's bearer token, or the refusal every signed-in path gives: 401
// for a missing, bad or expired token, 403 "ACCOUNT_DISABLED" for an account no longer active.
std::expected<Account, Reply> authenticate(const httplib::Request& req, CloudState& state);

// A fault stored for a path: answer `status` (0: answer normally) after `delay_ms`, for the next
// `remaining` requests (-1: until cleared), with `body` (default: a FAULT error body).
struct Fault {
  std::string path;
  int status = 0;
  std::int64_t delay_ms = 0;
  std::int64_t remaining = -1;
  std::optional<std::string> body;
};

std::expected<void, std::string> store_fault(CloudState& state, const Fault& fault);
std::expected<void, std::string> clear_faults(CloudState& state, const std::optional<std::string>& path);
// Takes one use of the fault on `path`, if any.
std::optional<Fault> take_fault(CloudState& state, const std::string& path);

}  // namespace cloud
