// The client record `Member` (one row of `members`, 34 fields in a fixed order), the member-list
// row `MemberListItem`, `ActiveClientStats`, and their JSON forms. The JSON writer emits every key
// in field order with no white space; the reader is strict (models/record_fields). Also the
// standard select statements of whole clients and of list rows and their row readers (columns read
// by name, so extra columns and their order do not matter), built on the same field tables.
// Plain values; thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/record_fields.hpp"

namespace corvalen::models {

// The four sensitive contact values inside a member's extended profile, always in this order.
inline constexpr std::array<std::string_view, 4> kContactKeys = {"phone", "wechat", "qq", "otherSocialMedia"};
inline constexpr bool is_contact_key(std::string_view key) {
  return std::find(kContactKeys.begin(), kContactKeys.end(), key) != kContactKeys.end();
}
// Shown in place of a contact value that no key of this device opens; sent back unchanged by the
// page, it leaves the stored value as it is.
inline constexpr std::string_view kUnreadableMarker = "«unreadable»";

// Member service statuses, as stored.
inline constexpr std::string_view kMemberStatusPendingReview = "待审核";
inline constexpr std::string_view kMemberStatusInService = "服务中";
inline constexpr std::string_view kMemberStatusExpired = "已过期";
inline constexpr std::string_view kMemberStatusPaused = "暂停";
inline constexpr std::string_view kMemberStatusMatched = "已脱单";
inline constexpr std::string_view kMemberStatusDeleted = "已删除";

struct Member {
  std::int64_t id = 0;
  std::optional<std::int64_t> matchmaker_id;
  std::optional<std::string> client_uid;
  std::string name;
  std::string gender;
  std::optional<std::string> birth_date;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> weight;
  std::optional<std::string> highest_education;
  std::optional<std::int64_t> annual_income;
  std::optional<std::string> marital_status;
  std::optional<bool> has_house;
  std::optional<bool> has_car;
  std::optional<bool> is_state_employee;
  std::optional<std::string> native_place;
  std::optional<std::string> current_residence;
  std::optional<std::string> registration_time;
  std::optional<std::string> membership_expire_time;
  std::optional<std::string> extra_profile;     // JSON object text; contact values in stored form
  std::optional<std::string> mate_preferences;  // JSON object text
  bool cert_real_name = false;
  bool cert_education = false;
  bool cert_marriage = false;
  bool cert_house = false;
  bool cert_car = false;
  bool cert_assets = false;
  bool cert_phone = false;
  bool cert_face = false;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> avatar_url;
  std::int64_t sensitive_revision = 0;
  bool is_masked = false;  // no column: set only by the masking of a viewer's copy

  bool operator==(const Member&) const = default;
};

// One row of the member list: Member without the two JSON texts and the revision, plus the ids of
// the member's folders in the order the memberships were made.
struct MemberListItem {
  std::int64_t id = 0;
  std::optional<std::int64_t> matchmaker_id;
  std::optional<std::string> client_uid;
  std::string name;
  std::string gender;
  std::optional<std::string> birth_date;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> weight;
  std::optional<std::string> highest_education;
  std::optional<std::int64_t> annual_income;
  std::optional<std::string> marital_status;
  std::optional<bool> has_house;
  std::optional<bool> has_car;
  std::optional<bool> is_state_employee;
  std::optional<std::string> native_place;
  std::optional<std::string> current_residence;
  std::optional<std::string> registration_time;
  std::optional<std::string> membership_expire_time;
  bool cert_real_name = false;
  bool cert_education = false;
  bool cert_marriage = false;
  bool cert_house = false;
  bool cert_car = false;
  bool cert_assets = false;
  bool cert_phone = false;
  bool cert_face = false;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> avatar_url;
  bool is_masked = false;
  std::vector<std::string> folder_ids;

