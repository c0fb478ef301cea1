// What the work-order events say: `ProfileSnapshot` (the seven whitelisted profile fields of one
// client), `ClientSnapshot`, the text kept in match_work_orders.peer_profile_snapshot by a device
// that holds the work order but not that client's member row (the work-order views read it for
// the client they cannot join locally), the data objects of "work_order_upsert" and
// "work_order_progress_appended" with their event constructors, and the event id of one delivery
// leg. Local row ids and matchmaker ids never appear in a payload. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

struct ProfileSnapshot {
  std::optional<std::string> name{};
  std::optional<std::string> gender{};
  std::optional<std::string> birth_date{};
  std::optional<std::int64_t> annual_income{};
  std::optional<std::string> highest_education{};
  std::optional<std::int64_t> height{};
  std::optional<std::string> avatar_url{};

  // The keys of PROFILE_FIELDS (written in ascending byte order), an absent field as null.
  nlohmann::json to_json() const;

  bool operator==(const ProfileSnapshot&) const = default;
};

// The profile keys a collaborating matchmaker may see, in this order; the JSON writer walks this
// list, so it and `write_profile_fields` must cover the same keys.
inline constexpr std::array<std::string_view, 7> PROFILE_FIELDS = {
    "name", "gender", "birth_date", "annual_income", "highest_education", "height", "avatar_url"};

// The fields named by `keys`, an absent field as null. A key the writer does not know is a
// programming error: the INTERNAL_ERROR "PROFILE_FIELDS 里的键没有在 to_json 里落地: {key}".
AppResult<nlohmann::json> write_profile_fields(const ProfileSnapshot& profile, std::span<const std::string_view> keys);

// The profile read from any JSON value: texts only when they are JSON strings, the two numbers
// only when they are JSON integers within the signed 64-bit range; everything else is absent.
// Anything but an object gives an all-absent profile. Never fails.
ProfileSnapshot profile_snapshot_from_json(const nlohmann::json& value);

struct ClientSnapshot {
  std::string client_uid;  // never empty
  ProfileSnapshot profile;
  std::optional<std::string> captured_at;
};

// The compact JSON text {"captured_at","client_uid","profile"}. Never fails.
std::string build_client_snapshot(std::string_view client_uid, const ProfileSnapshot& profile,
                                  std::string_view captured_at);

// The stored text as a snapshot; none when it is not JSON, when "client_uid" is not a non-empty
// text, or when "profile" is missing. A "captured_at" that is not a text reads as absent.
std::optional<ClientSnapshot> parse_client_snapshot(std::string_view text);

// The snapshot text of a client whose profile a received payload carries: the profile read from
// `profile` (anything but an object gives an all-absent profile). Never fails.
std::string client_snapshot_from_profile(const nlohmann::json& profile, std::string_view client_uid,
                                         std::string_view captured_at);

// One work order as it is sent: the whole current state, both clients' profiles and the sender's
// custody generation of each client.
struct WorkOrderSnapshot {
  std::string work_order_uid{};
  std::string batch_id{};
  std::string initiator_client_uid{};
  std::string target_client_uid{};
  std::string status{};
  std::optional<std::string> termination_reason_code{};
  std::string work_order_type{};
  std::optional<double> ai_match_score{};
  std::optional<std::string> notes{};
  std::string created_at{};
  std::string updated_at{};
  std::optional<std::string> tombstoned_at{};
  ProfileSnapshot initiator_profile{};
  ProfileSnapshot target_profile{};
  std::int64_t initiator_backfill_version = 0;
  std::int64_t target_backfill_version = 0;
};

// One progress record as it is sent.
struct ProgressSnapshot {
  std::string progress_uid{};
  std::string work_order_uid{};
  std::string record_time{};
  std::optional<std::string> raw_input_text{};
  std::optional<std::string> extracted_progress{};
  std::optional<std::string> ai_advice{};
  std::optional<std::string> ai_script{};
  std::int64_t seq = 0;
  std::int64_t score_delta = 0;
  bool is_ai_generated = false;
};

// The 16-key data object of "work_order_upsert"; a score that is absent or not finite is null.
nlohmann::json build_work_order_payload(const WorkOrderSnapshot& snapshot);
// The 10-key data object of "work_order_progress_appended".
nlohmann::json build_progress_payload(const ProgressSnapshot& record);

// Beside either payload, for each side whose client the sender holds as it makes the change: the
// custody generation it holds the client under. A superior that has moved the client since takes
// the change by it (the sender had not been told of the move); a side the sender does not hold has
// no key.
inline constexpr std::string_view kInitiatorHeldGenerationKey = "initiator_held_generation";
inline constexpr std::string_view kTargetHeldGenerationKey = "target_held_generation";

// The events around those payloads, carrying `event_id` as given and Lamport clock 0 (the enqueue
// stamps it).
SyncEvent new_work_order_upsert_event(const WorkOrderSnapshot& snapshot, std::string event_id, std::int64_t sender_id);
SyncEvent new_work_order_progress_event(const ProgressSnapshot& record, std::string event_id, std::int64_t sender_id);

// The id of one delivery leg: "{base}:{clock}-s{origin}@{receiver}", or
// "{base}:{clock}-s{origin}-bf{version}@{receiver}" for a backfill delivery, where `origin` is the
// account whose change the leg carries (the sender of a fan-out, the original sender of a relayed
// event): two accounts' changes with the same clock value never share an id. The same leg always
// gets the same id, so queueing it twice adds nothing.
std::string delivery_event_id(std::string_view base, std::int64_t lamport_clock, std::int64_t origin_id,
                              std::int64_t receiver_id, std::optional<std::int64_t> backfill_version = std::nullopt);

}  // namespace corvalen::sync
