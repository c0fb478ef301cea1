// The audit log of the account database (table audit_log) and the slow-operation warning.
// Audit writes never change the outcome of the operation they record: callers drop the failure of
// record_audit_event, and the posted forms cannot fail towards their caller. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

// Writes one row: a fresh UUID, the event type, the logged-in user id, the account and target ids,
// the payload as compact JSON (the members of every object in byte order) and the UTC time.
// The connection form writes on a connection the caller holds (inside its transaction, if any).
AppResult<void> record_audit_event(const db::PoolHandle& pool, std::string_view event_type,
                                   std::optional<std::int64_t> matcher_db_id, std::optional<std::string> target_id,
                                   const nlohmann::ordered_json& payload);
AppResult<void> record_audit_event(db::Connection& conn, std::string_view event_type,
                                   std::optional<std::int64_t> matcher_db_id, std::optional<std::string> target_id,
                                   const nlohmann::ordered_json& payload);

// The same for a write whose failure must not change the operation it records: a failure is
// logged at warning level, "[audit_log] {event_type} 写入失败: {error}", and goes no further.
void record_audit_event_or_log(const db::PoolHandle& pool, std::string_view event_type,
                               std::optional<std::int64_t> matcher_db_id, std::optional<std::string> target_id,
                               const nlohmann::ordered_json& payload);
void record_audit_event_or_log(db::Connection& conn, std::string_view event_type,
                               std::optional<std::int64_t> matcher_db_id, std::optional<std::string> target_id,
                               const nlohmann::ordered_json& payload);

// The same as a job of the account (runtime::account_tasks().post), so that logout waits for it;
// a failure is logged at warning level as above, and so is a write refused because the account is
// being closed.
void post_audit_event(db::PoolHandle pool, std::string event_type, std::optional<std::int64_t> matcher_db_id,
                       std::optional<std::string> target_id, nlohmann::ordered_json payload);

// "ai.invoked" with {"candidate_count","duration_ms","feature","status"} in that order, posted as a job.
void audit_ai_invocation(db::PoolHandle pool, std::string feature, std::uint64_t duration_ms, bool success,
                         std::uint64_t candidate_count);

// The time limit of an operation in milliseconds (500 for names not in the table).
std::uint64_t slow_op_threshold_ms(std::string_view operation);

// Times an operation from construction to finish(); logs "[性能告警] ..." under the operation's own
// log target when over its limit.
class SlowOpTimer {
 public:
  SlowOpTimer(std::string_view operation, std::string_view log_target);
  // Logs the warning when the elapsed whole milliseconds exceed the limit; returns them.
  std::uint64_t finish() const;

 private:
  std::string_view operation_;
  std::string_view log_target_;
  std::chrono::steady_clock::time_point start_;
};

// The warning check itself, for a measured duration.
void warn_if_slow(std::string_view operation, std::uint64_t elapsed_ms, std::string_view log_target);

}  // namespace corvalen
