/*
 * Answers one page of clients together with their folders and attachments, the folder list and
 * four counts, as a single JSON reply. The page of rows is read first, because its ids drive the
 * folder and attachment lookups; those two then run beside the folder list and the counts, and the
 * results are joined in memory by client id. An optional owner account narrows the clients, folder
 * list and counts alike; without one they cover the whole database. The first failing read fails
 * the whole reply, so a partial dashboard is not returned.
 */
#include "commands/dashboard/dashboard_data.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "commands/account_db.hpp"
#include "commands/catalogue.hpp"
#include "commands/crm/crm_core.hpp"
#include "commands/dashboard/reads.hpp"
#include "db/sql_text.hpp"
#include "models/enums.hpp"
#include "utils/age.hpp"

namespace corvalen {
namespace {

using ojson = nlohmann::ordered_json;

// Used when the caller gives no page size.
constexpr std::int64_t kDefaultPageSize = 100;
// Larger requests are cut to this, which also bounds the IN lists built from a page to 500
// placeholders.
constexpr std::int64_t kMaxPageSize = 500;

AppError db_error(const std::string& m) { return AppError::database(m); }

// A client as the page query yields it. The birth date stays text here and becomes an age when the
// customers are assembled.
struct PageRow {
  std::int64_t id = 0;
  std::string name;
  std::string gender;
  std::optional<std::string> birth_date;
  std::optional<std::string> core_requirements;
};

struct Membership {
  std::string folder_id;
  std::string folder_name;
};

// Steps a prepared statement to its end, handing every row to `on_row`.
template <typename F>
AppResult<void> for_each_row(db::Statement& st, F&& on_row) {
  // Rows seen before a failing step have already reached `on_row`, so callers drop their
  // half-filled container when this returns an error.
  for (;;) {
    auto row = st.step();
    if (!row) return fail(db_error(row.error()));
    if (!*row) return {};
    on_row(st);
  }
}

// A statement over "... IN (?, ?, ...)" of the page's member ids.
AppResult<db::Statement> prepare_for_ids(db::Connection& conn, const std::string& sql_head,
                                         const std::string& sql_tail, const std::vector<std::int64_t>& ids) {
  // The head must end with the opening parenthesis and the tail begin with the closing one. Three
  // ids give "(?,?,?)" between them.
  auto st = conn.prepare(sql_head + db::sql_placeholders(ids.size(), ",") + sql_tail);
  if (!st) return fail(db_error(st.error()));
  // SQLite numbers its parameters from 1, hence i + 1. The ids must be the statement's sole
  // parameters, as neither head nor tail leaves room for another.
  for (std::size_t i = 0; i < ids.size(); ++i) st->bind(static_cast<int>(i + 1), ids[i]);
  return std::move(*st);
}

// The condition that keeps one owner's clients (bound last), for a scoped read.
constexpr std::string_view kOwnerCondition = " AND m.matchmaker_id = ?";

// Newest clients first. The "WHERE 1=1" is there so that the owner's condition, which begins with
// AND, can be appended or left out.
AppResult<std::vector<PageRow>> read_page(const db::PoolHandle& pool, std::int64_t limit, std::int64_t offset,
                                          std::optional<std::int64_t> owner) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<std::vector<PageRow>> {
    // A mate-preference text that is not JSON reads as no core requirement instead of failing
    // the whole hall.
    auto st = conn.prepare(fmt::format(
        "SELECT m.id, m.name, m.gender, m.birth_date, "
        "CASE WHEN json_valid(m.mate_preferences) THEN json_extract(m.mate_preferences, '$.coreRequirements') END "
        "AS core_requirements FROM members m WHERE 1=1{} ORDER BY m.created_at DESC LIMIT ? OFFSET ?",
        owner ? kOwnerCondition : ""));
    if (!st) return fail(db_error(st.error()));
    // The order follows the placeholders in the text: the owner's condition stands before LIMIT
    // and OFFSET, so its value is bound first here.
    if (owner) st->bind_all(*owner, limit, offset);
    else st->bind_all(limit, offset);
    std::vector<PageRow> rows;
    auto r = for_each_row(*st, [&](db::Statement& s) {
      rows.push_back(PageRow{s.get_int(0), s.get_text(1), s.get_text(2), s.get_opt_text(3), s.get_opt_text(4)});
    });
    if (!r) return fail(r.error());
    return rows;
  });
}

using MembershipMap = std::map<std::int64_t, std::vector<Membership>>;
using AssetMap = std::map<std::int64_t, std::vector<DashboardAsset>>;

