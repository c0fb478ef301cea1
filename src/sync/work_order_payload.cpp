#include "sync/work_order_payload.hpp"

#include <limits>

#include "models/json_reader.hpp"

namespace corvalen::sync {
namespace {

using nlohmann::json;

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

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

}  // namespace corvalen::sync
