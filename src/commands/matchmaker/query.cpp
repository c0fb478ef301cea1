/*
 * Answers two read commands on the matchmakers table: one page of rows, and one row by id. Both
 * take a connection from the account pool, run a statement built on the shared select list, and
 * pass each row through one decoder and one JSON writer. The select list's column order, the
 * decoder's indices and the record's field order therefore have to change together. The list
 * filters on status and the lookup by id does not. Failures of the count, the list and the single
 * read carry different message prefixes.
 */
#include "commands/matchmaker/query.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "commands/account_db.hpp"
#include "commands/catalogue.hpp"
#include "models/matchmaker.hpp"

namespace corvalen {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::int64_t kDefaultPageSize = 20;
// Bounds the rows one call gathers while it holds a connection: a requested size of 10000 is
// served as 500.
constexpr std::int64_t kMaxPageSize = 500;

// The select list shared by both reads; the status default is bound as the first value.
constexpr std::string_view kSelect =
    "SELECT id, name, phone, role, "
    "CASE WHEN typeof(allocated_energy) = 'integer' THEN allocated_energy ELSE -1 END AS allocated_energy, "
    "CASE WHEN allocated_energy_configured = 1 THEN 1 ELSE 0 END AS allocated_energy_configured, "
    "created_at, COALESCE(status, ?) AS status, avatar_url FROM matchmakers";

// The record of the current row; a column of another type than its field's fails the read, as a
// query failure does.
db::DbValue<MatchmakerRecord> read_record(const db::Statement& st) {
  // Column numbers are positions in kSelect. SQLite lets a cell hold another type than its column
  // declares, hence a check on every row. Columns 2 and 8 are left out because they may be NULL.
  // The two energy columns and a NULL status pass, since the select list has already replaced
  // unsuitable values.
  static constexpr struct {
    int column;
    int type;
    const char* name;
  } kColumns[] = {{0, SQLITE_INTEGER, "id"},         {1, SQLITE_TEXT, "name"},
                  {3, SQLITE_TEXT, "role"},          {4, SQLITE_INTEGER, "allocated_energy"},
                  {5, SQLITE_INTEGER, "allocated_energy_configured"}, {6, SQLITE_TEXT, "created_at"},
                  {7, SQLITE_TEXT, "status"}};
  for (const auto& c : kColumns) {
    if (st.column_type(c.column) != c.type)
      return std::unexpected(fmt::format("error occurred while decoding column \"{}\": mismatched types", c.name));
  }
  // NULL is accepted here and becomes an empty optional, but a phone stored as a number fails the
  // whole read.
  for (int nullable : {2, 8}) {
    if (!st.is_null(nullable) && st.column_type(nullable) != SQLITE_TEXT)
      return std::unexpected(fmt::format("error occurred while decoding column \"{}\": mismatched types",
                                         nullable == 2 ? "phone" : "avatar_url"));
  }
  // Aggregate initialisation goes by position, so these follow the declaration order of
  // MatchmakerRecord; swapping two fields of the same type there would still compile and mix up
  // their values.
  return MatchmakerRecord{st.get_int(0),  st.get_text(1),     st.get_opt_text(2),
                          st.get_text(3), st.get_int(4),      st.get_int(5),
                          st.get_text(6), st.get_text(7),     st.get_opt_text(8)};
}

}  // namespace

ojson matchmaker_record_json(const MatchmakerRecord& r) {
  ojson o;
  o["id"] = r.id;
  o["name"] = r.name;
  // An absent phone is written as null, so the key is there for every record.
  o["phone"] = r.phone ? ojson(*r.phone) : ojson(nullptr);
  o["role"] = r.role;
  o["allocatedEnergy"] = r.allocated_energy;
  o["allocatedEnergyConfigured"] = r.allocated_energy_configured;
  o["createdAt"] = r.created_at;
  o["status"] = r.status;
  o["avatarUrl"] = r.avatar_url ? ojson(*r.avatar_url) : ojson(nullptr);
  return o;
}

