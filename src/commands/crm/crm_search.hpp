// The search conditions of the member list: `MemberFilter` (22 optional criteria read strictly
// from the page's JSON object), `build_member_filter_sql` that appends their conditions to a
// statement ending in "WHERE 1=1", and the two helpers other searches share: `like_pattern` (a
// text matched as a plain substring by "LIKE ? ESCAPE '\'") and `sql_placeholders` (the "?" list
// of an IN clause). Every value is bound, never written into the SQL text.
// Also the client list command get_members: one page of the members meeting a filter, newest
// first, with the total and each row's folder ids; staff always see only their own clients.
// Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/catalogue.hpp"
#include "db/sql_builder.hpp"
#include "domain/pool.hpp"
#include "domain/sensitive.hpp"
#include "error.hpp"
#include "models/member.hpp"
#include "models/record_fields.hpp"

namespace corvalen {

struct MemberFilter {
  std::optional<std::string> keyword;
  std::optional<std::string> gender;
  std::optional<std::int64_t> age_min;
  std::optional<std::int64_t> age_max;
  std::optional<std::int64_t> height_min;
  std::optional<std::int64_t> height_max;
  std::optional<std::string> education;
  std::optional<std::string> current_residence;
  std::optional<std::string> status;
  std::optional<std::string> marital_status;
  std::optional<std::int64_t> income_min;
  std::optional<std::int64_t> income_max;
  std::optional<bool> has_house;
  std::optional<bool> has_car;
  std::optional<std::string> folder_id;
  std::optional<std::int64_t> matchmaker_id;
  std::optional<std::string> last_active_before;
  std::optional<std::string> last_active_after;
  std::optional<std::string> created_after;
  std::optional<bool> has_active_work_order;
  std::optional<bool> has_work_order;
  std::optional<bool> has_matched_work_order;

  bool operator==(const MemberFilter&) const = default;
};

// The filter's field table (camelCase keys "keyword" ... "hasMatchedWorkOrder").
const models::RecordSpec<MemberFilter>& member_filter_spec();

// Reads a filter object: keys matched exactly, unknown keys ignored, null is an absent criterion,
// integers must fit i64, texts must be strings and flags booleans. An array is read by position
// and must hold exactly the 22 criteria in field order (null for an unset one): a shorter one fails
// with "invalid length {n}, expected struct MemberFilter with 22 elements", a longer one with
// "invalid length {n}, expected fewer elements in array". Anything else fails with
// "invalid type: {}, expected struct MemberFilter". (An absent or null `filter` argument is read by
// the command as an empty filter.)
std::expected<MemberFilter, std::string> member_filter_from_json(const nlohmann::json& value);

// The keyword's blind-index hashes (get_members computes them with contact_lookup_hashes): a
// member whose phone_hash or wechat_hash is one of them also meets the keyword.
using KeywordContactHashes = ContactLookup;

// Appends " AND ..." for each present criterion in the filter's field order. Empty texts count as
// absent; the three work-order flags add their condition only when true. A member whose
// phone_hash is one of `contact_hashes.phone`, or whose wechat_hash is one of
// `contact_hashes.wechat`, also meets the keyword. Cannot fail.
void build_member_filter_sql(db::SqlBuilder& builder, const MemberFilter& filter,
                             const KeywordContactHashes& contact_hashes = {});

// "%" for an empty text; otherwise the text with "\" doubled and "%" and "_" escaped by "\",
// wrapped as "%{}%".
std::string like_pattern(std::string_view text);

// One "?" per id, in order; the caller joins them into the parentheses of an IN clause.
std::vector<std::string> sql_placeholders(std::span<const std::int64_t> ids);

// One page of the client list and the number of all members meeting the filter.
struct MemberSearchResult {
  std::vector<models::MemberListItem> data;
  std::int64_t total = 0;

  nlohmann::ordered_json to_json() const;  // {"data","total"}
};

// The page `page` (1-based; first page when absent) of `page_size` (20 when absent, at most 500, at
// least 1) rows meeting `filter`, newest first. A staff caller's filter is limited to its own
// clients. A keyword that is a whole phone number or WeChat id also finds the client holding it.
// More than 10000 matches with a requested size above 100 is refused.
AppResult<MemberSearchResult> get_members(const SharedPool& shared, MemberFilter filter, std::optional<std::int64_t> page,
                                          std::optional<std::int64_t> page_size);

// get_members.
void register_crm_search_commands(Catalogue& catalogue);

}  // namespace corvalen
