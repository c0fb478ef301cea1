// The energy-quota drift scan: for every working staff matchmaker, the local monthly AI quota and
// its "configured" flag against the cloud identity's energy_quota, each classified into one
// verdict. Read-only: writes nothing locally and sends only identity reads, one at a time with a
// pause before each. The command runs the scan as a task of the account (runtime::account_tasks()),
// so a logout ends its pause at once and waits for it; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/pool.hpp"
#include "error.hpp"
#include "utils/http_client.hpp"

namespace corvalen {

class Catalogue;

enum class QuotaDriftVerdict { Ambiguous, AmbiguousNonDefault, Divergent, InSync, NotRegistered, ReadFailed };
// "ambiguous", "ambiguous_non_default", "divergent", "in_sync", "not_registered", "read_failed".
std::string_view quota_drift_verdict_text(QuotaDriftVerdict v);

struct QuotaDriftEntry {
  std::int64_t id = 0;
  std::string name;
  std::int64_t local_energy = -1;
  std::int64_t local_configured = 0;
  std::optional<std::int64_t> cloud_energy;
  std::optional<bool> cloud_configured;
  QuotaDriftVerdict verdict = QuotaDriftVerdict::ReadFailed;
};

struct QuotaDriftReport {
  bool column_present = false;
  std::int64_t total = 0;
  std::int64_t ambiguous = 0;  // both ambiguous verdicts
  std::int64_t ambiguous_non_default = 0;
  std::int64_t divergent = 0;
  std::int64_t in_sync = 0;
  std::int64_t not_registered = 0;
  std::int64_t read_failed = 0;
  std::vector<QuotaDriftEntry> entries;  // ascending row id
};
void to_json(nlohmann::ordered_json& j, const QuotaDriftEntry& e);
void to_json(nlohmann::ordered_json& j, const QuotaDriftReport& r);

// The pause before each identity read for at most `max_per_minute` reads a minute: 60000 / n ms;
// none for 0 and for anything above 60000.
std::chrono::milliseconds quota_drift_pause(std::uint32_t max_per_minute);

// The verdict of one identity reply (none: no response) for a local quota and flag, with the
// cloud's values when it answered readably.
struct CloudQuotaReading {
  QuotaDriftVerdict verdict;
  std::optional<std::int64_t> cloud_energy;
  std::optional<bool> cloud_configured;
};
CloudQuotaReading classify_identity_reply(const std::optional<http::Response>& reply, std::int64_t local_energy,
                                          bool local_configured);

// The scan (administrators only) on the calling thread; the report, or the errors of the pool, the
// gate, the schema read, a missing login token, or a page read. Its pauses are runtime pauses: run
// as an owned task, a stop request ends the pause and the scan with the plain error
// "额度漂移扫描已中止：账号已退出登录", the entries gathered so far dropped.
AppResult<QuotaDriftReport> scan_matchmaker_quota_drift(const SharedPool& shared,
                                                        std::optional<std::uint32_t> max_per_minute);
// The scan as a task of the logged-in account, awaited with the calling worker lent back to the
// pool: the command's body. While the account's tasks are being stopped it starts nothing and
// fails with the same plain error.
AppResult<QuotaDriftReport> run_quota_drift_scan(const SharedPool& shared, std::optional<std::uint32_t> max_per_minute);

void register_quota_drift_commands(Catalogue& catalogue);

}  // namespace corvalen
