/*
 * Pulls the account's unprocessed envelopes from the relay and, once they have been settled
 * elsewhere, marks them processed there. A pull runs page by page: each reply body is parsed
 * together with the member names it repeats, then each element becomes either an envelope or a
 * count of unreadable ones. Failures travel upward as a PullError whose offline flag is set solely
 * where the request got no reply at all. Nothing is kept between calls; what was not acknowledged
 * simply shows up as unprocessed in a later pull.
 */
#include "sync/event_subscriber/relay_client.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "domain/http.hpp"
#include "models/json_reader.hpp"
#include "utils/json_text.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen::sync {
namespace {

namespace jr = models::json_reader;

constexpr std::string_view kTarget = "corvalen::sync::event_subscriber";
constexpr std::size_t kDisplayChars = 200;

// The six members of an envelope, in the order of the array form.
constexpr std::array<std::string_view, 6> kEnvelopeMembers = {"event_id",          "sender_id", "receiver_id",
                                                              "encrypted_payload", "signature", "created_at"};

// One page body parsed, with, for each element of its "events" array, the first member that the
// element names twice (a parsed value keeps only one of them).
struct ParsedPage {
  nlohmann::json body;
  std::vector<std::optional<std::string>> repeated_member;
};

std::expected<ParsedPage, std::string> parse_page(const std::string& text) {
  ParsedPage page;
  std::vector<json_text::DuplicateMember> duplicates;
  auto body = json_text::parse(text, json_text::ParseOptions{.duplicates = &duplicates});
  if (!body) return std::unexpected(std::move(body.error().message));
  page.body = std::move(*body);
  // This return and the next succeed with repeated_member left empty; read_pull_page looks at the
  // body again and turns the wrong shape into its own error.
  if (!page.body.is_object()) return page;
  auto events = page.body.find("events");
  if (events == page.body.end() || !events->is_array()) return page;
  page.repeated_member.resize(events->size());
  // An element of the events array: the object at depth 3, under the root's "events" and one position.
  for (const auto& d : duplicates) {
    // For {"events":[{"event_id":"a","event_id":"b"}]} the entry has depth 3, path ["events"] and
    // positions [0], so slot 0 gets "event_id". A repeat nested deeper inside an element has a
    // greater depth and is passed over.
    if (d.depth != 3 || d.path.size() != 1 || d.path.front() != "events" || d.positions.size() != 1) continue;
    if (d.positions.front() < page.repeated_member.size()) page.repeated_member[d.positions.front()] = d.key;
  }
  return page;
}

// The reader hands back an error text on failure and nothing on success, so a set optional is the
// failing case and `out` counts only without one.
std::expected<std::int64_t, std::string> read_id(const nlohmann::json& value, std::string_view member) {
  std::int64_t out = 0;
  if (auto e = jr::JsonValue<std::int64_t>::read(value, out)) return std::unexpected(fmt::format("`{}`: {}", member, *e));
  return out;
}

std::expected<std::string, std::string> read_text(const nlohmann::json& value, std::string_view member) {
  if (!value.is_string()) return std::unexpected(fmt::format("`{}`: {}", member, jr::invalid_type(value, "a string")));
  return value.get<std::string>();
}

// The envelope from its six values in member order.
std::expected<EncryptedSyncEvent, std::string> envelope_from_values(std::array<const nlohmann::json*, 6> values) {
  // All six pointers must be set; both branches of read_encrypted_sync_event fill them first.
  // Checks run in member order and stop at the first mistyped value, so the error names just that
  // one.
  EncryptedSyncEvent out;
  auto event_id = read_text(*values[0], kEnvelopeMembers[0]);
  if (!event_id) return std::unexpected(event_id.error());
  auto sender = read_id(*values[1], kEnvelopeMembers[1]);
  if (!sender) return std::unexpected(sender.error());
  auto receiver = read_id(*values[2], kEnvelopeMembers[2]);
  if (!receiver) return std::unexpected(receiver.error());
  auto payload = read_text(*values[3], kEnvelopeMembers[3]);
  if (!payload) return std::unexpected(payload.error());
  auto signature = read_text(*values[4], kEnvelopeMembers[4]);
  if (!signature) return std::unexpected(signature.error());
  auto created_at = read_text(*values[5], kEnvelopeMembers[5]);
  if (!created_at) return std::unexpected(created_at.error());
  out.event_id = std::move(*event_id);
  out.sender_id = *sender;
  out.receiver_id = *receiver;
  out.encrypted_payload = std::move(*payload);
  out.signature = std::move(*signature);
  out.created_at = std::move(*created_at);
  return out;
}

// The label of an unreadable element in the log: its "event_id" when that is a text.
std::string element_label(const nlohmann::json& element) {
  if (element.is_object()) {
    if (auto it = element.find("event_id"); it != element.end() && it->is_string()) return it->get<std::string>();
  }
  return "<无 event_id>";
}

std::string poll_url_path(std::int64_t receiver_id, std::size_t page) {
  return fmt::format("/api/sync/events?receiver_id={}&processed=false&limit={}&page={}", receiver_id, kPullPageSize,
                     page);
}

// An HTTP error status is still an answer, so offline stays false: run_pull_round then records the
// failure as the round's outcome, whereas an offline one is passed over without a record.
std::expected<PulledPage, PullError> fetch_page(std::int64_t receiver_id, std::size_t number) {
  auto reply = send_relay_request("GET", poll_url_path(receiver_id, number));
  if (!reply) return std::unexpected(PullError{true, "Network error polling events: " + reply.error().message});
  if (!reply->ok())
    return std::unexpected(PullError{false, "Server error polling events: HTTP " + http::status_text(reply->status)});
  return read_pull_page(reply->body);
}

}  // namespace

