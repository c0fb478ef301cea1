#include "sync/commands/sync_pull.hpp"

#include <fmt/format.h>

#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "models/json_reader.hpp"
#include "sync/appliers/member_notify.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "sync/event_subscriber/relay_client.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

namespace jr = models::json_reader;

constexpr std::string_view kTarget = "corvalen::commands::sync_pull";
constexpr std::string_view kStaffRole = "staff";
constexpr std::string_view kLogTag = "ColdBootSync";
constexpr std::string_view kStaffOnly = "Cold boot sync is only for staff users";

// The role the page claims must be staff, and so must the role the cloud confirmed at this login;
// the history pulled and applied is that of the logged-in account only.
std::expected<void, std::string> check_cold_boot_caller(std::int64_t matchmaker_id, std::string_view role) {
  if (role != kStaffRole) return std::unexpected(std::string(kStaffOnly));
  auto verified = current_verified_role();
  if (!verified) return std::unexpected(verified.error().to_string());
  if (!is_staff_role(*verified)) return std::unexpected(std::string(kStaffOnly));
  auto me = current_matcher_db_id();
  if (!me) return std::unexpected(me.error().to_string());
  if (*me != matchmaker_id) {
    return std::unexpected(
        fmt::format("只能为当前登录的账号执行冷启动同步（matchmakerId={}，当前账号={}）", matchmaker_id, *me));
  }
  return {};
}

std::expected<std::vector<sync::EncryptedSyncEvent>, std::string> read_events(const jr::Json& value) {
  if (!value.is_array()) return std::unexpected(jr::invalid_type(value, "a sequence"));
  std::vector<sync::EncryptedSyncEvent> events;
  events.reserve(value.size());
  for (const auto& element : value) {
    auto envelope = sync::read_encrypted_sync_event(element);
    if (!envelope) return std::unexpected(envelope.error());
    events.push_back(std::move(*envelope));
  }
  return events;
}

std::expected<bool, std::string> read_flag(const jr::Json& value) {
  bool out = false;
  if (auto e = jr::JsonValue<bool>::read(value, out)) return std::unexpected(*e);
  return out;
}

std::expected<SyncEventsResponse, std::string> response_from_array(const jr::Json& value) {
  if (value.size() < 2 || value.size() > 3)
    return std::unexpected(jr::invalid_length(value.size(), "struct SyncEventsResponse with 3 elements"));
  SyncEventsResponse out;
  auto success = read_flag(value[0]);
  if (!success) return std::unexpected(success.error());
  auto events = read_events(value[1]);
  if (!events) return std::unexpected(events.error());
  out.success = *success;
  out.events = std::move(*events);
  if (value.size() == 3) {
    auto more = read_flag(value[2]);
    if (!more) return std::unexpected(more.error());
    out.has_more = *more;
  }
  return out;
}

// One history page: GET with the bearer token on the shared client and no time limit of its own.
std::expected<SyncEventsResponse, std::string> fetch_history_page(std::int64_t matchmaker_id, std::size_t page) {
  http::Request request;
  request.method = "GET";
  request.url = fmt::format("{}/api/sync/events?matcherDbId={}&all=true&limit={}&page={}", cloud_base_url(),
                            matchmaker_id, kColdBootPageSize, page);
  log::debug(kTarget, "[ColdBootSync] Fetching events from {}", request.url);
  request.headers.push_back(bearer_header(current_jwt_token()));
  auto reply = http_client().send(request);
  if (!reply) {
    // A head that arrived before the body broke off is an answer whose body could not be read.
    const long status = reply.error().status;
    if (status == 0) return std::unexpected("Network error: " + reply.error().message);
    if (status < 200 || status > 299) return std::unexpected(fmt::format("Cloud API error {}: ", http::status_text(status)));
    return std::unexpected("Failed to read response body: " + reply.error().message);
  }
  std::string body = text::lossy_utf8(reply->body);
  if (!reply->ok()) return std::unexpected(fmt::format("Cloud API error {}: {}", http::status_text(reply->status), body));
  auto parsed = read_sync_events_response(body);
  if (!parsed) return std::unexpected("Failed to parse response: " + parsed.error());
  if (!parsed->success) return std::unexpected(std::string("Cloud API returned success=false"));
  return parsed;
}

// The account's whole history in relay order; any failure discards what earlier pages brought.
std::expected<std::vector<sync::EncryptedSyncEvent>, std::string> fetch_history(std::int64_t matchmaker_id) {
  std::vector<sync::EncryptedSyncEvent> all;
  for (std::size_t page = 1; page <= kColdBootMaxPages; ++page) {
    auto reply = fetch_history_page(matchmaker_id, page);
    if (!reply) return std::unexpected(reply.error());
    for (auto& envelope : reply->events) all.push_back(std::move(envelope));
    if (!reply->has_more) return all;
  }
  return std::unexpected(
      fmt::format("冷启动同步分页超过 {} 页仍未取完，请稍后重试或联系管理员", kColdBootMaxPages));
}

}  // namespace

