/*
 * Turns page error reports into rows of `error_logs` and hands the rows back for display or
 * upload. A report arrives as JSON, is read field by field, checked for length, and only then
 * inserted through an account database connection. Both queries share one row reader and one limit
 * rule, and differ in filter and order. The upload cycle reads unsynced rows first and marks their
 * ids afterwards, so a row not yet marked is returned again. The console command takes a separate
 * path that touches no database.
 */
#include "commands/error_log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/account_db.hpp"
#include "commands/catalogue.hpp"
#include "commands/list_bounds.hpp"
#include "commands/text_bounds.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::error_log";
// The order here is a contract with query_entries, which reads the columns by position 0 to 6.
// Moving or adding a column means changing the indexes there as well.
constexpr std::string_view kColumns = "id, error_type, message, stack_trace, route_path, app_version, created_at";

// Shared reader of the two queries. `sql` must select kColumns in order and hold exactly one
// placeholder, the LIMIT, because `limit` is the only value bound.
AppResult<std::vector<ErrorLogEntry>> query_entries(db::Connection& conn, std::string_view sql, std::int64_t limit) {
  auto st = conn.prepare(sql);
  if (!st) return fail(AppError::database(st.error()));
  st->bind_all(limit);
  std::vector<ErrorLogEntry> out;
  for (;;) {
    auto row = st->step();
    // A step has three outcomes: an error, a row, or the end. An error part way drops the rows
    // gathered so far, so callers get the full result or a failure, not a shortened list.
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) break;
    out.push_back(ErrorLogEntry{st->get_int(0), st->get_text(1), st->get_text(2), st->get_opt_text(3),
                                st->get_opt_text(4), st->get_opt_text(5), st->get_text(6)});
  }
  return out;
}

// A missing key and an explicit null both give an empty optional, which is a success. Another
// non-string value such as 5 is an error, so the outer `expected` and the inner `optional` must be
// tested separately.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string", args_detail::describe(*it)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Unlike optional_text, null is refused here: it is present but not a string, so it gives the
// "invalid type" message instead of "missing field". An empty string passes.
std::expected<std::string, std::string> required_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string", args_detail::describe(*it)));
  }
  return it->get<std::string>();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ErrorLogEntry& e) {
  // An absent optional is written as null instead of being left out, so the page finds the same
  // seven keys in each entry.
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j["id"] = e.id;
  j["errorType"] = e.error_type;
  j["message"] = e.message;
  j["stackTrace"] = opt(e.stack_trace);
  j["routePath"] = opt(e.route_path);
  j["appVersion"] = opt(e.app_version);
  j["createdAt"] = e.created_at;
}

// Fields are read in a fixed order and the first failure ends the reading, so a payload lacking
// both `errorType` and `message` reports only `errorType`. Keys not asked for here are ignored.
std::expected<ErrorLogPayload, std::string> parse_error_log_payload(const nlohmann::json& v) {
  if (!v.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct ErrorLogPayload", args_detail::describe(v)));
  }
  ErrorLogPayload p;
  auto type = required_text(v, "errorType");
  if (!type) return std::unexpected(type.error());
  auto message = required_text(v, "message");
  if (!message) return std::unexpected(message.error());
  auto stack = optional_text(v, "stackTrace");
  if (!stack) return std::unexpected(stack.error());
  auto route = optional_text(v, "routePath");
  if (!route) return std::unexpected(route.error());
  auto version = optional_text(v, "appVersion");
  if (!version) return std::unexpected(version.error());
  return ErrorLogPayload{std::move(*type), std::move(*message), std::move(*stack), std::move(*route),
                         std::move(*version)};
}

// Without a limit the result is 100; otherwise 0 and -5 become 1, and 5000 becomes 1000. The lower
// bound matters because SQLite takes a negative LIMIT as no limit at all.
std::int64_t clamp_error_log_limit(std::optional<std::int64_t> limit) {
  return limit ? std::clamp<std::int64_t>(*limit, 1, 1000) : 100;
}

// The insert names neither the id, `created_at` nor `synced`, so the table itself supplies them.
AppResult<std::int64_t> insert_error_log(db::Connection& conn, const ErrorLogPayload& p) {
  auto r = conn.execute(
      "INSERT INTO error_logs (error_type, message, stack_trace, route_path, app_version) VALUES (?, ?, ?, ?, ?)",
      p.error_type, p.message, p.stack_trace, p.route_path, p.app_version);
  if (!r) return fail(AppError::database(r.error()));
  // SQLite keeps the last row id per connection, so it must be read on the same connection before
  // another insert runs there.
  return conn.last_insert_rowid();
}

