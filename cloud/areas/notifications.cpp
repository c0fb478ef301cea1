// Cloud notifications of a user and the notification stream: a Server-Sent Events stream per
// logged-in window (token in the query, as EventSource cannot send headers) that delivers the
// events queued for the account from the moment it connects. The stream of one QR scene is the
// login area's.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "areas/areas.hpp"
#include "jwt.hpp"
#include "notifications.hpp"
#include "request_waits.hpp"
#include "utils/crypto.hpp"
#include "utils/json_text.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

// The gap between two looks at the stream_events table: a queued event reaches an open stream
// about half a second later at most, plus the time of the query.
constexpr auto kStreamPoll = std::chrono::milliseconds(500);
// Compared with the time slept since the provider was last called, so at 500 ms a poll it takes 30
// empty polls to bring on one ping.
constexpr auto kKeepAlive = std::chrono::seconds(15);

Reply list_notifications(Call& call) {
  std::int64_t per_page = 50;
  std::int64_t page = 1;
  try {
    // std::stoll throws on text without a leading number and on one too large for its type, and
    // both end in the 400 below. Numbers out of range are pulled in instead: per_page=0 becomes 1
    // and per_page=1000 becomes 200.
    if (call.request.has_param("per_page")) per_page = std::clamp<std::int64_t>(std::stoll(call.request.get_param_value("per_page")), 1, 200);
    if (call.request.has_param("page")) page = std::max<std::int64_t>(1, std::stoll(call.request.get_param_value("page")));
  } catch (const std::exception&) {
    return Reply::error(400, "BAD_REQUEST", "page and per_page must be numbers");
  }
  bool unread_only = call.request.get_param_value("unread") == "true";
  auto items = call.state.with_db([&](Connection& conn) -> std::expected<nlohmann::ordered_json, std::string> {
    auto st = conn.prepare(
        "SELECT id, title, content, metadata, created, read_at FROM notifications WHERE account_id = ? "
        "AND (? = 0 OR read_at IS NULL) ORDER BY created DESC, id DESC LIMIT ? OFFSET ?");
    if (!st) return std::unexpected(st.error());
    // With 0 bound to the second placeholder, "? = 0" holds for every row and the read_at test
    // drops out; with 1 only rows without read_at remain. The offset counts whole pages: page 3 at
    // 50 per page skips 100 rows.
    st->bind_all(call.me().id, unread_only ? 1 : 0, per_page, per_page * (page - 1));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    auto r = for_each_row(*st, [&](corvalen::db::Statement& s) {
      // A NULL column is parsed as the text "null", and text that does not parse is answered as
      // null too, so one odd row does not fail the whole list.
      auto metadata = corvalen::json_text::parse_ordered_or_discarded(s.get_opt_text(3).value_or("null"));
      out.push_back({{"id", s.get_text(0)},
                     {"target_user_id", call.me().user_id},
                     {"title", s.get_text(1)},
                     {"content", s.get_text(2)},
                     {"is_read", !s.is_null(5)},
                     {"read_at", nullable_text(s, 5)},
                     {"metadata", metadata.is_discarded() ? nlohmann::ordered_json(nullptr) : metadata},
                     {"created", s.get_text(4)},
                     {"updated", s.get_text(4)}});
    });
    if (!r) return std::unexpected(r.error());
    return out;
  });
  if (!items) return Reply::error(500, "INTERNAL", items.error());
  return Reply::ok({{"items", *items}, {"page", page}, {"per_page", per_page}});
}

Reply mark_read(Call& call) {
  std::string id = call.capture(1);
  std::string now = now_text();
  auto changed = call.state.with_db([&](Connection& conn) -> std::expected<int, std::string> {
    // COALESCE keeps the time of the first reading when a notification is marked again. The
    // account in the WHERE clause makes another user's id match no row, which ends in the same 404
    // as an unknown id.
    auto r = conn.execute("UPDATE notifications SET read_at = COALESCE(read_at, ?) WHERE id = ? AND account_id = ?", now,
                          id, call.me().id);
    if (!r) return std::unexpected(r.error());
    // SQLite counts the rows the UPDATE matched, even where read_at kept its value, so marking
    // twice still gives 1.
    return conn.changes();
  });
  if (!changed) return Reply::error(500, "INTERNAL", changed.error());
  if (*changed == 0) return Reply::error(404, "NOT_FOUND", "no such notification");
  return Reply::ok({{"success", true}, {"read_at", now}});
}

// One queued row; its id serves both as the SSE event id and as the cursor for the next query.
struct StreamEvent {
  std::int64_t id;
  std::string event;
  std::string data;
};

// Gives the rows strictly after the cursor, in ascending id order, so that the last one sent is
// the right cursor for the next call. A query that cannot be prepared gives an empty list, which
// the stream treats as no news and polls again.
std::vector<StreamEvent> events_after(CloudState& state, std::int64_t account_id, std::int64_t after) {
  return state.with_db([&](Connection& conn) {
    std::vector<StreamEvent> out;
    auto st = conn.prepare("SELECT id, event, data FROM stream_events WHERE account_id = ? AND id > ? ORDER BY id");
    if (!st) return out;
    st->bind_all(account_id, after);
    (void)for_each_row(*st, [&](corvalen::db::Statement& s) { out.push_back({s.get_int(0), s.get_text(1), s.get_text(2)}); });
    return out;
  });
}

