/*
 * Wraps a Handler as an httplib route and runs each request through fixed steps: an injected fault
 * first, then the bearer token if the route needs an account, then the handler, whose Reply is
 * written as JSON. A fault with a status ends the request before authentication, while one with
 * only a delay lets it go on. Faults are rows in the database behind CloudState. The route and the
 * server's logger share a thread-local flag so that a request's line is written once.
 */
#include "router.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "jwt.hpp"
#include "request_waits.hpp"
#include "utils/json_text.hpp"

namespace cloud {

Reply Reply::error(int status, std::string_view code, std::string_view message) {
  return {status, nlohmann::ordered_json{{"code", code}, {"message", message}}};
}

std::optional<std::string> Call::header(const char* name) const {
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

std::optional<nlohmann::json> Call::json_body() const {
  auto v = corvalen::json_text::parse_or_discarded(request.body);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {
// Set on the thread that served a routed request once its line is written; the server's logger,
// which runs after the reply on that same thread, then writes none.
thread_local bool request_line_written = false;
}  // namespace

void write_request_line(const httplib::Request& req, const httplib::Response& res) {
  std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
}

void log_request_after_reply(const httplib::Request& req, const httplib::Response& res) {
  if (!request_line_written) write_request_line(req, res);
  // Cleared every time because the thread goes on to serve other requests; a flag left set would
  // swallow the line of the next unrouted one.
  request_line_written = false;
}

void Router::add(const char* method, const std::string& pattern, Access access, Handler h) {
  // The closure keeps `this`, so the Router must outlive the server's use of its routes.
  auto handler = [this, access, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, access, h);
    write_request_line(req, res);
    request_line_written = true;
  };
  // Held as a std::string so that == compares the text and not the pointers.
  std::string m = method;
  if (m == "GET") server_.Get(pattern, handler);
  else if (m == "POST") server_.Post(pattern, handler);
  else if (m == "PUT") server_.Put(pattern, handler);
  else if (m == "PATCH") server_.Patch(pattern, handler);
  else server_.Delete(pattern, handler);
}

namespace {

void write(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body.is_null() ? std::string("null") : reply.body.dump(), "application/json");
}

}  // namespace

std::expected<Account, Reply> authenticate(const httplib::Request& req, CloudState& state) {
  std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // A missing header reads as an empty string and fails this same test. rfind with position 0
  // checks only the start of the text, and the match is case-sensitive.
  if (auth.rfind(kBearer, 0) != 0) return std::unexpected(Reply::error(401, "UNAUTHORIZED", "missing bearer token"));
  auto claims = verify_token(state.jwt_secret(), std::string_view(auth).substr(kBearer.size()), now_seconds());
  if (!claims) {
    bool expired = claims.error().kind == TokenError::Kind::Expired;
    return std::unexpected(Reply::error(401, expired ? "TOKEN_EXPIRED" : "UNAUTHORIZED", claims.error().detail));
  }
  // Looked up on each request, so an account that is removed or disabled is refused even while its
  // token has not expired.
  auto account = state.find_account(claims->account_id);
  if (!account) return std::unexpected(Reply::error(401, "UNAUTHORIZED", "unknown account"));
  if (account->status != "active") return std::unexpected(Reply::error(403, "ACCOUNT_DISABLED", "account is not active"));
  return *account;
}

void Router::handle(const httplib::Request& req, httplib::Response& res, Access access, const Handler& h) {
  // Matches the request's actual path, not the route's pattern. Because it comes before
  // authentication, a request that would get a 401 also uses up one count.
  if (auto fault = take_fault(state_, req.path)) {
    // The wait runs after take_fault has returned, outside its with_db call, so a delayed request
    // does not keep others from the database.
    if (fault->delay_ms > 0) wait_in_request(std::chrono::milliseconds(fault->delay_ms));
    if (fault->status > 0) {
      res.status = fault->status;
      res.set_content(fault->body.value_or(R"({"code":"FAULT","message":"injected fault"})"), "application/json");
      return;
    }
  }
  Call call{req, state_, std::nullopt};
  if (access == Access::Account) {
    auto account = authenticate(req, state_);
    if (!account) return write(res, account.error());
    call.account = std::move(*account);
  }
  write(res, h(call));
}

std::expected<void, std::string> store_fault(CloudState& state, const Fault& f) {
  // The path is the key, so a second fault for the same path replaces the first entirely, its
  // remaining count included.
  return state.with_db([&](corvalen::db::Connection& conn) {
    return conn.execute(
        "INSERT INTO faults (path, status, delay_ms, remaining, body) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(path) DO UPDATE SET status = excluded.status, delay_ms = excluded.delay_ms, "
        "remaining = excluded.remaining, body = excluded.body",
        f.path, static_cast<std::int64_t>(f.status), f.delay_ms, f.remaining, f.body);
  });
}

std::expected<void, std::string> clear_faults(CloudState& state, const std::optional<std::string>& path) {
  return state.with_db([&](corvalen::db::Connection& conn) {
    return path ? conn.execute("DELETE FROM faults WHERE path = ?", *path) : conn.execute("DELETE FROM faults");
  });
}

std::optional<Fault> take_fault(CloudState& state, const std::string& path) {
  // Reading and counting down share one with_db call, so two request threads cannot both take the
  // last use. A failed query counts as no fault.
  return state.with_db([&](corvalen::db::Connection& conn) -> std::optional<Fault> {
    auto st = conn.prepare("SELECT status, delay_ms, remaining, body FROM faults WHERE path = ?");
    if (!st) return std::nullopt;
    st->bind_all(path);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    Fault f{path, static_cast<int>(st->get_int(0)), st->get_int(1), st->get_int(2), st->get_opt_text(3)};
    // The values are already copied into f; the reset ends the read before the same connection
    // writes to the table.
    st->reset();
    if (f.remaining == 0) return std::nullopt;
    // A count of 2 is stored as 1 after this use, and a count of 1 deletes the row. -1 skips this
    // block, so the fault stays until it is cleared.
    if (f.remaining > 0) {
      if (f.remaining == 1) (void)conn.execute("DELETE FROM faults WHERE path = ?", path);
      else (void)conn.execute("UPDATE faults SET remaining = remaining - 1 WHERE path = ?", path);
    }
    return f;
  });
}

}  // namespace cloud
