/*
 * Turns work orders, progress records and client profiles into the JSON sent between devices, and
 * reads profiles and stored client snapshots back from JSON. Writing keeps the key of an absent
 * optional and gives it null, while reading turns a missing or wrongly typed profile field into an
 * absent one instead of failing. The event constructors wrap a finished payload and take their id
 * from the caller, who can build it per receiver with delivery_event_id. The functions share no
 * state.
 */
#include "sync/work_order_payload.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "models/json_reader.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

using nlohmann::json;

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }
// JSON has no NaN or infinity. Writing null here makes the object in memory already equal to what
// a receiver will parse.
json finite_or_null(const std::optional<double>& v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); }

std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, and the parser stores non-negative
  // integers as unsigned, so those need the range check below. Parsed from text, -5 returns here,
  // 180 passes the check, 9223372036854775808 is one past the signed maximum and reads as absent,
  // and 180.0 is a float and reads as absent too.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

AppResult<json> write_profile_fields(const ProfileSnapshot& p, std::span<const std::string_view> keys) {
  json out = json::object();
  for (std::string_view key : keys) {
    std::string k(key);
    if (key == "name") out[k] = opt(p.name);
    else if (key == "gender") out[k] = opt(p.gender);
    else if (key == "birth_date") out[k] = opt(p.birth_date);
    else if (key == "annual_income") out[k] = opt(p.annual_income);
    else if (key == "highest_education") out[k] = opt(p.highest_education);
    else if (key == "height") out[k] = opt(p.height);
    else if (key == "avatar_url") out[k] = opt(p.avatar_url);
    else return fail(AppError::internal(fmt::format("PROFILE_FIELDS 里的键没有在 to_json 里落地: {}", key)));
  }
  return out;
}

json ProfileSnapshot::to_json() const {
  // Every key of PROFILE_FIELDS is known to the writer (a test holds the two together), so this
  // never fails; should it, the keys written so far are all a receiver gets, never a wrong value.
  auto written = write_profile_fields(*this, PROFILE_FIELDS);
  // A failed write hands back only the error, not the keys filled in before it, so the result is
  // then an empty object, which profile_snapshot_from_json reads as all fields absent.
  return written ? std::move(*written) : json::object();
}

ProfileSnapshot profile_snapshot_from_json(const json& value) {
  ProfileSnapshot p;
  if (!value.is_object()) return p;
  p.name = text_member(value, "name");
  p.gender = text_member(value, "gender");
  p.birth_date = text_member(value, "birth_date");
  p.annual_income = integer_member(value, "annual_income");
  p.highest_education = text_member(value, "highest_education");
  p.height = integer_member(value, "height");
  p.avatar_url = text_member(value, "avatar_url");
  return p;
}

std::string build_client_snapshot(std::string_view client_uid, const ProfileSnapshot& profile,
                                  std::string_view captured_at) {
  // The default nlohmann object sorts its keys, so the order of these assignments does not affect
  // the text.
  json out = json::object();
  out["captured_at"] = captured_at;
  out["client_uid"] = client_uid;
  out["profile"] = profile.to_json();
  return models::json_reader::dump_compact(out);
}

std::optional<ClientSnapshot> parse_client_snapshot(std::string_view text) {
  json parsed = json_text::parse_or_discarded(text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto uid = text_member(parsed, "client_uid");
  if (!uid || uid->empty()) return std::nullopt;
  auto profile = parsed.find("profile");
  // Only a missing key is refused. A "profile" that is null or not an object still gives a
  // snapshot, with every field absent.
  if (profile == parsed.end()) return std::nullopt;
  return ClientSnapshot{std::move(*uid), profile_snapshot_from_json(*profile), text_member(parsed, "captured_at")};
}

std::string client_snapshot_from_profile(const json& profile, std::string_view client_uid,
                                         std::string_view captured_at) {
  // Going through ProfileSnapshot filters the received object: keys outside the seven fields are
  // dropped, and a height sent as the text "180" is kept as null.
  return build_client_snapshot(client_uid, profile_snapshot_from_json(profile), captured_at);
}

json build_work_order_payload(const WorkOrderSnapshot& s) {
  json out = json::object();
  out["ai_match_score"] = finite_or_null(s.ai_match_score);
  out["batch_id"] = s.batch_id;
  out["created_at"] = s.created_at;
  out["initiator_backfill_version"] = s.initiator_backfill_version;
  out["initiator_client_uid"] = s.initiator_client_uid;
  out["initiator_profile"] = s.initiator_profile.to_json();
  out["notes"] = opt(s.notes);
  out["status"] = s.status;
  out["target_backfill_version"] = s.target_backfill_version;
  out["target_client_uid"] = s.target_client_uid;
  out["target_profile"] = s.target_profile.to_json();
  out["termination_reason_code"] = opt(s.termination_reason_code);
  out["tombstoned_at"] = opt(s.tombstoned_at);
  out["updated_at"] = s.updated_at;
  out["work_order_type"] = s.work_order_type;
  out["work_order_uid"] = s.work_order_uid;
  return out;
}

json build_progress_payload(const ProgressSnapshot& r) {
  json out = json::object();
  out["ai_advice"] = opt(r.ai_advice);
  out["ai_script"] = opt(r.ai_script);
  out["extracted_progress"] = opt(r.extracted_progress);
  out["is_ai_generated"] = r.is_ai_generated;
  out["progress_uid"] = r.progress_uid;
  out["raw_input_text"] = opt(r.raw_input_text);
  out["record_time"] = r.record_time;
  out["score_delta"] = r.score_delta;
  out["seq"] = r.seq;
  out["work_order_uid"] = r.work_order_uid;
  return out;
}

SyncEvent new_work_order_upsert_event(const WorkOrderSnapshot& snapshot, std::string event_id, std::int64_t sender_id) {
  SyncEvent event = new_sync_event("work_order_upsert", build_work_order_payload(snapshot), sender_id);
  // Replaces whatever id the event was constructed with. Queue rows are keyed by the leg's id, so
  // a different one would make a repeated leg look new.
  event.event_id = std::move(event_id);
  return event;
}

SyncEvent new_work_order_progress_event(const ProgressSnapshot& record, std::string event_id, std::int64_t sender_id) {
  SyncEvent event = new_sync_event("work_order_progress_appended", build_progress_payload(record), sender_id);
  event.event_id = std::move(event_id);
  return event;
}

std::string delivery_event_id(std::string_view base, std::int64_t lamport_clock, std::int64_t origin_id,
                              std::int64_t receiver_id, std::optional<std::int64_t> backfill_version) {
  const std::string head = fmt::format("{}:{}-s{}", base, lamport_clock, origin_id);
  // Tests whether a generation was given, not its value, so 0 still writes "-bf0". Base "wo1",
  // clock 7, origin 3 and receiver 9 give "wo1:7-s3@9", or "wo1:7-s3-bf2@9" with generation 2.
  if (backfill_version) return fmt::format("{}-bf{}@{}", head, *backfill_version, receiver_id);
  return fmt::format("{}@{}", head, receiver_id);
}

}  // namespace corvalen::sync