// Registered on the server directly, without an Access level, so it checks the token and the
// account's status itself before it opens the stream.
void stream(CloudState& state, const httplib::Request& req, httplib::Response& res) {
  auto claims = verify_token(state.jwt_secret(), req.get_param_value("token"), now_seconds());
  // No account stands for a bad token as well as for a token whose account is unknown; both are
  // answered 401, a known but inactive account 403.
  std::optional<Account> account = claims ? state.find_account(claims->account_id) : std::nullopt;
  if (!account || account->status != "active") {
    Reply refusal = account ? Reply::error(403, "ACCOUNT_DISABLED", "account is not active")
                            : Reply::error(401, "UNAUTHORIZED", "stream needs a valid token");
    res.status = refusal.status;
    res.set_content(refusal.body.dump(), "application/json");
    return;
  }
  // Events already queued are not replayed. One queued between this query and the first poll has a
  // higher id and is still delivered.
  std::int64_t last = state.with_db([&](Connection& conn) {
    return conn.query_int("SELECT COALESCE(MAX(id), 0) FROM stream_events WHERE account_id = ?", account->id)
        .value_or(std::nullopt)
        .value_or(0);
  });
  res.set_header("Cache-Control", "no-cache");
  // The provider runs after this function has returned, so the cursor and the flag live on the
  // heap and are shared by any copies of the lambda. `state` is held by reference and must outlive
  // the connection.
  auto cursor = std::make_shared<std::int64_t>(last);
  auto opened = std::make_shared<bool>(false);
  std::int64_t id = account->id;
  // httplib calls the provider again as long as it returns true; false ends the stream. One call
  // writes the greeting, one batch of events or one ping.
  res.set_chunked_content_provider("text/event-stream", [&state, id, cursor, opened](size_t, httplib::DataSink& sink) {
    // The greeting goes out at once, so the client sees an open stream before there is any event.
    // A line that starts with a colon is a comment in SSE and raises no event.
    if (!*opened) {
      *opened = true;
      static constexpr std::string_view kHello = ": connected\n\n";
      return sink.write(kHello.data(), kHello.size());
    }
    auto waited = std::chrono::steady_clock::duration::zero();
    for (;;) {
      auto events = events_after(state, id, *cursor);
      if (!events.empty()) {
        for (const auto& e : events) {
          // The blank line ends the event. One data line is enough because queue_stream_event
          // stores JSON dumped without indentation, in which line breaks inside texts are escaped.
          std::string msg = fmt::format("id: {}\nevent: {}\ndata: {}\n\n", e.id, e.event, e.data);
          // The cursor moves only after a write that succeeded, one event at a time.
          if (!sink.write(msg.data(), msg.size())) return false;
          *cursor = e.id;
        }
        return true;
      }
      // Quiet polls write nothing, so this is where a closed connection is noticed before the next
      // ping is due.
      if (!sink.is_writable()) return false;
      if (waited >= kKeepAlive) {
        static constexpr std::string_view kPing = ": keep-alive\n\n";
        return sink.write(kPing.data(), kPing.size());
      }
      if (!wait_in_request(kStreamPoll)) return false;  // the stand-in is stopping
      waited += kStreamPoll;
    }
  });
}

}  // namespace

// Only adds a row; open streams of the account find it at their next poll. A window that connects
// later starts behind it.
std::expected<void, std::string> queue_stream_event(CloudState& state, std::int64_t account_id,
                                                    const std::string& event, const nlohmann::ordered_json& data) {
  return state.with_db([&](Connection& conn) {
    return conn.execute("INSERT INTO stream_events (account_id, event, data, at) VALUES (?, ?, ?, ?)", account_id, event,
                        data.dump(), now_text());
  });
}

// The notification is stored before its event is queued, so a window that hears of the id can
// already find it in the list.
std::expected<std::string, std::string> post_notification(CloudState& state, std::int64_t account_id,
                                                          const std::string& title, const std::string& content) {
  if (!state.find_account(account_id)) return std::unexpected("no account " + std::to_string(account_id));
  std::string id = corvalen::crypto::uuid_v4();
  std::string now = now_text();
  auto r = state.with_db([&](Connection& conn) {
    return conn.execute("INSERT INTO notifications (id, account_id, title, content, created) VALUES (?, ?, ?, ?, ?)", id,
                        account_id, title, content, now);
  });
  if (!r) return std::unexpected(r.error());
  if (auto q = queue_stream_event(state, account_id, "notification",
                                  {{"id", id}, {"title", title}, {"content", content}, {"metadata", nullptr}});
      !q)
    return std::unexpected(q.error());
  return id;
}

void add_notification_routes(Router& router) {
  router.get("/api/v1/notifications", Access::Account, list_notifications);
  router.patch(R"(/api/v1/notifications/([^/]+)/read)", Access::Account, mark_read);
  CloudState& state = router.state();
  router.server().Get("/api/v1/notifications/sse",
                      [&state](const httplib::Request& req, httplib::Response& res) { stream(state, req, res); });
}

}  // namespace cloud
