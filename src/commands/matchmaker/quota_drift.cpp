/*
 * Compares the energy quota stored for each working staff matchmaker with the one the cloud
 * reports, and tallies the outcomes. The command starts the scan as an account task and waits for
 * its result through a promise. The scan checks the pool, the role, the table's schema and the
 * login token in that order, then reads rows page by page and sends one identity request per row.
 * Each reply is reduced to a verdict, counted and kept as an entry. A database error or a stop
 * request ends the scan without a report, while a failed request marks only its own row.
 */
#include "commands/matchmaker/quota_drift.hpp"

#include <future>
#include <memory>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "models/json_reader.hpp"
#include "runtime/task_owner.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

// Gives a pause of 60000 / 25 = 2400 ms before each request.
constexpr std::uint32_t kDefaultMaxPerMinute = 25;
constexpr std::int64_t kPageSize = 200;
constexpr std::string_view kStopped = "额度漂移扫描已中止：账号已退出登录";

// Anything but an integer quota reads as -1 and any flag other than 1, NULL included, as 0, so
// later code meets only integers. The fixed order by id is what lets OFFSET continue where the
// last page ended.
constexpr std::string_view kScanPage =
    "SELECT id, name, CASE WHEN typeof(allocated_energy) = 'integer' THEN allocated_energy ELSE -1 END AS "
    "allocated_energy, CASE WHEN allocated_energy_configured = 1 THEN 1 ELSE 0 END AS allocated_energy_configured\n"
    "               FROM matchmakers\n"
    "              WHERE role = '红娘' AND status NOT IN ('已离职', '未激活')\n"
    "              ORDER BY id ASC LIMIT ? OFFSET ?";

std::expected<bool, std::string> has_configured_column(db::Connection& conn) {
  auto st = conn.prepare("SELECT name FROM pragma_table_info('matchmakers')");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    if (st->get_text(0) == "allocated_energy_configured") return true;
  }
}

// The connection is held only within this call, so none is kept during the pauses and network
// waits between pages. An empty result means the rows have run out.
std::expected<std::vector<QuotaDriftEntry>, std::string> read_page(const db::PoolHandle& pool, std::int64_t offset) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare(kScanPage);
  if (!st) return std::unexpected(st.error());
  st->bind_all(kPageSize, offset);
  std::vector<QuotaDriftEntry> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    QuotaDriftEntry e;
    e.id = st->get_int(0);
    e.name = st->get_text(1);
    e.local_energy = st->get_int(2);
    e.local_configured = st->get_int(3);
    rows.push_back(std::move(e));
  }
}

// Keeps total equal to ambiguous + divergent + in_sync + not_registered + read_failed.
// ambiguous_non_default is a part of ambiguous and must not be added again.
void count_verdict(QuotaDriftReport& report, QuotaDriftVerdict v) {
  ++report.total;
  switch (v) {
    case QuotaDriftVerdict::AmbiguousNonDefault:
      ++report.ambiguous_non_default;
      ++report.ambiguous;
      break;
    case QuotaDriftVerdict::Ambiguous: ++report.ambiguous; break;
    case QuotaDriftVerdict::Divergent: ++report.divergent; break;
    case QuotaDriftVerdict::InSync: ++report.in_sync; break;
    case QuotaDriftVerdict::NotRegistered: ++report.not_registered; break;
    case QuotaDriftVerdict::ReadFailed: ++report.read_failed; break;
  }
}

}  // namespace

std::string_view quota_drift_verdict_text(QuotaDriftVerdict v) {
  switch (v) {
    case QuotaDriftVerdict::Ambiguous: return "ambiguous";
    case QuotaDriftVerdict::AmbiguousNonDefault: return "ambiguous_non_default";
    case QuotaDriftVerdict::Divergent: return "divergent";
    case QuotaDriftVerdict::InSync: return "in_sync";
    case QuotaDriftVerdict::NotRegistered: return "not_registered";
    case QuotaDriftVerdict::ReadFailed: return "read_failed";
  }
  // Reached only by a value that matches no enumerator; without a default case, compilers can warn
  // when a new verdict has no text.
  return "read_failed";
}

