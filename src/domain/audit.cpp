/*
 * Writes audit rows to the account database and warns about operations that run too long. The row
 * is built in one place, the connection form of record_audit_event; the pool form borrows a
 * connection for it, the "_or_log" forms turn its failure into a log line, and the posted forms
 * run it later as an account job. The AI helpers build a fixed payload and differ in the level at
 * which a failure is logged. The timing half stands apart: SlowOpTimer measures, and warn_if_slow
 * compares the result with a table of limits. Neither half holds state that changes between calls.
 */
#include "domain/audit.hpp"

#include "domain/ai_audit.hpp"

#include "domain/identity.hpp"
#include "runtime/task_owner.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

constexpr const char* kTarget = "corvalen::domain::audit";

// One row of the limit table: an operation name, matched exactly, and the milliseconds it may take
// before a warning.
struct Limit {
  std::string_view name;
  std::uint64_t ms;
};

constexpr Limit kLimits[] = {
    {"get_member_by_id", 50}, {"create_member", 100},     {"update_member", 100},
    {"delete_member", 100},   {"get_members", 200},       {"get_match_history", 200},
    {"search_members", 300},  {"get_candidates", 500},    {"batch_ai_scoring", 10000},
};

}  // namespace

// Borrows a connection for the length of this one write and returns a database error when none can
// be had. A caller that already holds a connection should use the other form, so that the row
// joins its transaction and no second connection is needed.
AppResult<void> record_audit_event(const db::PoolHandle& pool, std::string_view event_type,
                                   std::optional<std::int64_t> matcher_db_id, std::optional<std::string> target_id,
                                   const nlohmann::ordered_json& payload) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  return record_audit_event(**conn, event_type, matcher_db_id, std::move(target_id), payload);
}

