/*
 * Turns a member filter from JSON into bound SQL conditions and runs the client list search with
 * them. get_members narrows the filter to the staff scope, computes contact hashes for the
 * keyword, then uses build_member_filter_sql twice, for the total and for the page of rows, so
 * both rest on the same conditions. A last query adds the folder ids to the rows found. The three
 * queries run on one acquired connection, and the first failing step ends the search with its
 * error. Placeholders and bound values must be added in the same order throughout.
 */
#include "commands/crm/crm_search.hpp"

#include <array>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/crm/crm_core.hpp"
#include "domain/identity.hpp"
#include "domain/sensitive.hpp"
#include "domain/audit.hpp"
#include "models/enums.hpp"
#include "utils/text.hpp"

namespace corvalen {

namespace {

using models::field;

// The order of the entries is also the position of each criterion in the array form, so inserting
// one in the middle shifts the meaning of those after it. A new criterion needs a struct member,
// an entry here, the new array size and a condition in build_member_filter_sql.
const std::array<models::Field<MemberFilter>, 22> kFilterFields = {
    field<&MemberFilter::keyword>("keyword", ""),
    field<&MemberFilter::gender>("gender", ""),
    field<&MemberFilter::age_min>("ageMin", ""),
    field<&MemberFilter::age_max>("ageMax", ""),
    field<&MemberFilter::height_min>("heightMin", ""),
    field<&MemberFilter::height_max>("heightMax", ""),
    field<&MemberFilter::education>("education", ""),
    field<&MemberFilter::current_residence>("currentResidence", ""),
    field<&MemberFilter::status>("status", ""),
    field<&MemberFilter::marital_status>("maritalStatus", ""),
    field<&MemberFilter::income_min>("incomeMin", ""),
    field<&MemberFilter::income_max>("incomeMax", ""),
    field<&MemberFilter::has_house>("hasHouse", ""),
    field<&MemberFilter::has_car>("hasCar", ""),
    field<&MemberFilter::folder_id>("folderId", ""),
    field<&MemberFilter::matchmaker_id>("matchmakerId", ""),
    field<&MemberFilter::last_active_before>("lastActiveBefore", ""),
    field<&MemberFilter::last_active_after>("lastActiveAfter", ""),
    field<&MemberFilter::created_after>("createdAfter", ""),
    field<&MemberFilter::has_active_work_order>("hasActiveWorkOrder", ""),
    field<&MemberFilter::has_work_order>("hasWorkOrder", ""),
    field<&MemberFilter::has_matched_work_order>("hasMatchedWorkOrder", ""),
};

// The page may also send the filter as the array of its 22 criteria in field order.
const models::RecordSpec<MemberFilter> kFilterSpec{"MemberFilter", kFilterFields, true};

// The age in full years today, as everywhere else (db/sql_functions); a member without one meets
// no age bound.
constexpr std::string_view kAgeYears = " AND age_in_full_years(birth_date)";

// Texts count only when non-empty (not trimmed).
const std::string* present(const std::optional<std::string>& v) { return v && !v->empty() ? &*v : nullptr; }

// The condition text has to end with its operator, since push_bind adds the value straight after
// it; besides equality it also serves the < and > comparisons of the time stamps.
void text_equals(db::SqlBuilder& b, std::string_view condition, const std::optional<std::string>& v) {
  if (const auto* t = present(v)) b.push(condition).push_bind(*t);
}

// Only an absent value is skipped; 0 is a real bound. An income_min of 0 therefore still adds a
// condition, and members whose income is NULL fail it, because a comparison with NULL is not true
// in SQL.
void int_compare(db::SqlBuilder& b, std::string_view condition, const std::optional<std::int64_t>& v) {
  if (v) b.push(condition).push_bind(*v);
}

}  // namespace

const models::RecordSpec<MemberFilter>& member_filter_spec() { return kFilterSpec; }

std::expected<MemberFilter, std::string> member_filter_from_json(const nlohmann::json& value) {
  return models::read_record(kFilterSpec, value);
}

std::string like_pattern(std::string_view text) {
  if (text.empty()) return "%";
  std::string out = "%";
  out.reserve(text.size() + 4);
  // Works on bytes, which is enough because no byte of a multi-byte UTF-8 character equals one of
  // these three ASCII characters. The text 5%_a becomes %5\%\_a%, and the backslash itself is
  // doubled because it is the escape character of the LIKE clauses.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "\\%";
    else if (c == '_') out += "\\_";
    else out += c;
  }
  out += '%';
  return out;
}