AppResult<MatchmakerPage> list_matchmakers(const db::PoolHandle& pool, std::optional<std::int64_t> page,
                                           std::optional<std::int64_t> page_size) {
  MatchmakerPage out;
  out.page = std::max<std::int64_t>(page.value_or(1), 1);
  out.page_size = page_size ? std::clamp<std::int64_t>(*page_size, 1, kMaxPageSize) : kDefaultPageSize;
  // Pages so far out that the offset or the end would leave the 64-bit range hold no rows.
  bool beyond_range = out.page - 1 > INT64_MAX / out.page_size;
  // Page 3 at 20 rows a page starts at offset 40. The 0 for a page beyond the range is only a
  // filler that keeps the product from overflowing; the lambda returns before using it.
  std::int64_t offset = beyond_range ? 0 : (out.page - 1) * out.page_size;

  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<MatchmakerPage> {
    auto total = conn.query_int("SELECT COUNT(*) FROM matchmakers WHERE status != ?", models::kStatusLeft);
    if (!total) return fail(AppError::database(fmt::format("查询红娘数量失败: {}", total.error())));
    out.total = total->value_or(0);
    // A page beyond the range still reports the real total, with no rows and has_more left false.
    if (out.total == 0 || beyond_range) return out;

    auto st = conn.prepare(fmt::format("{} WHERE status != ? ORDER BY id ASC LIMIT {} OFFSET {}", kSelect,
                                       out.page_size, offset));
    if (!st) return fail(AppError::database(fmt::format("查询红娘列表失败: {}", st.error())));
    // Values bind in text order: the first fills the COALESCE in the select list, the second the
    // WHERE condition.
    st->bind_all(models::kStatusActive, models::kStatusLeft);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(AppError::database(fmt::format("查询红娘列表失败: {}", row.error())));
      if (!*row) break;
      auto record = read_record(*st);
      if (!record) return fail(AppError::database(fmt::format("查询红娘列表失败: {}", record.error())));
      out.data.push_back(std::move(*record));
    }
    // page x pageSize < total, written so that it cannot overflow.
    out.has_more = out.page <= (out.total - 1) / out.page_size;
    return out;
  });
}

AppResult<MatchmakerRecord> get_matchmaker_by_id(const db::PoolHandle& pool, std::int64_t id) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<MatchmakerRecord> {
    auto failed = [](const std::string& cause) {
      return fail(AppError::database(fmt::format("查询红娘失败: {}", cause)));
    };
    auto st = conn.prepare(fmt::format("{} WHERE id = ?", kSelect));
    if (!st) return failed(st.error());
    st->bind_all(models::kStatusActive, id);
    auto row = st->step();
    if (!row) return failed(row.error());
    // A missing row is an error here, whereas in the list the same step result just ends the page.
    if (!*row) return failed("no rows returned by a query that expected to return at least one row");
    auto record = read_record(*st);
    if (!record) return failed(record.error());
    return std::move(*record);
  });
}

void register_matchmaker_query_commands(Catalogue& catalogue) {
  catalogue.add("list_matchmakers", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto page = call.args.optional<std::int64_t>("page");
    auto page_size = call.args.optional<std::int64_t>("pageSize");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto result = list_matchmakers(*pool, page, page_size);
    if (!result) return reject(result.error());
    ojson o;
    o["data"] = ojson::array();
    for (const auto& r : result->data) o["data"].push_back(matchmaker_record_json(r));
    o["total"] = result->total;
    // The values after normalising are sent back, not the requested ones: a caller asking for page
    // 0 reads 1.
    o["page"] = result->page;
    o["pageSize"] = result->page_size;
    o["hasMore"] = result->has_more;
    return o;
  });
  catalogue.add("get_matchmaker_by_id", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto id = call.args.required<std::int64_t>("id");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto record = get_matchmaker_by_id(*pool, id);
    if (!record) return reject(record.error());
    return matchmaker_record_json(*record);
  });
}

}  // namespace corvalen
