/*
 * Treats a member as three JSON objects (the payload's columns, the parsed extended profile and
 * the parsed mate preferences) and reaches a value in them through a single field name. A name is
 * tried as a column, then as a profile key, then as a preference key, and the first match decides.
 * Comparing two states gives the changed names, which record_member_edit stamps with a new version
 * in the database. The resulting groups travel in the event as JSON and are filtered on reading,
 * so names that fit no field are dropped.
 */
#include "sync/member_versions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "models/json_reader.hpp"
#include "models/member.hpp"
#include "models/member_fields.hpp"
#include "utils/json_text.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::member_versions";

// Matched as substrings of the lowercased key, so "WeChat_ID" and "telephone" are both caught, not
// just exact names.
constexpr std::array<std::string_view, 4> kScreenedWords = {"phone", "wechat", "id_card", "address"};

// The payload's column key of a field that has one (the member fields' table names them).
std::optional<std::string_view> column_of_field(std::string_view field) {
  const auto* entry = models::member_field_by_name(field);
  // A table entry may lack a column; returning none lets the callers go on to the profile and
  // preference keys.
  if (entry == nullptr || entry->column.empty()) return std::nullopt;
  return entry->column;
}

bool screened(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(kScreenedWords.begin(), kScreenedWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The field name of an extended-profile key; none for a key that cannot be named without a
// screened word or would take a contact value's name.
std::optional<std::string> extra_field_of_key(std::string_view key) {
  // Contact keys pass before the screen, which could otherwise refuse them, and take their name
  // from the table. The dereference relies on each contact key having an entry there.
  if (models::is_contact_key(key)) return std::string(models::member_field_by_key(key)->field);
  if (key.empty() || screened(key)) return std::nullopt;
  const std::string field = models::extra_profile_field(key);
  // A plain key whose derived name equals a contact field's name is refused, because
  // extra_key_of_field would resolve that name to the contact value instead.
  if (contact_key_of_field(field)) return std::nullopt;
  return field;
}

// The extended-profile key a field names; none when it names none.
std::optional<std::string> extra_key_of_field(std::string_view field) {
  if (auto contact = contact_key_of_field(field)) return std::string(*contact);
  auto key = models::extra_profile_field_key(field);
  // The key must lead back to this very name. That makes the two directions agree and also rejects
  // screened keys, for which extra_field_of_key gives none.
  if (!key || extra_field_of_key(*key) != std::string(field)) return std::nullopt;
  return std::string(*key);
}

std::optional<std::string> prefs_key_of_field(std::string_view field) {
  auto key = models::mate_preference_field_key(field);
  if (!key || key->empty() || screened(*key)) return std::nullopt;
  return std::string(*key);
}

bool is_member_field(std::string_view field) {
  return column_of_field(field) || extra_key_of_field(field) || prefs_key_of_field(field);
}

// A missing key, a value that is not a string, unparsable text and JSON other than an object all
// give an empty object. The text "[1,2]" therefore reads as having no keys, and
// member_fields_payload would write an empty object in its place.
nlohmann::json object_of_text(const nlohmann::json& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nlohmann::json::object();
  auto parsed = json_text::parse_stored_or_discarded(it->get_ref<const std::string&>());
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

// An absent key and a stored null read the same, so changed_member_fields sees no change between
// them.
nlohmann::json value_at(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

std::optional<std::string_view> contact_key_of_field(std::string_view field) {
  const auto* entry = models::member_field_by_name(field);
  if (entry == nullptr || !models::is_contact_key(entry->key)) return std::nullopt;
  return entry->key;
}

std::string member_field_column(std::string_view field) {
  auto column = column_of_field(field);
  return column ? std::string(*column) : std::string();
}

// The value must be a string in the extended profile. Without the "plaintext_v2" marker or a list
// of unavailable keys, that is enough. With both, a key named in the list is not offered even if a
// string is there, so a caller can tell a withheld value from a real one. `data` must be a JSON
// object, since value() throws on other types.
bool offers_contact_value(const nlohmann::json& data, const MemberFields& fields, std::string_view key) {
  auto value = fields.extra.find(key);
  if (value == fields.extra.end() || !value->is_string()) return false;
  auto listed = data.find("sensitive_fields_unavailable");
  if (data.value("sensitive_fields_encoding", nlohmann::json()) != "plaintext_v2" || listed == data.end() ||
      !listed->is_array()) {
    return true;
  }
  return std::none_of(listed->begin(), listed->end(), [&](const nlohmann::json& entry) { return entry == key; });
}

MemberFields member_fields_of(const nlohmann::json& payload) {
  MemberFields out;
  out.payload = payload.is_object() ? payload : nlohmann::json::object();
  out.extra = object_of_text(out.payload, "extra_profile");
  out.prefs = object_of_text(out.payload, "mate_preferences");
  return out;
}

nlohmann::json member_fields_payload(MemberFields fields) {
  // Both texts are written even if the payload came without them. `fields` is the function's own
  // copy, so moving its payload out below leaves the caller's argument intact unless it was moved
  // in.
  fields.payload["extra_profile"] = models::json_reader::dump_compact(fields.extra);
  fields.payload["mate_preferences"] = models::json_reader::dump_compact(fields.prefs);
  return std::move(fields.payload);
}

nlohmann::json member_field_value(const MemberFields& fields, std::string_view field) {
  if (auto column = column_of_field(field)) return value_at(fields.payload, *column);
  if (auto key = extra_key_of_field(field)) return value_at(fields.extra, *key);
  if (auto key = prefs_key_of_field(field)) return value_at(fields.prefs, *key);
  return nullptr;
}

void set_member_field(MemberFields& fields, std::string_view field, const nlohmann::json& value) {
  auto put = [&](nlohmann::json& object, const std::string& key) {
    // In the two nested objects null removes the key, while a column below keeps its key with a
    // null value, the shape build_member_payload gives empty columns. A name that fits none of the
    // three changes nothing.
    if (value.is_null()) object.erase(key);
    else object[key] = value;
  };
  if (auto column = column_of_field(field)) fields.payload[std::string(*column)] = value;
  else if (auto key = extra_key_of_field(field)) put(fields.extra, *key);
  else if (auto key = prefs_key_of_field(field)) put(fields.prefs, *key);
}

std::vector<std::string> member_field_names(const MemberFields& fields) {
  std::set<std::string> names;
  for (const auto& entry : models::member_field_names()) {
    // Column fields are listed whether or not the payload holds them; profile and preference names
    // come only from keys that are present. The set removes duplicates and sorts the result.
    if (!entry.column.empty()) names.emplace(entry.field);
  }
  for (auto it = fields.extra.begin(); it != fields.extra.end(); ++it) {
    if (auto field = extra_field_of_key(it.key())) names.insert(*field);
  }
  for (auto it = fields.prefs.begin(); it != fields.prefs.end(); ++it) {
    if (!screened(it.key())) names.insert(models::mate_preference_field(it.key()));
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> changed_member_fields(const MemberFields& before, const MemberFields& after) {
  std::set<std::string> names;
  // Names from both states are needed: a profile key that was removed appears only in `before`.
  // Going from {"hobby":"chess"} to {} compares "chess" with null and reports the field as
  // changed.
  for (const auto& name : member_field_names(before)) names.insert(name);
  for (const auto& name : member_field_names(after)) names.insert(name);
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (member_field_value(before, name) != member_field_value(after, name)) out.push_back(name);
  }
  return out;
}

nlohmann::json edit_versions_json(const EditVersions& edits) {
  nlohmann::json out = nlohmann::json::array();
  for (const EditGroup& group : edits) {
    nlohmann::json entry = version_json(group.version);
    nlohmann::json fields = nlohmann::json::object();
    for (const FieldEdit& edit : group.fields) {
      // Each field maps to the version it replaced, or to null when it had none.
      fields[edit.field] = edit.base ? version_json(*edit.base) : nlohmann::json(nullptr);
    }
    entry["fields"] = std::move(fields);
    out.push_back(std::move(entry));
  }
  return out;
}

// None means the data has no versions key at all, while an empty list means the key was there but
// held nothing usable. Malformed entries are skipped one by one, so one bad group does not discard
// the others.
std::optional<EditVersions> read_edit_versions(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  auto key = data.find(kEditVersionsKey);
  if (key == data.end()) return std::nullopt;
  EditVersions out;
  if (!key->is_array()) return out;
  for (const auto& entry : *key) {
    auto version = version_from_json(entry);
    if (!version || !entry.contains("fields") || !entry["fields"].is_object()) continue;
    EditGroup group{*version, {}};
    for (auto it = entry["fields"].begin(); it != entry["fields"].end(); ++it) {
      if (!is_member_field(it.key())) continue;
      std::optional<RecordVersion> base;
      // Null is the valid way to say "no earlier version". A base that is present but unreadable
      // drops the field, as passing it on without a base would make that same claim.
      if (!it->is_null()) {
        base = version_from_json(*it);
        if (!base) continue;
      }
      group.fields.push_back({it.key(), std::move(base)});
    }
    if (!group.fields.empty()) out.push_back(std::move(group));
  }
  return out;
}

db::DbValue<EditVersions> record_member_edit(db::Connection& conn, std::string_view client_uid,
                                             const std::vector<std::string>& fields, std::int64_t account_id) {
  EditVersions out;
  // Returns before a version is drawn, so an edit that changed nothing does not use one up.
  if (fields.empty()) return out;
  auto version = next_local_version(conn, account_id);
  if (!version) return std::unexpected(version.error());
  // Read before the loop overwrites these rows, because the old versions become the bases. If
  // height is stored at A and weight has no row, an edit at B yields a group B with height on A
  // and weight on null, and both rows then hold B.
  auto stored = load_record_versions(conn, RecordKind::Member, client_uid);
  if (!stored) return std::unexpected(stored.error());
  EditGroup group{*version, {}};
  for (const std::string& field : fields) {
    auto it = stored->find(field);
    group.fields.push_back({field, it == stored->end() ? std::nullopt : std::optional<RecordVersion>(it->second)});
    auto written = store_record_version(conn, RecordKind::Member, client_uid, field, *version);
    // No transaction is opened here: a failure at the third field leaves the first two written
    // unless the caller rolls back.
    if (!written) return std::unexpected(written.error());
  }
  // The record as a whole takes the same version, so it does not lag behind the fields just
  // stamped.
  auto whole = store_record_version(conn, RecordKind::Member, client_uid, kWholeRecord, *version);
  if (!whole) return std::unexpected(whole.error());
  out.push_back(std::move(group));
  return out;
}

db::DbValue<EditVersions> restated_member_versions(db::Connection& conn, std::string_view client_uid) {
  auto stored = load_record_versions(conn, RecordKind::Member, client_uid);
  if (!stored) return std::unexpected(stored.error());
  // Fields that share a version are gathered into one group, and the map puts the groups in
  // ascending version order. With name at A and height and weight at B, where A is lower, the
  // result is A with name, then B with height and weight.
  std::map<RecordVersion, EditGroup> groups;
  for (const auto& [field, version] : *stored) {
    if (field.empty()) continue;
    auto [it, fresh] = groups.try_emplace(version, EditGroup{version, {}});
    // Each field names its own version as its base, as this restates the current state and
    // replaces nothing.
    it->second.fields.push_back({field, version});
  }
  EditVersions out;
  for (auto& [version, group] : groups) out.push_back(std::move(group));
  return out;
}

void attach_restated_versions(db::Connection& conn, nlohmann::json& data) {
  if (!data.is_object()) return;
  auto uid = data.find("client_uid");
  if (uid == data.end() || !uid->is_string() || uid->get_ref<const std::string&>().empty()) return;
  auto edits = restated_member_versions(conn, uid->get_ref<const std::string&>());
  if (!edits) {
    log::warn(kTarget, "[Sync] 读取客户字段版本失败，本次载荷不带版本: {}", edits.error());
    return;
  }
  // An empty list is not attached, so read_edit_versions reports none for such data rather than an
  // empty list.
  if (!edits->empty()) data[std::string(kEditVersionsKey)] = edit_versions_json(*edits);
}

// Failing to get a connection is handled like a failed read: it is logged and `data` stays as it
// was, so the event can still be sent without versions.
void attach_restated_versions(const db::PoolHandle& pool, nlohmann::json& data) {
  auto conn = pool->acquire();
  if (!conn) {
    log::warn(kTarget, "[Sync] 读取客户字段版本失败，本次载荷不带版本: {}", conn.error());
    return;
  }
  attach_restated_versions(**conn, data);
}

}  // namespace corvalen::sync