std::vector<std::string> sql_placeholders(std::span<const std::int64_t> ids) {
  // Only the number of ids matters here; their values are bound separately by the caller.
  return std::vector<std::string>(ids.size(), "?");
}

// Each block adds its text and its values together, so the values line up with the question marks
// from left to right. A condition with literal "?" must have its binds done before the next block
// starts.
void build_member_filter_sql(db::SqlBuilder& b, const MemberFilter& f, const KeywordContactHashes& contact_hashes) {
  // Work order status is compared by its label text, so these two strings must equal what the
  // status column holds.
  const std::string kSucceeded(models::work_order_status_label(models::WorkOrderStatus::Succeeded));
  const std::string kTerminated(models::work_order_status_label(models::WorkOrderStatus::Terminated));
  if (const auto* k = present(f.keyword)) {
    // A mate-preferences text that is not valid JSON must not fail the whole search: it simply
    // has no description to match, and valid rows match exactly as before.
    b.push(
        " AND (name LIKE ? ESCAPE '\\' OR native_place LIKE ? ESCAPE '\\' OR current_residence LIKE ? ESCAPE '\\'"
        " OR highest_education LIKE ? ESCAPE '\\' OR COALESCE(CASE WHEN json_valid(mate_preferences)"
        " THEN json_extract(mate_preferences, '$.description') END, '') LIKE ? ESCAPE '\\'");
    const std::string pattern = like_pattern(*k);
    // One bind for each of the five LIKE conditions above; adding a column there means raising
    // this count.
    for (int i = 0; i < 5; ++i) b.bind(pattern);
    // These alternatives are added inside the parenthesis opened above, so a matching hash
    // replaces only the keyword text match. The conditions that follow, the matchmaker's among
    // them, still apply to the member found.
    for (const auto& [column, hashes] : {std::pair{" OR phone_hash IN (", &contact_hashes.phone},
                                         std::pair{" OR wechat_hash IN (", &contact_hashes.wechat}}) {
      // Skips a column without hashes, which would otherwise leave an empty IN list. Two phone
      // hashes give " OR phone_hash IN (?, ?)".
      if (hashes->empty()) continue;
      b.push(column);
      for (std::size_t i = 0; i < hashes->size(); ++i) b.push(i ? ", " : "").push_bind((*hashes)[i]);
      b.push(")");
    }
    b.push(")");
  }
  text_equals(b, " AND gender = ", f.gender);
  if (f.age_min) b.push(kAgeYears).push(" >= ").push_bind(*f.age_min);
  if (f.age_max) b.push(kAgeYears).push(" <= ").push_bind(*f.age_max);
  int_compare(b, " AND height >= ", f.height_min);
  int_compare(b, " AND height <= ", f.height_max);
  text_equals(b, " AND highest_education = ", f.education);
  if (const auto* r = present(f.current_residence)) {
    const std::string pattern = like_pattern(*r);
    b.push(" AND current_residence LIKE ? ESCAPE '\\'").bind(pattern);
  }
  text_equals(b, " AND status = ", f.status);
  text_equals(b, " AND marital_status = ", f.marital_status);
  int_compare(b, " AND annual_income >= ", f.income_min);
  int_compare(b, " AND annual_income <= ", f.income_max);
  // Here false is a criterion of its own and finds members without a house, whereas the work order
  // flags further down treat false like absent.
  if (f.has_house) b.push(" AND has_house = ").push_bind(*f.has_house);
  if (f.has_car) b.push(" AND has_car = ").push_bind(*f.has_car);
  // Matches links to this very folder; members linked only to its child folders are not included.
  if (const auto* id = present(f.folder_id)) {
    b.push(" AND id IN (SELECT member_id FROM member_folders WHERE folder_id = ").push_bind(*id).push(")");
  }
  // get_members relies on this condition to keep staff to their own clients, so it must stay
  // joined by AND outside the keyword's parenthesis.
  int_compare(b, " AND matchmaker_id = ", f.matchmaker_id);
  // The stamps are compared as given, so the bound has to be written in the stored format to sort
  // correctly by time. A member whose last_active_at is NULL meets neither bound.
  text_equals(b, " AND last_active_at < ", f.last_active_before);
  text_equals(b, " AND last_active_at > ", f.last_active_after);
  text_equals(b, " AND created_at > ", f.created_after);
  // Active means neither succeeded nor terminated, and the UNION covers clients on either side of
  // an order. Someone with one finished and one open order is still found through the open one.
  if (f.has_active_work_order.value_or(false)) {
    b.push(
        " AND client_uid IN (SELECT initiator_client_uid FROM match_work_orders WHERE status NOT IN (?, ?)"
        " UNION SELECT target_client_uid FROM match_work_orders WHERE status NOT IN (?, ?))");
    // The status pair occurs in both halves of the UNION, so it is bound twice, four values in
    // total.
    for (int i = 0; i < 2; ++i) b.bind(kSucceeded).bind(kTerminated);
  }
  if (f.has_work_order.value_or(false)) {
    b.push(
        " AND (client_uid IN (SELECT initiator_client_uid FROM match_work_orders)"
        " OR client_uid IN (SELECT target_client_uid FROM match_work_orders))");
  }
  if (f.has_matched_work_order.value_or(false)) {
    b.push(
        " AND (client_uid IN (SELECT initiator_client_uid FROM match_work_orders WHERE status = ?)"
        " OR client_uid IN (SELECT target_client_uid FROM match_work_orders WHERE status = ?))");
    // One value for each of the two subqueries.
    b.bind(kSucceeded).bind(kSucceeded);
  }
}

