/*
 * Pulls an account's event history from the relay and turns each JSON reply into envelopes.
 * fetch_relay_history drives the loop; for each page fetch_history_page sends the request, turns
 * transport and status failures into texts and hands the body to read_sync_events_response. That
 * reader takes an object or a positional array, and both forms share read_events and read_flag.
 * Errors travel upward as strings and the first one ends the pull, so the caller gets a complete
 * list or none.
 */
#include "sync/event_subscriber/relay_history.hpp"

#include <fmt/format.h>

#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "models/json_reader.hpp"
#include "sync/event_subscriber/relay_client.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen::sync {
namespace {

namespace jr = models::json_reader;

constexpr std::string_view kTarget = "corvalen::sync::event_subscriber";

std::expected<std::vector<EncryptedSyncEvent>, std::string> read_events(const jr::Json& value) {
  if (!value.is_array()) return std::unexpected(jr::invalid_type(value, "a sequence"));
  std::vector<EncryptedSyncEvent> events;
  events.reserve(value.size());
  for (const auto& element : value) {
    // One unreadable envelope fails the whole list; skipping it would leave a gap the caller could
    // not see.
    auto envelope = read_encrypted_sync_event(element);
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
  // The third element is optional, as has_more is in the object form. With two elements has_more
  // stays false, which ends the paging; one or four elements are refused.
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
std::expected<SyncEventsResponse, std::string> fetch_history_page(std::int64_t account_id, std::size_t page,
                                                                  std::string_view log_tag) {
  http::Request request;
  request.method = "GET";
  // The account id, limit and page are numbers, so the query needs no escaping.
  request.url = fmt::format("{}/api/sync/events?matcherDbId={}&all=true&limit={}&page={}", cloud_base_url(),
                            account_id, kColdBootPageSize, page);
  log::debug(kTarget, "[{}] Fetching events from {}", log_tag, request.url);
  // The token is asked for again on each page, not once per pull.
  request.headers.push_back(bearer_header(current_jwt_token()));
  auto reply = http_client().send(request);
  if (!reply) {
    // A head that arrived before the body broke off is an answer whose body could not be read.
    const long status = reply.error().status;
    // Status 0 is taken as no answer at all. Otherwise a non-2xx status is reported with nothing
    // after the colon, since its body is incomplete, and a broken 2xx reply becomes a read
    // failure.
    if (status == 0) return std::unexpected("Network error: " + reply.error().message);
    if (status < 200 || status > 299) return std::unexpected(fmt::format("Cloud API error {}: ", http::status_text(status)));
    return std::unexpected("Failed to read response body: " + reply.error().message);
  }
  std::string body = text::lossy_utf8(reply->body);
  if (!reply->ok()) return std::unexpected(fmt::format("Cloud API error {}: {}", http::status_text(reply->status), body));
  auto parsed = read_sync_events_response(body);
  if (!parsed) return std::unexpected("Failed to parse response: " + parsed.error());
  // A 2xx reply can still say success=false; its events are then dropped, not merged.
  if (!parsed->success) return std::unexpected(std::string("Cloud API returned success=false"));
  return parsed;
}

}  // namespace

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
  // The lookup has two layers: its own error, and an empty value when the member is absent. Absent
  // events is a failure, while absent has_more below keeps the default false.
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

std::expected<std::vector<EncryptedSyncEvent>, std::string> fetch_relay_history(std::int64_t account_id,
                                                                                std::string_view log_tag) {
  std::vector<EncryptedSyncEvent> all;
  // Pages count from 1 and the bound is included, so 200 pages of 500 ask for at most 100,000
  // envelopes. Only has_more decides whether to go on: an empty page that sets it still leads to
  // the next.
  for (std::size_t page = 1; page <= kColdBootMaxPages; ++page) {
    auto reply = fetch_history_page(account_id, page, log_tag);
    if (!reply) return std::unexpected(reply.error());
    for (auto& envelope : reply->events) all.push_back(std::move(envelope));
    if (!reply->has_more) return all;
  }
  // Reached when the last allowed page still reports has_more. The gathered envelopes are dropped,
  // so a cut-off history cannot pass for a whole one.
  return std::unexpected(
      fmt::format("冷启动同步分页超过 {} 页仍未取完，请稍后重试或联系管理员", kColdBootMaxPages));
}

}  // namespace corvalen::sync
