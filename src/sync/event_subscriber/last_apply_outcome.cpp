#include "sync/event_subscriber/last_apply_outcome.hpp"

#include <nlohmann/json.hpp>

#include "sync/event_subscriber/relay_client.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::event_subscriber";

struct StoredOutcome {
  std::optional<std::int64_t> failed;
  std::optional<std::string> error;
};

// The stored record's failed count (an integer within 64 bits) and error (a text); a missing row,
// a failed read or a value that is not JSON all count as no record.
std::optional<StoredOutcome> read_stored(db::Connection& conn) {
  auto value = conn.query_text("SELECT value FROM settings WHERE key = ?", kLastApplyOutcomeKey);
  if (!value || !*value) return std::nullopt;
  auto parsed = json_text::parse_or_discarded(**value);
  if (parsed.is_discarded()) return std::nullopt;
  StoredOutcome stored;
  if (parsed.is_object()) {
    if (auto it = parsed.find("failed"); it != parsed.end() && it->is_number_integer()) {
      bool fits = !it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
      if (fits) stored.failed = it->get<std::int64_t>();
    }
    if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) stored.error = it->get<std::string>();
  }
  return stored;
}

}  // namespace

void record_last_apply_outcome(const db::PoolHandle& pool, ApplyCounts counts, const std::optional<std::string>& error) {
  auto conn = pool->acquire();
  if (!conn) {
    log::warn(kTarget, "[Sync] 记录最近应用结果失败: {}", conn.error());
    return;
  }
  // The stored error is the shortened text, so the new one is compared in that form too: a long
  // error repeated round after round keeps the time it first appeared.
  std::optional<std::string> shown = error ? std::optional(truncate_with_ellipsis(*error)) : std::nullopt;
  if (auto stored = read_stored(**conn)) {
    bool same_failed = stored->failed && *stored->failed >= 0 &&
                       static_cast<std::uint64_t>(*stored->failed) == counts.failed;
    if (same_failed && stored->error == shown) return;
  }
  // nlohmann::json writes its members in byte order of the keys.
  nlohmann::json record = {{"applied", counts.applied},
                           {"at", timefmt::rfc3339_utc()},
                           {"error", shown ? nlohmann::json(*shown) : nlohmann::json(nullptr)},
                           {"failed", counts.failed},
                           {"skipped", counts.skipped}};
  auto written = (*conn)->execute(
      "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      kLastApplyOutcomeKey, record.dump());
  if (!written) log::warn(kTarget, "[Sync] 记录最近应用结果失败: {}", written.error());
}

}  // namespace corvalen::sync