  bool operator==(const MemberListItem&) const = default;
};

// The answer of the active-client statistics: clients not deleted, and those active lately.
struct ActiveClientStats {
  std::int64_t total_count = 0;
  std::int64_t active_count = 0;
};

// How the contact values of a member travel in an outgoing event (decided by the
// classification of domain/sensitive, which opens them).
struct SensitivePublishDecision {
  enum class Kind {
    OldFormat,    // as stored; the payload carries no sensitive keys
    Defer,        // keys not ready: send nothing now, mark the member pending
    PlaintextV2,  // the member's extra profile now holds the opened values; some may be left out
  };
  Kind kind = Kind::OldFormat;
  std::vector<std::string> unavailable_keys;  // PlaintextV2: the keys left out, in key order
  std::int64_t sensitive_revision = 0;        // PlaintextV2: the member's revision

  static SensitivePublishDecision old_format() { return {}; }
  static SensitivePublishDecision defer() { return {Kind::Defer, {}, 0}; }
};

// The field tables: JSON keys, columns and defaults of the two records.
const RecordSpec<Member>& member_spec();
const RecordSpec<MemberListItem>& member_list_item_spec();

// Whole clients; callers append their own conditions (for one client " AND id = ?").
inline constexpr std::string_view MEMBER_SELECT_SQL =
    "SELECT id, matchmaker_id, client_uid, name, gender, birth_date, height, weight, highest_education, "
    "annual_income, marital_status, has_house, has_car, is_state_employee, native_place, current_residence, "
    "registration_time, membership_expire_time, sensitive_revision, extra_profile, mate_preferences, "
    "cert_real_name, cert_education, cert_marriage, cert_house, cert_car, cert_assets, cert_phone, cert_face, "
    "status, created_at, updated_at, avatar_url FROM members WHERE 1=1";

// The member list: the columns member_list_item_from_row expects (no JSON texts, no revision).
inline constexpr std::string_view MEMBER_LIST_SQL =
    "SELECT id, matchmaker_id, client_uid, name, gender, birth_date, height, weight, highest_education, "
    "annual_income, marital_status, has_house, has_car, is_state_employee, native_place, current_residence, "
    "registration_time, membership_expire_time, cert_real_name, cert_education, cert_marriage, cert_house, "
    "cert_car, cert_assets, cert_phone, cert_face, status, created_at, updated_at, avatar_url FROM members WHERE 1=1";

// The current row of `st` as a Member (is_masked false; sensitive_revision 0 when not selected).
// Fails with "no column found for name: {}" or "error occurred while decoding column {}: {}".
std::expected<Member, std::string> member_from_row(const db::Statement& st);
// The client whose local id is `id`, read on `conn` (inside the caller's transaction, if any);
// none when there is no such row.
std::expected<std::optional<Member>, std::string> read_member_by_id(db::Connection& conn, std::int64_t id);
// The current row of the list statement, with an empty folder_ids; same failures.
std::expected<MemberListItem, std::string> member_list_item_from_row(const db::Statement& st);

// The record as one compact JSON object text with all 34 keys in field order. Cannot fail.
std::string serialize_member(const Member& member);
// The same as a JSON value (for embedding in larger answers).
OrderedJson member_to_json(const Member& member);

// Reads a record from a parsed value: an object (keys matched exactly, unknown keys skipped,
// "missing field `{}`" for id, name or gender) or the positional array of up to 34 elements.
// Fails with the reader's message (see models/record_fields).
std::expected<Member, std::string> member_from_json(const Json& value);
// A JSON array of records (the `candidates` of an AI scoring call), read one record at a time.
std::expected<std::vector<Member>, std::string> members_from_json(const Json& value);
// The same from JSON text, where a key written twice fails with "duplicate field `{}`".
std::expected<Member, std::string> member_from_json_text(std::string_view text);

// The list row as a JSON object with its 32 keys in field order ("folderIds" an array, [] when
// empty). List items are only written.
OrderedJson member_list_item_to_json(const MemberListItem& item);

// {"totalCount":..,"activeCount":..}.
OrderedJson active_client_stats_to_json(const ActiveClientStats& stats);

}  // namespace corvalen::models