// Folders per client id, oldest membership first. The inner join leaves out a membership whose
// folder row is gone, and a client without folders has no entry in the map.
AppResult<MembershipMap> read_memberships(const db::PoolHandle& pool, const std::vector<std::int64_t>& ids) {
  // An empty page needs no lookup, so no connection is taken for it.
  if (ids.empty()) return MembershipMap{};
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<MembershipMap> {
    auto st = prepare_for_ids(conn,
                              "SELECT mf.member_id, mf.folder_id, f.name AS folder_name FROM member_folders mf "
                              "JOIN folders f ON f.id = mf.folder_id WHERE mf.member_id IN (",
                              ") ORDER BY mf.created_at", ids);
    if (!st) return fail(st.error());
    MembershipMap out;
    auto r = for_each_row(*st, [&](db::Statement& s) {
      // Appending in row order keeps the query's ordering inside each client's list, although rows
      // of different clients may alternate.
      out[s.get_int(0)].push_back(Membership{s.get_text(1), s.get_text(2)});
    });
    if (!r) return fail(r.error());
    return out;
  });
}

// Attachments per client id, newest first. The entity_type condition is needed because entity_id
// alone does not say which kind of record it refers to.
AppResult<AssetMap> read_assets(const db::PoolHandle& pool, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return AssetMap{};
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<AssetMap> {
    auto st = prepare_for_ids(conn,
                              "SELECT id, entity_id AS member_id, file_path, file_type, file_size, created_at "
                              "FROM attachments WHERE entity_type = 'member' AND entity_id IN (",
                              ") ORDER BY created_at DESC", ids);
    if (!st) return fail(st.error());
    AssetMap out;
    auto r = for_each_row(*st, [&](db::Statement& s) {
      // The type (column 3) is taken before the path (column 2), the reverse of the SELECT, so a
      // change to the column list must be matched here.
      DashboardAsset a{s.get_int(0), s.get_int(1), s.get_text(3), s.get_text(2), s.get_int(4), s.get_text(5)};
      out[a.member_id].push_back(std::move(a));
    });
    if (!r) return fail(r.error());
    return out;
  });
}

AppResult<SmartCounts> read_smart_counts(const db::PoolHandle& pool, std::optional<std::int64_t> owner) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<SmartCounts> {
    // Each statement reads "members m" with its conditions; a scoped read adds the owner's.
    auto count = [&](std::string_view sql, auto... args) -> AppResult<std::int64_t> {
      // The owner's condition goes at the very end of the text and its value after `args`, so each
      // statement passed in must end inside its outer WHERE clause, with no GROUP BY or ORDER BY.
      auto v = owner ? conn.query_int(fmt::format("{}{}", sql, kOwnerCondition), args..., *owner)
                     : conn.query_int(sql, args...);
      if (!v) return fail(db_error(v.error()));
      return v->value_or(0);
    };
    SmartCounts c;
    auto all = count("SELECT COUNT(*) FROM members m WHERE 1=1");
    if (!all) return fail(all.error());
    c.all = *all;
    // A client without a last_active_at is not counted, since comparing NULL yields no match. The
    // limit is seven times 24 hours back from now in UTC, not a calendar day.
    auto followup = count("SELECT COUNT(*) FROM members m WHERE m.last_active_at < datetime('now', '-7 days')");
    if (!followup) return fail(followup.error());
    c.needs_followup = *followup;
    auto week = count("SELECT COUNT(*) FROM members m WHERE m.created_at > datetime('now', '-7 days')");
    if (!week) return fail(week.error());
    c.this_week = *week;
    const std::string_view succeeded = models::work_order_status_label(models::WorkOrderStatus::Succeeded);
    const std::string_view terminated = models::work_order_status_label(models::WorkOrderStatus::Terminated);
    // Clients on either side of a work order that is neither succeeded nor terminated. A client
    // who initiates one open order and is the target of another counts once. Both labels are
    // passed twice, once per half of the UNION; a scoped read binds the owner fifth, after the
    // subquery has closed.
    auto matching = count(
        "SELECT COUNT(DISTINCT m.id) FROM members m WHERE m.client_uid IN ("
        "SELECT initiator_client_uid FROM match_work_orders WHERE status NOT IN (?, ?) UNION "
        "SELECT target_client_uid FROM match_work_orders WHERE status NOT IN (?, ?))",
        succeeded, terminated, succeeded, terminated);
    if (!matching) return fail(matching.error());
    c.matching = *matching;
    return c;
  });
}

ojson asset_json(const DashboardAsset& a) {
  ojson o;
  o["id"] = a.id;
  o["memberId"] = a.member_id;
  o["fileType"] = a.file_type;
  o["filePath"] = a.file_path;
  o["fileSize"] = a.file_size;
  o["createdAt"] = a.created_at;
  return o;
}

