// Member rows and the shapes built from them: the standard member select statement, the list
// statement, `member_from_row` / `member_list_item_from_row` (columns read by name, so extra
// columns and their order do not matter), and the flat detail object of one client with its
// extended profile and mate preferences merged in. Used by the member commands, matching, AI
// scoring and the outbound sync. Pure apart from reading the given statement; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "models/member.hpp"

namespace corvalen {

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
std::expected<models::Member, std::string> member_from_row(const db::Statement& st);
// The current row of the list statement, with an empty folder_ids; same failures.
std::expected<models::MemberListItem, std::string> member_list_item_from_row(const db::Statement& st);

// Moves each entry of the `source` object whose key `target` lacks into `target`; drops the rest.
// When either value is not an object the target stays as it is.
void merge_missing_keys(nlohmann::json& target, nlohmann::json source);

// The detail object of a client: its member keys, then the keys of `extra_profile` and of
// `mate_preferences` that are not there yet (non-objects add nothing), then "matchmakerId" and
// "_source": "detail". Keys in ascending byte order. Cannot fail.
nlohmann::json member_detail_json(const models::Member& member, nlohmann::json extra_profile,
                                  nlohmann::json mate_preferences);

}  // namespace corvalen
