/*
 * Builds sync events, writes them as compact JSON and reads received ones back with checks.
 * Outgoing events come from the two constructors and go through serialize_sync_event; incoming
 * text goes through parse_sync_event, which hands the parsed value to read_sync_event. The
 * constructors and the writer do not check the event type, so an unknown one is noticed only on
 * reading.
 */
#include "sync/sync_event.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "utils/crypto.hpp"
#include "utils/json_text.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::envelope";

// Logs before moving, since the text is empty or unspecified after the move.
std::unexpected<std::string> refuse(std::string text) {
  log::error(kLogTarget, "[Security] {}", text);
  return std::unexpected(std::move(text));
}

// A JSON integer within the signed 64-bit range; fractions, exponents and larger values are none.
std::optional<std::int64_t> int64_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // The JSON library holds parsed non-negative integers as unsigned. Without this test
  // 9223372036854775808 would turn into a negative number in the cast.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return it->get<std::int64_t>();
}

// The pointer refers into `object`, which must outlive its use.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

void append_json_string(std::string& out, std::string_view text) {
  // dump adds the quotes and escapes, and throws on text that is not UTF-8; serialize_sync_event
  // catches that.
  out += nlohmann::json(std::string(text)).dump();
}

}  // namespace

bool is_sync_event_type(std::string_view text) {
  return std::find(kSyncEventTypes.begin(), kSyncEventTypes.end(), text) != kSyncEventTypes.end();
}

SyncEvent new_sync_event(std::string_view event_type, nlohmann::json data, std::int64_t sender_id) {
  // The values follow the field order of SyncEvent, so reordering the struct changes their
  // meaning.
  return SyncEvent{std::string(event_type), crypto::uuid_v4(), 0, timefmt::rfc3339_utc(), sender_id,
                   std::move(data)};
}

SyncEvent new_member_created_event(nlohmann::json data, std::int64_t sender_id, std::string event_id) {
  SyncEvent event = new_sync_event("member_created", std::move(data), sender_id);
  event.event_id = std::move(event_id);
  return event;
}

// Assembled by hand because a JSON object would sort its keys and put "data" first. Integers are
// appended bare, while texts go through append_json_string for escaping.
std::expected<std::string, std::string> serialize_sync_event(const SyncEvent& event) {
  try {
    std::string out;
    out.reserve(128);
    out += "{\"event_type\":";
    append_json_string(out, event.event_type);
    out += ",\"event_id\":";
    append_json_string(out, event.event_id);
    out += ",\"lamport_clock\":";
    out += std::to_string(event.lamport_clock);
    out += ",\"timestamp\":";
    append_json_string(out, event.timestamp);
    out += ",\"sender_id\":";
    out += std::to_string(event.sender_id);
    out += ",\"data\":";
    out += event.data.dump();
    out += '}';
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("序列化失败: ") + e.what());
  }
}

std::expected<SyncEvent, std::string> parse_sync_event(std::string_view text) {
  // A syntax error, a number past the double range, or nesting beyond the reader's limit.
  auto value = json_text::parse(text);
  if (!value) return refuse("JSON parse failed: " + value.error().message);
  return read_sync_event(*value);
}

std::expected<SyncEvent, std::string> read_sync_event(const nlohmann::json& value) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  // A value that is not an object, such as [1], is read as an empty one and so fails as a missing
  // event_type.
  const nlohmann::json& object = value.is_object() ? value : kEmpty;

  const std::string* event_type = string_member(object, "event_type");
  if (!event_type) return refuse("Missing or invalid event_type");
  const std::string* event_id = string_member(object, "event_id");
  if (!event_id) return refuse("Missing or invalid event_id");
  auto lamport = int64_member(object, "lamport_clock");
  if (!lamport) return refuse("Missing or invalid lamport_clock");
  const std::string* timestamp = string_member(object, "timestamp");
  if (!timestamp) return refuse("Missing or invalid timestamp");
  auto sender = int64_member(object, "sender_id");
  if (!sender) return refuse("Missing or invalid sender_id");
  // Content is judged only after all five required members are found: an unknown type with no
  // sender_id is reported as the missing sender_id.
  if (!is_sync_event_type(*event_type)) return refuse("Invalid event_type: " + *event_type);
  if (*lamport < 0) return refuse("Invalid lamport_clock: " + std::to_string(*lamport));

  // Data is optional: when absent it becomes null, the same as an explicit null.
  auto data = object.find("data");
  return SyncEvent{*event_type, *event_id, *lamport, *timestamp, *sender,
                   data == object.end() ? nlohmann::json(nullptr) : *data};
}

}  // namespace corvalen::sync