nlohmann::ordered_json MemberSearchResult::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Set before the loop so that a page without rows still yields an empty array rather than null.
  out["data"] = nlohmann::ordered_json::array();
  for (const auto& item : data) out["data"].push_back(models::member_list_item_to_json(item));
  out["total"] = total;
  return out;
}

namespace {

// The phone and WeChat values are sealed, so a keyword that could be one whole value is looked
// for by its blind-index hashes instead: as a phone number however it is written (full-width digits,
// separators, +86, 0086, a trunk 0 make no difference; a text that is no number is not looked for),
// and, when it is one token as an id is, as a WeChat id; under every owner whose clients this
// device holds (the stored hashes are keyed by their owner's id), the earlier forms too while the
// phone hashes are being made again. A hash that cannot be computed (the pepper not ready) only
// leaves the contacts out of the search.
KeywordContactHashes keyword_contact_hashes(db::Connection& conn, const MemberFilter& f) {
  constexpr std::size_t kLongestContact = 64;
  if (!f.keyword) return {};
  // Hashing uses the trimmed keyword, while the LIKE conditions use it as typed, spaces included.
  const std::string_view k = text::trim(*f.keyword);
  // The limit is in bytes, not characters. A keyword equal to the unreadable marker is left out
  // because it stands for no contact value.
  if (k.empty() || k.size() > kLongestContact || k == models::kUnreadableMarker) return {};
  // The unsigned char parameter matters: std::isspace is undefined for negative values, which the
  // bytes of Chinese text can have as plain char. A keyword with a space inside is still tried as
  // a phone number, just not as a WeChat id.
  const bool one_token = std::none_of(k.begin(), k.end(), [](unsigned char c) { return std::isspace(c); });
  auto me = current_matcher_db_id();
  // The lookup starts from the caller's own account id, then falls back to the matchmaker in the
  // filter, and to 0 when neither is known.
  auto scope = contact_lookup_scope(conn, me ? *me : f.matchmaker_id.value_or(0));
  if (!scope) return {};
  auto lookup = contact_lookup_hashes(*scope, std::string(k), one_token ? std::optional<std::string>(std::string(k)) : std::nullopt);
  if (!lookup) return {};
  return std::move(*lookup);
}

}  // namespace