// Each call makes a new id, so repeating a call adds another row instead of replacing the first.
// Text in the payload that is not valid UTF-8 gets replacement characters, where the JSON library
// would by default throw.
AppResult<void> record_audit_event(db::Connection& conn, std::string_view event_type,
                                   std::optional<std::int64_t> matcher_db_id, std::optional<std::string> target_id,
                                   const nlohmann::ordered_json& payload) {
  std::string id = crypto::uuid_v4();
  // Taken when the row is written. For a posted event that is when the job runs, which can be
  // later than the event itself.
  std::string created_at = timefmt::utc_millis();
  // Stored with the members of every object in byte order, whatever order the caller built them in.
  std::string payload_text = nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Also read at write time, so a posted job must run while its user is still logged in for the
  // row to name the right one.
  auto user_id = current_user_id();
  auto r = conn.execute(
      "INSERT INTO audit_log (id, event_type, user_id, matcher_db_id, target_id, payload, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      id, event_type, user_id, matcher_db_id, target_id, payload_text, created_at);
  if (!r) return fail(AppError::database(r.error()));
  return {};
}

namespace {

// Builds the payload shared by both AI forms. A failed call with 3 candidates after 1200 ms gives
// candidate_count 3, duration_ms 1200, the feature and status "failed". The keys are added in
// alphabetical order, so the sorting done before storage does not move them.
nlohmann::ordered_json ai_invocation_payload(std::string feature, std::uint64_t duration_ms, bool success,
                                             std::uint64_t candidate_count) {
  nlohmann::ordered_json payload;
  payload["candidate_count"] = candidate_count;
  payload["duration_ms"] = duration_ms;
  payload["feature"] = std::move(feature);
  payload["status"] = success ? "success" : "failed";
  return payload;
}

// The line of an audit row that could not be written.
void log_audit_failure(log::Level level, std::string_view event_type, std::string_view cause) {
  log::write(level, kTarget, fmt::format("[audit_log] {} 写入失败: {}", event_type, cause));
}

// Writes one audit row as an account job: logout waits for it (or runs it) before the database is
// sealed. A failed write, and a job refused because the account is closing, are logged at `level`.
void post_audit_job(log::Level level, db::PoolHandle pool, std::string event_type,
                      std::optional<std::int64_t> matcher_db_id, std::optional<std::string> target_id,
                      nlohmann::ordered_json payload) {
  std::string label = "audit " + event_type;
  // The job owns everything it uses, because the caller may have returned before it runs.
  // `event_type` is copied, not moved, since the refusal message below still needs it; the other
  // captured objects are moved and must not be used after this call.
  bool queued = runtime::account_tasks().post(
      std::move(label), [level, pool = std::move(pool), event_type, matcher_db_id, target_id = std::move(target_id),
                         payload = std::move(payload)]() mutable {
        if (auto r = record_audit_event(pool, event_type, matcher_db_id, target_id, payload); !r)
          log_audit_failure(level, event_type, r.error().to_string());
      });
  // A refused job never reaches the failure line inside the lambda, so the lost row is reported
  // here.
  if (!queued) log::write(level, kTarget, fmt::format("[audit_log] {} 未写入: 账号正在退出", event_type));
}

}  // namespace

void record_audit_event_or_log(const db::PoolHandle& pool, std::string_view event_type,
                               std::optional<std::int64_t> matcher_db_id, std::optional<std::string> target_id,
                               const nlohmann::ordered_json& payload) {
  if (auto r = record_audit_event(pool, event_type, matcher_db_id, std::move(target_id), payload); !r)
    log_audit_failure(log::Level::Warn, event_type, r.error().to_string());
}

// Only the failure of this statement is swallowed; committing or rolling back a transaction on
// `conn` remains the caller's decision.
void record_audit_event_or_log(db::Connection& conn, std::string_view event_type,
                               std::optional<std::int64_t> matcher_db_id, std::optional<std::string> target_id,
                               const nlohmann::ordered_json& payload) {
  if (auto r = record_audit_event(conn, event_type, matcher_db_id, std::move(target_id), payload); !r)
    log_audit_failure(log::Level::Warn, event_type, r.error().to_string());
}

// Takes its arguments by value so that they can be moved into the job without a reference to the
// caller's data.
void post_audit_event(db::PoolHandle pool, std::string event_type, std::optional<std::int64_t> matcher_db_id,
                       std::optional<std::string> target_id, nlohmann::ordered_json payload) {
  post_audit_job(log::Level::Warn, std::move(pool), std::move(event_type), matcher_db_id, std::move(target_id),
                   std::move(payload));
}

// Goes through post_audit_event, so a row that can't be written is logged as a warning. Account
// and target stay empty, as the event belongs to neither.
void audit_ai_invocation(db::PoolHandle pool, std::string feature, std::uint64_t duration_ms, bool success,
                         std::uint64_t candidate_count) {
  post_audit_event(std::move(pool), "ai.invoked", std::nullopt, std::nullopt,
                    ai_invocation_payload(std::move(feature), duration_ms, success, candidate_count));
}

// Bypasses post_audit_event because that function fixes the level at warning; both a failed write
// and a refused job are logged as errors here.
void audit_ai_invocation_logging_failure(db::PoolHandle pool, std::string feature, std::uint64_t duration_ms,
                                         bool success, std::uint64_t candidate_count) {
  post_audit_job(log::Level::Error, std::move(pool), "ai.invoked", std::nullopt, std::nullopt,
                   ai_invocation_payload(std::move(feature), duration_ms, success, candidate_count));
}

// Compares names exactly and in table order: "create_member" gives 100, while a misspelt or
// unlisted name quietly gets the default of 500.
std::uint64_t slow_op_threshold_ms(std::string_view operation) {
  for (const auto& l : kLimits) {
    if (l.name == operation) return l.ms;
  }
  return 500;
}

void warn_if_slow(std::string_view operation, std::uint64_t elapsed_ms, std::string_view log_target) {
  auto limit = slow_op_threshold_ms(operation);
  // The limit itself is still allowed: get_candidates at 500 ms logs nothing, at 501 ms it warns.
  if (elapsed_ms > limit) log::warn(log_target, "[性能告警] {} 耗时 {}ms (阈值 {}ms)", operation, elapsed_ms, limit);
}

// Keeps views of both texts, not copies, so they must outlive the timer; string literals do. The
// steady clock keeps changes of the system time out of the measurement.
SlowOpTimer::SlowOpTimer(std::string_view operation, std::string_view log_target)
    : operation_(operation), log_target_(log_target), start_(std::chrono::steady_clock::now()) {}

// Must be called explicitly, since the timer logs nothing when destroyed. Fractions are cut off,
// so 100.9 ms counts as 100 and stays within a limit of 100. Calling it again measures from the
// same start and may warn again.
std::uint64_t SlowOpTimer::finish() const {
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  warn_if_slow(operation_, ms, log_target_);
  return ms;
}

}  // namespace corvalen
