/*
 * Measures a sync event against the payload budget, shrinks one that is too large, and builds and
 * recognises the ids of backfill deliveries. Trimming edits the event in place and measures it
 * again between removals, so it stops as soon as the event fits. The id half is separate:
 * backfill_member_event_id reads the parts out of the payload and has backfill_member_id format
 * them, while parse_backfill_event_id tests an id for that form and for two forms that start with
 * "backfill-". Nothing is kept between calls.
 */
#include "sync/payload_budget.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::attachment_payload";

// An empty text is refused, so an id with nothing where a number belongs, such as "c1-bf@42", does
// not pass.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The "-bf{digits}@{something}" mark, tried at every occurrence of "-bf": a client uid may itself
// contain "-bf", and only a later occurrence is then the mark.
bool has_backfill_mark(std::string_view id) {
  // In "a-bfx-bf3@7" the first hit leaves "x-bf3" before the "@", which is not a number; the
  // second leaves "3" with "7" after it and matches.
  for (std::size_t at = id.find("-bf"); at != std::string_view::npos; at = id.find("-bf", at + 1)) {
    std::string_view rest = id.substr(at + 3);
    std::size_t sep = rest.find('@');
    if (sep == std::string_view::npos) continue;
    if (all_digits(rest.substr(0, sep)) && sep + 1 < rest.size()) return true;
  }
  return false;
}

bool is_backfill_command_id(std::string_view id) {
  constexpr std::string_view kPrefix = "backfill-";
  if (id.size() <= 9 || !id.starts_with(kPrefix)) return false;
  std::string_view rest = id.substr(kPrefix.size());
  // The suffix comes off before the split, or it would count as a piece: "backfill-v3-42-pv2" is
  // left with "v3" and "42" and fails the three-piece test.
  if (rest.size() > 3 && id.ends_with("-pv2")) rest.remove_suffix(4);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t dash = rest.find('-', start);
    pieces.push_back(rest.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() < 3) return false;
  std::string_view version = pieces[0];
  if (version.starts_with('v')) version.remove_prefix(1);
  return all_digits(version) && all_digits(pieces[1]) && !pieces[2].empty();
}

// "backfill-{client_uid}-{owner}-v{N}[-pv2][-r{G}]", the id of the downlink backfill, read from the right
// because a client uid may hold dashes of its own.
bool is_downlink_backfill_id(std::string_view id) {
  // For example "backfill-c-1-42-v5-pv2-r2" loses "-r2", then "-pv2", then "-v5", which leaves
  // owner 42 and client uid "c-1". The generation has to go first because it stands after "-pv2".
  constexpr std::string_view kPrefix = "backfill-";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view rest = id.substr(kPrefix.size());
  // The answer to a restore carries the restore's generation last: "-r{N}".
  if (std::size_t mark = rest.rfind("-r"); mark != std::string_view::npos && mark + 2 < rest.size() &&
                                           all_digits(rest.substr(mark + 2)))
    rest = rest.substr(0, mark);
  if (rest.ends_with("-pv2")) rest.remove_suffix(4);
  std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) return false;
  std::string_view version = rest.substr(dash + 1);
  if (!version.starts_with('v') || !all_digits(version.substr(1))) return false;
  rest = rest.substr(0, dash);
  dash = rest.rfind('-');
  return dash != std::string_view::npos && dash > 0 && all_digits(rest.substr(dash + 1));
}

}  // namespace

bool fits_payload_budget(const SyncEvent& event) {
  auto text = serialize_sync_event(event);
  return text && text->size() <= kPayloadBudget;
}

TrimResult trim_event_attachments(SyncEvent& event) {
  TrimResult result;
  if (fits_payload_budget(event)) return result;
  // Points into event.data itself, so a removal through it shows in the next measurement.
  nlohmann::json* attachments = nullptr;
  if (event.data.is_object()) {
    auto it = event.data.find("attachments");
    if (it != event.data.end() && it->is_array()) attachments = &*it;
  }
  if (attachments) {
    for (std::size_t i = attachments->size(); i-- > 0;) {
      if (fits_payload_budget(event)) break;
      auto& entry = (*attachments)[i];
      if (entry.is_object() && entry.erase("thumbnail") > 0) ++result.thumbnails_removed;
    }
    // Reached over budget only when no object entry has a thumbnail left, because the loop above
    // ends early only once the event fits.
    while (!attachments->empty() && !fits_payload_budget(event)) {
      attachments->erase(attachments->size() - 1);
      ++result.attachments_removed;
    }
  }
  // Measured afresh because an event without an attachments array gets here unchanged and must
  // still be reported as over budget.
  result.still_over_budget = !fits_payload_budget(event);
  if (result.thumbnails_removed > 0 || result.attachments_removed > 0 || result.still_over_budget) {
    log::warn(kLogTarget, "[Sync] 事件 {} 载荷超预算，裁剪缩略图 {} 张、附件条目 {} 条{}", event.event_id,
              result.thumbnails_removed, result.attachments_removed,
              result.still_over_budget ? "；裁剪后仍超预算，本条事件可能被云端拒绝" : "");
  }
  return result;
}

SyncEvent backfill_member_event_id(nlohmann::json data, std::int64_t sender_id, std::int64_t receiver_id) {
  std::string client_uid;
  std::optional<std::int64_t> version;
  if (data.is_object()) {
    if (auto it = data.find("client_uid"); it != data.end() && it->is_string()) client_uid = it->get<std::string>();
    if (auto it = data.find("backfill_version"); it != data.end() && it->is_number_integer()) {
      // The JSON library keeps signed and unsigned integers apart. An unsigned value above the
      // int64 maximum would change in the cast, so it leaves the version unset and the event gets
      // a random id.
      if (!it->is_number_unsigned()) version = it->get<std::int64_t>();
      else if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        version = static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
  }
  if (client_uid.empty() || !version) return new_sync_event("member_created", std::move(data), sender_id);
  std::string id = backfill_member_id(client_uid, *version, receiver_id);
  return new_member_created_event(std::move(data), sender_id, std::move(id));
}

std::string backfill_member_id(std::string_view client_uid, std::int64_t version, std::int64_t receiver_id) {
  return fmt::format("{}-bf{}@{}", client_uid, version, receiver_id);
}

bool parse_backfill_event_id(std::string_view event_id) {
  return has_backfill_mark(event_id) || is_backfill_command_id(event_id) || is_downlink_backfill_id(event_id);
}

}  // namespace corvalen::sync
