/*
 * Ties the fields of Member and MemberListItem to their JSON keys and columns in two tables, and
 * converts records by handing those tables to the generic functions of the record layer. A spec
 * wraps each table, so the writer and the row reader of a record work from one description; Member
 * has JSON readers as well, the list item has none. The one query made here, in read_member_by_id,
 * runs the standard select and passes its row to member_from_row. Failures come back as texts in
 * std::expected.
 */
#include "models/member.hpp"

namespace corvalen::models {

namespace {

// Lets a key be absent although the field's type has no empty state. Among such fields of Member
// only id, name and gender go without it, which is why those three are the ones reported as
// missing.
constexpr FieldOptions kDefaulted{.defaulted = true};

// The order here is the order of the JSON keys and of the positional array form, so an entry put
// in the middle shifts the meaning of arrays already written. It need not follow the select:
// sensitive_revision is the 19th column there and the 33rd entry here. A new entry also needs the
// array size raised, or the table does not compile.
const std::array<Field<Member>, 34> kMemberFields = {
    field<&Member::id>("id", "id"),
    field<&Member::matchmaker_id>("matchmakerId", "matchmaker_id"),
    field<&Member::client_uid>("clientUid", "client_uid"),
    field<&Member::name>("name", "name"),
    field<&Member::gender>("gender", "gender"),
    field<&Member::birth_date>("birthDate", "birth_date"),
    field<&Member::height>("height", "height"),
    field<&Member::weight>("weight", "weight"),
    field<&Member::highest_education>("highestEducation", "highest_education"),
    field<&Member::annual_income>("annualIncome", "annual_income"),
    field<&Member::marital_status>("maritalStatus", "marital_status"),
    field<&Member::has_house>("hasHouse", "has_house"),
    field<&Member::has_car>("hasCar", "has_car"),
    field<&Member::is_state_employee>("isStateEmployee", "is_state_employee"),
    field<&Member::native_place>("nativePlace", "native_place"),
    field<&Member::current_residence>("currentResidence", "current_residence"),
    field<&Member::registration_time>("registrationTime", "registration_time"),
    field<&Member::membership_expire_time>("membershipExpireTime", "membership_expire_time"),
    field<&Member::extra_profile>("extraProfile", "extra_profile"),
    field<&Member::mate_preferences>("matePreferences", "mate_preferences"),
    field<&Member::cert_real_name>("certRealName", "cert_real_name", kDefaulted),
    field<&Member::cert_education>("certEducation", "cert_education", kDefaulted),
    field<&Member::cert_marriage>("certMarriage", "cert_marriage", kDefaulted),
    field<&Member::cert_house>("certHouse", "cert_house", kDefaulted),
    field<&Member::cert_car>("certCar", "cert_car", kDefaulted),
    field<&Member::cert_assets>("certAssets", "cert_assets", kDefaulted),
    field<&Member::cert_phone>("certPhone", "cert_phone", kDefaulted),
    field<&Member::cert_face>("certFace", "cert_face", kDefaulted),
    field<&Member::status>("status", "status", kDefaulted),
    field<&Member::created_at>("createdAt", "created_at", kDefaulted),
    field<&Member::updated_at>("updatedAt", "updated_at", kDefaulted),
    field<&Member::avatar_url>("avatarUrl", "avatar_url"),
    // Statements written before the revision existed still map (with 0).
    field<&Member::sensitive_revision>("sensitiveRevision", "sensitive_revision",
                                       {.defaulted = true, .column_may_be_missing = true}),
    // No statement selects it; a viewer's masked copy sets it.
    field<&Member::is_masked>("isMasked", "is_masked", {.defaulted = true, .column_may_be_missing = true}),
};

// Shares nothing with the table above, so a field that both records carry has to be changed in
// both. A new column entry without column_may_be_missing must also be added to MEMBER_LIST_SQL,
// since the row reader looks columns up by name.
const std::array<Field<MemberListItem>, 32> kListItemFields = {
    field<&MemberListItem::id>("id", "id"),
    field<&MemberListItem::matchmaker_id>("matchmakerId", "matchmaker_id"),
    field<&MemberListItem::client_uid>("clientUid", "client_uid"),
    field<&MemberListItem::name>("name", "name"),
    field<&MemberListItem::gender>("gender", "gender"),
    field<&MemberListItem::birth_date>("birthDate", "birth_date"),
    field<&MemberListItem::height>("height", "height"),
    field<&MemberListItem::weight>("weight", "weight"),
    field<&MemberListItem::highest_education>("highestEducation", "highest_education"),
    field<&MemberListItem::annual_income>("annualIncome", "annual_income"),
    field<&MemberListItem::marital_status>("maritalStatus", "marital_status"),
    field<&MemberListItem::has_house>("hasHouse", "has_house"),
    field<&MemberListItem::has_car>("hasCar", "has_car"),
    field<&MemberListItem::is_state_employee>("isStateEmployee", "is_state_employee"),
    field<&MemberListItem::native_place>("nativePlace", "native_place"),
    field<&MemberListItem::current_residence>("currentResidence", "current_residence"),
    field<&MemberListItem::registration_time>("registrationTime", "registration_time"),
    field<&MemberListItem::membership_expire_time>("membershipExpireTime", "membership_expire_time"),
    field<&MemberListItem::cert_real_name>("certRealName", "cert_real_name", kDefaulted),
    field<&MemberListItem::cert_education>("certEducation", "cert_education", kDefaulted),
    field<&MemberListItem::cert_marriage>("certMarriage", "cert_marriage", kDefaulted),
    field<&MemberListItem::cert_house>("certHouse", "cert_house", kDefaulted),
    field<&MemberListItem::cert_car>("certCar", "cert_car", kDefaulted),
    field<&MemberListItem::cert_assets>("certAssets", "cert_assets", kDefaulted),
    field<&MemberListItem::cert_phone>("certPhone", "cert_phone", kDefaulted),
    field<&MemberListItem::cert_face>("certFace", "cert_face", kDefaulted),
    field<&MemberListItem::status>("status", "status", kDefaulted),
    field<&MemberListItem::created_at>("createdAt", "created_at", kDefaulted),
    field<&MemberListItem::updated_at>("updatedAt", "updated_at", kDefaulted),
    field<&MemberListItem::avatar_url>("avatarUrl", "avatar_url"),
    field<&MemberListItem::is_masked>("isMasked", "is_masked", {.defaulted = true, .column_may_be_missing = true}),
    // Filled by the caller from member_folders after the row is read.
    field<&MemberListItem::folder_ids>("folderIds", "", kDefaulted),
};

// Objects at namespace scope are initialised from top to bottom within a file, so the specs have
// to stay below the tables they are built from.
const RecordSpec<Member> kMemberSpec{"Member", kMemberFields, true};
const RecordSpec<MemberListItem> kListItemSpec{"MemberListItem", kListItemFields, false};

}  // namespace

const RecordSpec<Member>& member_spec() { return kMemberSpec; }

const RecordSpec<MemberListItem>& member_list_item_spec() { return kListItemSpec; }

OrderedJson member_to_json(const Member& member) { return write_record(kMemberSpec, member); }

// Goes through dump_compact because it replaces invalid UTF-8; nlohmann's default dump would throw
// on a damaged name.
std::string serialize_member(const Member& member) { return json_reader::dump_compact(member_to_json(member)); }

std::expected<Member, std::string> member_from_json(const Json& value) { return read_record(kMemberSpec, value); }

std::expected<std::vector<Member>, std::string> members_from_json(const Json& value) {
  return read_record_list(kMemberSpec, value);
}

// Starts from the text because a repeated key can only be noticed there: a parsed Json object has
// already reduced it to one.
std::expected<Member, std::string> member_from_json_text(std::string_view text) {
  return read_record_text(kMemberSpec, text);
}

OrderedJson member_list_item_to_json(const MemberListItem& item) { return write_record(kListItemSpec, item); }

OrderedJson active_client_stats_to_json(const ActiveClientStats& stats) {
  // The ordered type keeps insertion order, so totalCount is written first; a plain Json object
  // sorts its keys and would put activeCount first.
  OrderedJson out = OrderedJson::object();
  out["totalCount"] = stats.total_count;
  out["activeCount"] = stats.active_count;
  return out;
}

// Reads the row the statement stands on and does not step it, so the caller must have had a
// successful step() before.
std::expected<Member, std::string> member_from_row(const db::Statement& st) {
  return read_row(member_spec(), st);
}

std::expected<std::optional<Member>, std::string> read_member_by_id(db::Connection& conn, std::int64_t id) {
  // The condition can simply be appended because the select ends in "WHERE 1=1". No status is
  // filtered, so a client marked "已删除" is returned like the others.
  auto st = conn.prepare(fmt::format("{} AND id = ?", MEMBER_SELECT_SQL));
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  auto row = st->step();
  // Two different tests: the first asks whether the step failed, the second whether it produced a
  // row. Only the second gives an empty optional.
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Member>();
  auto member = member_from_row(*st);
  // A row that exists but does not decode is an error, so callers never mistake it for an absent
  // client.
  if (!member) return std::unexpected(member.error());
  return std::optional<Member>(std::move(*member));
}

std::expected<MemberListItem, std::string> member_list_item_from_row(const db::Statement& st) {
  return read_row(member_list_item_spec(), st);
}

}  // namespace corvalen::models