ojson customer_json(const DashboardCustomer& c) {
  ojson o;
  o["id"] = c.id;
  o["name"] = c.name;
  o["gender"] = c.gender;
  // A missing age or requirement is sent as an explicit null, so every customer object has the
  // same keys.
  o["age"] = c.age ? ojson(*c.age) : ojson(nullptr);
  o["coreRequirements"] = c.core_requirements ? ojson(*c.core_requirements) : ojson(nullptr);
  o["folderIds"] = c.folder_ids;
  o["folderNames"] = c.folder_names;
  // Set to an array before the loop, so a client without attachments gives [] and not null.
  o["assets"] = ojson::array();
  for (const auto& a : c.assets) o["assets"].push_back(asset_json(a));
  return o;
}

ojson dashboard_json(const DashboardData& d) {
  ojson o;
  o["total"] = d.total;
  o["customers"] = ojson::array();
  for (const auto& c : d.customers) o["customers"].push_back(customer_json(c));
  o["folders"] = ojson::array();
  for (const auto& f : d.folders) o["folders"].push_back(folder_json(f));
  ojson counts;
  counts["all"] = d.smart_counts.all;
  counts["needsFollowup"] = d.smart_counts.needs_followup;
  counts["thisWeek"] = d.smart_counts.this_week;
  counts["matching"] = d.smart_counts.matching;
  o["smartCounts"] = std::move(counts);
  return o;
}

}  // namespace

AppResult<DashboardData> get_dashboard_data(const db::PoolHandle& pool, std::optional<std::int64_t> page,
                                            std::optional<std::int64_t> page_size, std::optional<std::int64_t> owner) {
  // A page size below 1 is served as 1: LIMIT 0 would answer nothing, and a negative one everything.
  std::int64_t limit = page_size ? std::clamp<std::int64_t>(*page_size, 1, kMaxPageSize) : kDefaultPageSize;
  // Pages so far out that the offset would overflow hold no rows; the last representable one is
  // as empty as they are.
  std::int64_t offset = 0;
  // No page, or a page below 2, starts at the first row. Page 3 with 50 per page skips 2 * 50 =
  // 100 rows. The division is the overflow test and cannot divide by zero, as `limit` is at least
  // 1.
  if (page && *page >= 2) {
    std::int64_t skipped = *page - 1;
    offset = skipped > INT64_MAX / limit ? INT64_MAX : skipped * limit;
  }

  auto rows = read_page(pool, limit, offset, owner);
  if (!rows) return fail(rows.error());
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.id);

  // `ids` is shared by reference between the reads and must not change until they have returned.
  auto [membership_map, asset_map, folder_list, smart] =
      dashboard::side_by_side([&] { return read_memberships(pool, ids); }, [&] { return read_assets(pool, ids); },
                              [&] { return list_folders(pool, owner); }, [&] { return read_smart_counts(pool, owner); });
  if (!membership_map) return fail(membership_map.error());
  if (!asset_map) return fail(asset_map.error());
  if (!folder_list) return fail(folder_list.error());
  if (!smart) return fail(smart.error());

  DashboardData data;
  // Taken once, so every age on the page refers to the same day even if midnight passes during the
  // loop.
  const LocalDate today = local_today();
  for (auto& r : *rows) {
    std::optional<std::int64_t> age;
    if (r.birth_date) age = age_in_full_years(*r.birth_date, today);
    // The three empty lists are the folder ids, folder names and attachments, filled below from
    // the maps.
    DashboardCustomer c{r.id, std::move(r.name), std::move(r.gender), age,
                        std::move(r.core_requirements), {}, {}, {}};
    if (auto it = membership_map->find(c.id); it != membership_map->end()) {
      // Ids and names are pushed in pairs, so the same index in both lists means the same folder.
      for (auto& m : it->second) {
        c.folder_ids.push_back(std::move(m.folder_id));
        c.folder_names.push_back(std::move(m.folder_name));
      }
    }
    if (auto it = asset_map->find(c.id); it != asset_map->end()) c.assets = std::move(it->second);
    data.customers.push_back(std::move(c));
  }
  data.folders = std::move(*folder_list);
  data.smart_counts = *smart;
  // The number of clients in scope, not on this page: with 250 clients and a page size of 100, the
  // first page carries 100 customers and a total of 250.
  data.total = data.smart_counts.all;
  return data;
}

void register_dashboard_data_commands(Catalogue& catalogue) {
  catalogue.add("get_dashboard_data", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto page = call.args.optional<std::int64_t>("page");
    auto page_size = call.args.optional<std::int64_t>("pageSize");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    // The counts stand beside the client list, which shows a staff account its own clients only.
    auto scope = staff_scope_account();
    // A failed lookup has to end the call here, because an empty scope means no owner filter and
    // would read the whole database.
    if (!scope) return reject(scope.error());
    auto data = get_dashboard_data(*pool, page, page_size, *scope);
    if (!data) return reject(data.error());
    return dashboard_json(*data);
  });
}

}  // namespace corvalen
