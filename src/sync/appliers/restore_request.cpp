/*
 * Builds the settings keys and event ids of the restore exchange and applies its one event type,
 * which carries either a request or the close of an answer. Both branches write only to the
 * settings table on the caller's connection, in rows keyed by the sender. The two key prefixes
 * keep what is owed apart from what is awaited.
 */
#include "sync/appliers/restore_request.hpp"

#include <fmt/format.h>

#include "sync/appliers/shared.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {
constexpr std::string_view kTarget = "corvalen::sync::appliers";
}  // namespace

std::string restore_answer_owed_key(std::int64_t requester) {
  return fmt::format("{}{}", kRestoreAnswerOwedPrefix, requester);
}

std::string restore_awaiting_key(std::int64_t colleague) { return fmt::format("{}{}", kRestoreAwaitingPrefix, colleague); }

std::string backfill_request_event_id(std::int64_t restore_generation, std::int64_t receiver) {
  return fmt::format("backfill-request-r{}@{}", restore_generation, receiver);
}

// Generation 3 answered by account 7 for account 12 gives "backfill-answered-r3-7@12".
std::string backfill_answered_event_id(std::int64_t restore_generation, std::int64_t sender, std::int64_t receiver) {
  return fmt::format("backfill-answered-r{}-{}@{}", restore_generation, sender, receiver);
}

ApplyOutcome apply_backfill_request(db::Connection& tx, const SyncEvent& event) {
  // A payload with both keys counts as a close, and its restore_generation is not read.
  if (const auto answered = json_i64_field(event.data, kRestoreAnsweredKey)) {
    // With 5 awaited, a close for 4 deletes nothing and is still applied.
    auto closed = tx.execute("DELETE FROM settings WHERE key = ? AND CAST(value AS INTEGER) <= ?",
                             restore_awaiting_key(event.sender_id), *answered);
    if (!closed) return ApplyOutcome::failed(fmt::format("记录补发完成失败: {}", closed.error()));
    log::info(kTarget, "[Sync] 账号 {} 已补发完本机恢复（世代 {}）所缺的数据", event.sender_id, *answered);
    return ApplyOutcome::applied();
  }
  const auto generation = json_i64_field(event.data, kRestoreGenerationKey);
  if (!generation || *generation <= 0)
    return ApplyOutcome::rejected(fmt::format("补发请求 {} 没有恢复世代", event.event_id));
  // Settings values are text: the newer generation is the greater number.
  auto noted = tx.execute(
      "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value "
      "WHERE CAST(settings.value AS INTEGER) < CAST(excluded.value AS INTEGER)",
      restore_answer_owed_key(event.sender_id), std::to_string(*generation));
  // A note of 9 gives way to 10, which a text comparison would order the other way; an equal
  // generation changes nothing and still succeeds, so a repeated request is harmless.
  if (!noted) return ApplyOutcome::failed(fmt::format("记录补发请求失败: {}", noted.error()));
  log::info(kTarget, "[Sync] 账号 {} 恢复了备份（世代 {}），本机将把所持的它的客户与工单补发给它", event.sender_id,
            *generation);
  return ApplyOutcome::applied();
}

}  // namespace corvalen::sync