AppResult<std::vector<ErrorLogEntry>> recent_error_logs(db::Connection& conn, std::optional<std::int64_t> limit) {
  return query_entries(conn, fmt::format("SELECT {} FROM error_logs ORDER BY created_at DESC LIMIT ?", kColumns),
                       clamp_error_log_limit(limit));
}

// Oldest first lets repeated rounds drain the backlog: with 250 unsynced rows and the default
// limit, marking each batch before the next query gives 100, 100 and 50 rows.
AppResult<std::vector<ErrorLogEntry>> unsynced_error_logs(db::Connection& conn, std::optional<std::int64_t> limit) {
  return query_entries(
      conn, fmt::format("SELECT {} FROM error_logs WHERE synced = 0 ORDER BY created_at ASC LIMIT ?", kColumns),
      clamp_error_log_limit(limit));
}

AppResult<void> mark_error_logs_synced(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  std::string sql = "UPDATE error_logs SET synced = 1 WHERE id IN (";
  // Only placeholders go into the SQL text, never the ids: three ids give "IN (?, ?, ?)".
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  auto st = conn.prepare(sql);
  if (!st) return fail(AppError::database(st.error()));
  // SQLite numbers parameters from 1, hence `i + 1` for the id at index `i`.
  for (std::size_t i = 0; i < ids.size(); ++i) st->bind(static_cast<int>(i + 1), ids[i]);
  auto r = st->run();
  if (!r) return fail(AppError::database(r.error()));
  return {};
}

void register_error_log_commands(Catalogue& catalogue) {
  catalogue.add("log_client_error", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto payload = call.args.required_with("payload", parse_error_log_payload);
    using namespace text_bounds;
    // Lengths are checked before a database connection is asked for, so an oversized report is
    // rejected without being stored.
    if (auto refusal = first_too_long({{"错误类型", payload.error_type, kErrorTypeChars},
                                       {"错误信息", payload.message, kErrorMessageChars},
                                       {"错误堆栈", payload.stack_trace, kErrorStackChars},
                                       {"页面路径", payload.route_path, kErrorRouteChars},
                                       {"版本号", payload.app_version, kShortChars}}))
      return reject(*refusal);
    return reply_with(with_account_db(call.shared_pool(), [&](db::Connection& c) { return insert_error_log(c, payload); }));
  });
  catalogue.add("get_recent_error_logs", CommandKind::Task, [](CommandCall& call) {
    auto limit = call.args.optional<std::int64_t>("limit");
    return reply_with(with_account_db(call.shared_pool(), [&](db::Connection& c) { return recent_error_logs(c, limit); }));
  });
  catalogue.add("get_unsynced_error_logs", CommandKind::Task, [](CommandCall& call) {
    auto limit = call.args.optional<std::int64_t>("limit");
    return reply_with(with_account_db(call.shared_pool(), [&](db::Connection& c) { return unsynced_error_logs(c, limit); }));
  });
  catalogue.add("mark_error_logs_synced", CommandKind::Task, [](CommandCall& call) {
    // Each id becomes one placeholder in the UPDATE and SQLite caps the parameters of a statement,
    // so the list is read with a bound.
    auto ids = call.args.required_list<std::int64_t>("logIds", list_bounds::kErrorLogIds);
    return reply_with(with_account_db(call.shared_pool(), [&](db::Connection& c) { return mark_error_logs_synced(c, ids); }));
  });
  // Needs no database, so it runs inline and can still report an error when the account database
  // is unavailable.
  catalogue.add("log_error_to_console", CommandKind::Inline, [](CommandCall& call) -> CommandOutcome {
    auto text = call.args.required<std::string>("errorStr");
    if (text_bounds::over(text, text_bounds::kErrorReportChars))
      return reject(text_bounds::too_long("错误报告", text_bounds::kErrorReportChars));
    // The page's text is passed as an argument, not as the format string, so braces inside it are
    // not read as placeholders.
    log::error(kTarget, "【前端报错】: {}", text);
    return nlohmann::json(nullptr);
  });
}

}  // namespace corvalen