void to_json(nlohmann::ordered_json& j, const QuotaDriftEntry& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["localEnergy"] = e.local_energy;
  j["localConfigured"] = e.local_configured;
  // Null means that no cloud value was read, which keeps it apart from a real quota of 0.
  j["cloudEnergy"] = e.cloud_energy ? nlohmann::ordered_json(*e.cloud_energy) : nlohmann::ordered_json(nullptr);
  j["cloudConfigured"] =
      e.cloud_configured ? nlohmann::ordered_json(*e.cloud_configured) : nlohmann::ordered_json(nullptr);
  j["verdict"] = quota_drift_verdict_text(e.verdict);
}

void to_json(nlohmann::ordered_json& j, const QuotaDriftReport& r) {
  j = nlohmann::ordered_json::object();
  j["columnPresent"] = r.column_present;
  j["total"] = r.total;
  j["ambiguous"] = r.ambiguous;
  j["ambiguousNonDefault"] = r.ambiguous_non_default;
  j["divergent"] = r.divergent;
  j["inSync"] = r.in_sync;
  j["notRegistered"] = r.not_registered;
  j["readFailed"] = r.read_failed;
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : r.entries) j["entries"].push_back(e);
}

std::chrono::milliseconds quota_drift_pause(std::uint32_t max_per_minute) {
  // The zero test prevents a division by zero. A limit of 60000 still gives 1 ms; above it the
  // division would yield 0 anyway.
  if (max_per_minute == 0 || max_per_minute > 60000) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(60000 / max_per_minute);
}

CloudQuotaReading classify_identity_reply(const std::optional<http::Response>& reply, std::int64_t local_energy,
                                          bool local_configured) {
  const CloudQuotaReading failed{QuotaDriftVerdict::ReadFailed, std::nullopt, std::nullopt};
  if (!reply) return failed;
  // Only a 404 with this error code proves that the matchmaker is unknown to the cloud; any other
  // 404 counts as a failed read.
  if (reply->status == 404) {
    return cloud_error_code(reply->body) == std::optional<std::string>("MATCHMAKER_NOT_FOUND")
               ? CloudQuotaReading{QuotaDriftVerdict::NotRegistered, std::nullopt, std::nullopt}
               : failed;
  }
  if (!reply->ok()) return failed;
  auto body = json_text::parse_or_discarded(reply->body);
  if (body.is_discarded() || !body.is_object()) return failed;
  auto quota_member = body.find("energy_quota");
  auto configured_member = body.find("energy_quota_configured");
  // Both members are required: assuming 0 for a missing quota could pass for a real divergence.
  if (quota_member == body.end() || configured_member == body.end()) return failed;
  std::int64_t cloud_energy = 0;
  bool cloud_configured = false;
  if (models::json_reader::JsonValue<std::int64_t>::read(*quota_member, cloud_energy)) return failed;
  if (models::json_reader::JsonValue<bool>::read(*configured_member, cloud_configured)) return failed;

  // Only an administrator's confirmed value is compared; the cloud's own flag does not enter it.
  QuotaDriftVerdict verdict;
  // With a confirmed local 500, a cloud 500 is in sync and a cloud 800 divergent. Unconfirmed, a
  // local 500 is ambiguous_non_default even when the cloud also says 500, and -1 is ambiguous.
  if (local_configured) {
    verdict = cloud_energy == local_energy ? QuotaDriftVerdict::InSync : QuotaDriftVerdict::Divergent;
  } else {
    verdict = local_energy == -1 ? QuotaDriftVerdict::Ambiguous : QuotaDriftVerdict::AmbiguousNonDefault;
  }
  return {verdict, cloud_energy, cloud_configured};
}