nlohmann::ordered_json ColdBootSummary::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fetchedEvents"] = fetched_events;
  out["appliedCustomerSnapshots"] = applied_customer_snapshots;
  out["notAppliedCustomerSnapshots"] = not_applied_customer_snapshots;
  out["completedBootstrap"] = completed_bootstrap ? nlohmann::ordered_json(*completed_bootstrap) : nullptr;
  return out;
}

std::expected<SyncEventsResponse, std::string> read_sync_events_response(std::string_view text) {
  auto parsed = jr::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_array()) return response_from_array(*parsed);
  auto record = jr::Record::of(*parsed, "struct SyncEventsResponse");
  if (!record) return std::unexpected(record.error());
  SyncEventsResponse out;
  auto success = record->boolean({"success"});
  if (!success) return std::unexpected(success.error());
  auto events = record->member({"events"});
  if (!events) return std::unexpected(events.error());
  if (!*events) return std::unexpected(jr::missing_field("events"));
  auto list = read_events(**events);
  if (!list) return std::unexpected(list.error());
  auto more = record->member({"has_more"});
  if (!more) return std::unexpected(more.error());
  if (*more) {
    auto flag = read_flag(**more);
    if (!flag) return std::unexpected(flag.error());
    out.has_more = *flag;
  }
  out.success = *success;
  out.events = std::move(*list);
  return out;
}

std::expected<ColdBootSummary, std::string> cold_boot_report(const sync::PulledEventsSummary& stats, bool full_pull) {
  if (stats.failed != 0) {
    return std::unexpected(fmt::format(
        "冷启动同步未完成：{} 条数据同步失败（成功 {} 条，跳过 {} 条）。请检查网络后重新登录。", stats.failed,
        stats.applied, stats.skipped));
  }
  log::info(kTarget, "[ColdBootSync] Cold boot sync complete: {} applied, {} skipped", stats.applied, stats.skipped);
  ColdBootSummary out;
  out.fetched_events = stats.applied + stats.skipped + stats.rejected;
  out.applied_customer_snapshots = stats.member_settled;
  out.not_applied_customer_snapshots = stats.member_unsettled;
  if (full_pull) out.completed_bootstrap = true;
  return out;
}

std::expected<ColdBootSummary, std::string> pull_all_staff_data(const SharedPool& shared, std::int64_t matchmaker_id,
                                                                std::string_view role) {
  if (auto allowed = check_cold_boot_caller(matchmaker_id, role); !allowed) return std::unexpected(allowed.error());
  log::info(kTarget, "[ColdBootSync] Starting cold boot sync for staff matchmaker {}", matchmaker_id);
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error().to_string());

  std::int64_t members = 0;
  {
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected("Failed to check member count: " + conn.error());
    auto count = (*conn)->query_int("SELECT COUNT(*) FROM members");
    if (!count) return std::unexpected("Failed to check member count: " + count.error());
    members = count->value_or(0);
  }
  if (members >= 1) {
    log::info(kTarget, "[ColdBootSync] Database already has {} members, skipping full pull", members);
    auto round = sync::poll_and_apply_events(*pool, matchmaker_id);
    if (!round) return std::unexpected(round.error());
    return cold_boot_report(*round, false);
  }

  auto history = fetch_history(matchmaker_id);
  if (!history) return std::unexpected(history.error());
  if (history->empty()) {
    log::info(kTarget, "[ColdBootSync] No historical events found for matchmaker {}", matchmaker_id);
    sync::mark_sync_completed(*pool, matchmaker_id);
    return ColdBootSummary{0, 0, 0, true};
  }
  const std::uint64_t downloaded = history->size();
  auto stats = sync::with_notification_scope(
      [&] { return sync::process_pulled_events(*pool, matchmaker_id, *history, kLogTag); });
  if (!stats) return std::unexpected(stats.error());
  auto summary = cold_boot_report(*stats, true);
  if (!summary) return summary;
  // The whole history is here: the status shows a sync, as after an ordinary round.
  sync::mark_sync_completed(*pool, matchmaker_id);
  summary->fetched_events = downloaded;
  return summary;
}

void register_sync_pull_commands(Catalogue& catalogue) {
  catalogue.add("pull_all_staff_data", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto matchmaker_id = call.args.required<std::int64_t>("matchmakerId");
    auto role = call.args.required<std::string>("role");
    const SharedPool& shared = call.shared_pool();
    auto summary = pull_all_staff_data(shared, matchmaker_id, role);
    if (!summary) return reject(summary.error());
    return summary->to_json();
  });
}

}  // namespace corvalen
