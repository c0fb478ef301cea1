// The fields of a client that carry a version of their own, and the "edit_versions" key of a
// member payload that names the fields an edit changed with their versions. A field is named as
// in the payload: a column key ("status", "cert_tel" for the phone certificate), "x.<key>" for a
// key of the extended profile (the contact values as "x.tel", "x.im", "x.qq", "x.social") and
// "m.<key>" for a key of the mate preferences (the names, columns and form keys are the table of
// models/member_fields). The names avoid the words that payload screens
// quarantine. The member commands record their edits here (inside their write transaction); the
// member applier reads the key and merges field by field; records sent again carry the versions
// held here. Pure apart from the store reads and writes; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "sync/record_versions.hpp"

namespace corvalen::sync {

inline constexpr std::string_view kEditVersionsKey = "edit_versions";

// A member payload taken apart for field access: the payload object and its two JSON texts
// parsed (an unparsable or non-object text counts as an empty object).
struct MemberFields {
  nlohmann::json payload;
  nlohmann::json extra = nlohmann::json::object();
  nlohmann::json prefs = nlohmann::json::object();
};

MemberFields member_fields_of(const nlohmann::json& payload);
// The payload with the two JSON texts written back (compact, keys in byte order).
nlohmann::json member_fields_payload(MemberFields fields);

// The value of a field; null when absent.
nlohmann::json member_field_value(const MemberFields& fields, std::string_view field);
// Sets a field (a null value removes an extended-profile or preference key, and sets a column
// key to null).
void set_member_field(MemberFields& fields, std::string_view field, const nlohmann::json& value);
// Every field the record has (column fields always; one per key of the two objects), sorted.
std::vector<std::string> member_field_names(const MemberFields& fields);
// The fields whose values differ between two forms of one client (an absent key equals null).
std::vector<std::string> changed_member_fields(const MemberFields& before, const MemberFields& after);
// The contact key ("phone", "wechat", "qq", "otherSocialMedia") a field stands for; none for others.
std::optional<std::string_view> contact_key_of_field(std::string_view field);
// The payload key of a column field ("cert_phone" for "cert_tel"); "" for the fields of the two texts.
std::string member_field_column(std::string_view field);
// Whether the payload carries the contact value `key`: a text in its profile that is not listed
// as unavailable to the sender.
bool offers_contact_value(const nlohmann::json& data, const MemberFields& fields, std::string_view key);

// One field of an edit and the version it replaced on the editing device (none: it had none).
struct FieldEdit {
  std::string field;
  std::optional<RecordVersion> base;
};
// The fields one version changed.
struct EditGroup {
  RecordVersion version;
  std::vector<FieldEdit> fields;
};
using EditVersions = std::vector<EditGroup>;

// [{"lamport", "time", "origin", "fields": {"<field>": <base version or null>, ...}}, ...].
nlohmann::json edit_versions_json(const EditVersions& edits);
// The key of a payload: none when it is absent; entries that are not well formed (a version that
// does not read, a field name that is not one of a client's) are left out.
std::optional<EditVersions> read_edit_versions(const nlohmann::json& data);

// Records a local edit of `fields` of the client `client_uid` by `account_id`: one new version
// (next_local_version) stored for each field and for the record as a whole; returns the edit with
// the versions it replaced. Inside the caller's write transaction; fails with SQLite's text.
db::DbValue<EditVersions> record_member_edit(db::Connection& conn, std::string_view client_uid,
                                             const std::vector<std::string>& fields, std::int64_t account_id);

// The versions this device holds of every field of a client, as an edit that restates them (each
// field's base is its own version, so a receiver takes what is newer and records no conflict):
// what a record sent again (backfill, republish, transfer) carries. Empty when none are held.
db::DbValue<EditVersions> restated_member_versions(db::Connection& conn, std::string_view client_uid);
// Adds restated_member_versions of the payload's client to `data` under kEditVersionsKey; a payload
// without a client uid, a read failure (logged) or no versions leaves it as it is.
void attach_restated_versions(db::Connection& conn, nlohmann::json& data);
// The same on a connection of the pool.
void attach_restated_versions(const db::PoolHandle& pool, nlohmann::json& data);

}  // namespace corvalen::sync
