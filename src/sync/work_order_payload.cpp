#include "sync/work_order_payload.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "models/json_reader.hpp"

namespace corvalen::sync {
namespace {

using nlohmann::json;

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }
json finite_or_null(const std::optional<double>& v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); }

std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

json ProfileSnapshot::to_json() const {
  json out = json::object();
  out["name"] = opt(name);
  out["gender"] = opt(gender);
  out["birth_date"] = opt(birth_date);
  out["annual_income"] = opt(annual_income);
  out["highest_education"] = opt(highest_education);
  out["height"] = opt(height);
  out["avatar_url"] = opt(avatar_url);
  return out;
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
  json out = json::object();
  out["captured_at"] = captured_at;
  out["client_uid"] = client_uid;
  out["profile"] = profile.to_json();
  return models::json_reader::dump_compact(out);
}

std::optional<ClientSnapshot> parse_client_snapshot(std::string_view text) {
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto uid = text_member(parsed, "client_uid");
  if (!uid || uid->empty()) return std::nullopt;
  auto profile = parsed.find("profile");
  if (profile == parsed.end()) return std::nullopt;
  return ClientSnapshot{std::move(*uid), profile_snapshot_from_json(*profile), text_member(parsed, "captured_at")};
}

std::string client_snapshot_from_profile(const json& profile, std::string_view client_uid,
                                         std::string_view captured_at) {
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
  event.event_id = std::move(event_id);
  return event;
}

SyncEvent new_work_order_progress_event(const ProgressSnapshot& record, std::string event_id, std::int64_t sender_id) {
  SyncEvent event = new_sync_event("work_order_progress_appended", build_progress_payload(record), sender_id);
  event.event_id = std::move(event_id);
  return event;
}

std::string delivery_event_id(std::string_view base, std::int64_t lamport_clock, std::int64_t receiver_id,
                              std::optional<std::int64_t> backfill_version) {
  const std::string head = fmt::format("{}:{}", base, lamport_clock);
  if (backfill_version) return fmt::format("{}-bf{}@{}", head, *backfill_version, receiver_id);
  return fmt::format("{}@{}", head, receiver_id);
}

}  // namespace corvalen::sync