// The filter is taken by value because the staff scope is written into it.
AppResult<MemberSearchResult> get_members(const SharedPool& shared, MemberFilter filter, std::optional<std::int64_t> page,
                                          std::optional<std::int64_t> page_size) {
  constexpr std::int64_t kDefaultPageSize = 20;
  constexpr std::int64_t kMaxPageSize = 500;
  constexpr std::int64_t kMaxPage = 100000;
  constexpr std::int64_t kUnpagedRows = 10000;
  constexpr std::int64_t kUnpagedPageSize = 100;

  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  // A scope that cannot be determined ends the search here instead of letting it run unrestricted.
  // For staff, the next step overwrites whatever matchmaker id the filter carried.
  auto scope = staff_scope_account();
  if (!scope) return fail(scope.error());
  if (*scope) filter.matchmaker_id = **scope;

  // Only the upper limit is applied at this point: an absent size gives 20 and 900 gives 500. The
  // lower limit follows in the next line, where 0 or -5 becomes 1; SQLite would read a negative
  // LIMIT as no limit.
  const std::int64_t requested = page_size ? std::min(*page_size, kMaxPageSize) : kDefaultPageSize;
  const std::int64_t limit = std::max<std::int64_t>(requested, 1);
  // Page 3 with 20 rows gives offset 40, and page 0 is treated as page 1. Capping the page keeps
  // the product small: at most 99999 * 500.
  const std::int64_t offset = page ? (std::clamp<std::int64_t>(*page, 1, kMaxPage) - 1) * limit : 0;

  auto conn = (*pool)->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  // Computed once, after the scope is set, and shared by both statements below.
  const auto contact_hashes = keyword_contact_hashes(**conn, filter);
  MemberSearchResult result;
  {
    db::SqlBuilder sql("SELECT COUNT(*) as count FROM members WHERE 1=1");
    build_member_filter_sql(sql, filter, contact_hashes);
    auto st = sql.prepare(**conn);
    if (!st) return fail(AppError::database(st.error()));
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    result.total = *row ? st->get_int(0) : 0;
  }
  // With 12000 matches, a size of 200 is refused while 100 or the default 20 goes through; exactly
  // 10000 matches pass with any size. The count has to run first for this.
  if (result.total > kUnpagedRows && requested > kUnpagedPageSize) {
    return fail(AppError::unknown(
        fmt::format("数据量过大（{}条），请使用分页查询（每页最多{}条）", result.total, kUnpagedPageSize)));
  }

  // Started after the count, so the timing covers the row and folder queries; finish() is reached
  // only when both succeed.
  SlowOpTimer timer("get_members", "corvalen::commands::crm::crm_search");
  {
    db::SqlBuilder sql{std::string(models::MEMBER_LIST_SQL)};
    build_member_filter_sql(sql, filter, contact_hashes);
    // Added after the filter conditions, so limit and offset are the last two bound values.
    sql.push(" ORDER BY created_at DESC LIMIT ").push_bind(limit).push(" OFFSET ").push_bind(offset);
    auto st = sql.prepare(**conn);
    if (!st) return fail(AppError::database(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return fail(AppError::database(row.error()));
      if (!*row) break;
      auto item = models::member_list_item_from_row(*st);
      // A row that cannot be converted fails the whole request, so the list does not silently come
      // out shorter than its total suggests.
      if (!item) return fail(AppError::database(item.error()));
      result.data.push_back(std::move(*item));
    }
  }
  // One query fetches the links for the whole page instead of one per member. An empty page skips
  // it, as there would be no ids for the IN list.
  if (!result.data.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(result.data.size());
    for (const auto& item : result.data) ids.push_back(item.id);
    std::string in_list;
    // Joins the marks with commas, so three ids give "?,?,?", filled in the same order by the bind
    // loop below.
    for (const auto& p : sql_placeholders(ids)) {
      if (!in_list.empty()) in_list += ',';
      in_list += p;
    }
    auto st = (*conn)->prepare(fmt::format(
        "SELECT member_id, folder_id FROM member_folders WHERE member_id IN ({}) ORDER BY created_at", in_list));
    if (!st) return fail(AppError::database(st.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) st->bind(static_cast<int>(i + 1), ids[i]);
    std::unordered_map<std::int64_t, std::vector<std::string>> folders;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(AppError::database(row.error()));
      if (!*row) break;
      // Rows arrive sorted by link time, so appending leaves each member's folder ids oldest
      // first.
      folders[st->get_int(0)].push_back(st->get_text(1));
    }
    for (auto& item : result.data) {
      // Members without links have no entry in the map and keep their folder_ids as they were; the
      // lists can be moved out because the map is not read again.
      if (auto it = folders.find(item.id); it != folders.end()) item.folder_ids = std::move(it->second);
    }
  }
  timer.finish();
  return result;
}

void register_crm_search_commands(Catalogue& catalogue) {
  catalogue.add("get_members", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    MemberFilter filter;
    if (auto given = call.args.optional<nlohmann::json>("filter")) {
      auto read = member_filter_from_json(*given);
      // The line after this dereferences read, so it depends on fail() not returning.
      if (!read) call.args.fail("filter", read.error());
      filter = std::move(*read);
    }
    auto page = call.args.optional<std::int64_t>("page");
    auto page_size = call.args.optional<std::int64_t>("pageSize");
    (void)call.args.required<std::int64_t>("matchmakerId");
    // The required matchmakerId argument is read but not passed on; the rows are limited by the
    // filter's own matchmakerId and by the staff scope.
    auto result = get_members(call.shared_pool(), std::move(filter), page, page_size);
    if (!result) return reject(result.error());
    return result->to_json();
  });
}

}  // namespace corvalen