AppResult<QuotaDriftReport> scan_matchmaker_quota_drift(const SharedPool& shared,
                                                        std::optional<std::uint32_t> max_per_minute) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  if (auto gate = require_admin("额度漂移扫描"); !gate) return fail(gate.error());

  QuotaDriftReport report;
  {
    auto conn = (*pool)->acquire();
    if (!conn) return fail(AppError::database(fmt::format("读取表结构失败: {}", conn.error())));
    auto present = has_configured_column(**conn);
    if (!present) return fail(AppError::database(fmt::format("读取表结构失败: {}", present.error())));
    report.column_present = *present;
  }
  // The page query names this column and would fail without it. The result is a success with
  // columnPresent false, which means nothing was compared, not that no drift was found.
  if (!report.column_present) return report;

  // Token and base address are read once, so every request of a scan uses the same pair.
  const std::string token = current_jwt_token();
  if (token.empty()) return fail(AppError::unknown("未登录：漂移扫描要逐人读云端额度，请先登录管理员账号"));
  const std::string base_url = cloud_base_url();
  const auto pause = quota_drift_pause(max_per_minute.value_or(kDefaultMaxPerMinute));

  for (std::int64_t offset = 0;;) {
    auto page = read_page(*pool, offset);
    if (!page) return fail(AppError::database(fmt::format("扫描红娘列表失败: {}", page.error())));
    if (page->empty()) break;
    // Advances by the rows received: 450 rows are read at offsets 0, 200 and 400, and the empty
    // page at 450 ends the loop.
    offset += static_cast<std::int64_t>(page->size());
    for (auto& entry : *page) {
      // Ends early when the account's tasks are told to stop (logout, account switch, exit).
      if (pause.count() > 0) runtime::pause(pause);
      // Tested after the pause because a stop cuts the pause short; testing before it would let
      // one more request out.
      if (runtime::cancel_requested()) return fail(AppError::unknown(std::string(kStopped)));
      http::Request req{"GET", fmt::format("{}/api/v1/matchmakers/{}/identity", base_url, entry.id),
                        {bearer_header(token)}, "", std::nullopt};
      auto sent = http_client().send(req);
      // A transport error becomes an empty reply, hence read_failed for this row, and the scan
      // goes on.
      const std::optional<http::Response> reply = sent ? std::optional(std::move(*sent)) : std::nullopt;
      auto reading = classify_identity_reply(reply, entry.local_energy, entry.local_configured == 1);
      entry.verdict = reading.verdict;
      entry.cloud_energy = reading.cloud_energy;
      entry.cloud_configured = reading.cloud_configured;
      count_verdict(report, entry.verdict);
      report.entries.push_back(std::move(entry));
    }
  }
  return report;
}

AppResult<QuotaDriftReport> run_quota_drift_scan(const SharedPool& shared, std::optional<std::uint32_t> max_per_minute) {
  auto done = std::make_shared<std::promise<AppResult<QuotaDriftReport>>>();
  auto report = done->get_future();
  // The caller waits for the task below, so `shared` outlives it.
  const bool started = runtime::account_tasks().spawn("quota_drift_scan", [done, &shared, max_per_minute] {
    done->set_value(scan_matchmaker_quota_drift(shared, max_per_minute));
  });
  // No task will fulfil the promise in this case, so waiting on the future would never end.
  if (!started) return fail(AppError::unknown(std::string(kStopped)));
  // A task that threw leaves the promise unkept: get() throws, and the command fails with it.
  return runtime::run_blocking([&] { return report.get(); });
}

void register_quota_drift_commands(Catalogue& catalogue) {
  catalogue.add("scan_matchmaker_quota_drift", CommandKind::Task, [](CommandCall& call) {
    // Leaving the argument out selects the default rate, while an explicit 0 removes the pauses.
    auto max_per_minute = call.args.optional<std::uint32_t>("maxPerMinute");
    return reply_with(run_quota_drift_scan(call.shared_pool(), max_per_minute));
  });
}

}  // namespace corvalen