// The object form looks up all six members before checking any type: {"event_id": 5} alone fails
// for the missing sender_id, not for the number. The array form needs exactly six elements, while
// extra object members do no harm.
std::expected<EncryptedSyncEvent, std::string> read_encrypted_sync_event(const nlohmann::json& value) {
  std::array<const nlohmann::json*, 6> values{};
  if (value.is_array()) {
    if (value.size() != values.size())
      return std::unexpected(jr::invalid_length(value.size(), "an envelope of 6 elements"));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &value[i];
    return envelope_from_values(values);
  }
  if (!value.is_object()) return std::unexpected(jr::invalid_type(value, "an envelope object"));
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto it = value.find(kEnvelopeMembers[i]);
    if (it == value.end()) return std::unexpected(jr::missing_field(kEnvelopeMembers[i]));
    values[i] = &*it;
  }
  return envelope_from_values(values);
}

std::expected<PulledPage, PullError> read_pull_page(const std::string& body_text) {
  auto parsed = parse_page(body_text);
  if (!parsed) return std::unexpected(PullError{false, "Failed to parse poll response: " + parsed.error()});
  const auto& body = parsed->body;
  auto events = body.is_object() ? body.find("events") : body.end();
  if (!body.is_object() || events == body.end() || !events->is_array())
    return std::unexpected(PullError{false, "Missing events array in response"});

  PulledPage page;
  // Counts raw elements, readable or not, so a page full of unreadable ones does not look like the
  // end of the list to fetch_pending_events.
  page.had_elements = !events->empty();
  for (std::size_t i = 0; i < events->size(); ++i) {
    const auto& element = (*events)[i];
    // The repeat is tested before reading because the parsed element holds just one of the two
    // values and could pass as a complete envelope.
    std::expected<EncryptedSyncEvent, std::string> envelope =
        i < parsed->repeated_member.size() && parsed->repeated_member[i]
            ? std::unexpected(jr::duplicate_field(*parsed->repeated_member[i]))
            : read_encrypted_sync_event(element);
    if (envelope) {
      page.events.push_back(std::move(*envelope));
    } else {
      // One bad element does not fail the page. It is left out of page.events, so processing never
      // sees it, and run_pull_round adds the count to the round's failures.
      ++page.unreadable;
      log::error(kTarget, "[Sync] 跳过无法解析的事件行 {}：{}", element_label(element), envelope.error());
    }
  }
  auto more = body.find("hasMore");
  page.has_more = more != body.end() && more->is_boolean() && more->get<bool>();
  return page;
}


// The limit counts characters, not bytes, and the ellipsis comes on top: 250 characters become
// 201.
std::string truncate_with_ellipsis(std::string_view text) {
  if (text::char_count(text) <= kDisplayChars) return std::string(text);
  return std::string(text::first_chars(text, kDisplayChars)) + "…";
}

std::expected<PendingEvents, PullError> fetch_pending_events(std::int64_t receiver_id) {
  PendingEvents pending;
  for (std::size_t number = 1; number <= kPullMaxPages; ++number) {
    auto page = fetch_page(receiver_id, number);
    if (!page) {
      // Only page 1 can fail the pull, and its offline flag goes to the caller unchanged. After a
      // later failure the earlier envelopes are returned as a normal result, with more_on_relay
      // still false.
      if (number == 1) return std::unexpected(page.error());
      log::warn(kTarget, "[Sync] 拉取第 {} 页事件失败，本轮先用已取到的 {} 条: {}", number, pending.events.size(),
                page.error().message);
      break;
    }
    // Appending page after page keeps the relay's order, which matters because
    // process_pulled_events settles envelopes strictly in the order given.
    for (auto& envelope : page->events) pending.events.push_back(std::move(envelope));
    pending.unreadable += page->unreadable;
    // An empty page ends the pull even if it claims more, so such a reply cannot keep the loop
    // requesting up to the page limit.
    if (!page->had_elements || !page->has_more) break;
    if (number == kPullMaxPages) {
      pending.more_on_relay = true;
      log::warn(kTarget, "[Sync] 待处理事件超过 {} 条（本轮已取 {} 条），先停在这里，下一轮接着取",
                kPullPageSize * kPullMaxPages, pending.events.size());
    }
  }
  log::debug(kTarget, "[Sync] Polled {} pending events for receiver {} ({} unparseable)", pending.events.size(),
             receiver_id, pending.unreadable);
  return pending;
}

void acknowledge_processed_events(std::string_view log_tag, const std::vector<std::string>& event_ids) {
  for (std::size_t start = 0; start < event_ids.size(); start += kAcknowledgeBatchSize) {
    std::size_t end = std::min(event_ids.size(), start + kAcknowledgeBatchSize);
    // The double braces make an object, {"event_ids": []}. With single braces nlohmann::json would
    // build the array ["event_ids", []], and the string index below would throw.
    nlohmann::json body = {{"event_ids", nlohmann::json::array()}};
    // With 2500 ids the requests carry 1000, 1000 and 500; an empty list sends none.
    for (std::size_t i = start; i < end; ++i) body["event_ids"].push_back(event_ids[i]);
    auto reply = send_relay_request("PATCH", "/api/sync/events/batch", body.dump());
    if (!reply) {
      log::warn(kTarget, "[{}] Failed to mark events as processed: Network error batch marking events: {}", log_tag,
                reply.error().message);
      return;
    }
    if (!reply->ok()) {
      log::warn(kTarget, "[Sync] Batch mark failed: HTTP {} ({} 条). Events will be re-processed (idempotent).",
                reply->status, end - start);
    }
  }
}

}  // namespace corvalen::sync
