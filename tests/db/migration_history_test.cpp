// Databases that stopped after any migration reach the same final schema with their rows, and
// every migration that moves or derives data does what its history says on rows of the old shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/embedded_migrations.hpp"
#include "db/migrations.hpp"
#include "db_pool/db_pool.hpp"
#include "support/schema_listing.hpp"
#include "support/test_support.hpp"

namespace corvalen::db {
namespace {

using test::migrations_before;
using test::open_pool;
using test::query_rows;
using test::schema_listing;
using test::TempDir;

// Runs one SQL text on a connection taken from the pool. A failed acquire comes back through the
// same result as a failed statement, so callers check one value. The seeds below pass whole
// scripts, so a single call has to cope with several statements.
DbResult exec(const PoolHandle& pool, std::string_view sql) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->exec(sql);
}

// A GLOB pattern of a lower-case UUID version 4 text.
std::string uuid_v4_glob() {
  // Repeats the class n times; hex(3) gives "[0-9a-f][0-9a-f][0-9a-f]", which fills the groups
  // whose first digit is fixed.
  auto hex = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "[0-9a-f]";
    return s;
  };
  return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-[89ab]" + hex(3) + "-" + hex(12);
}

// ---------------------------------------------------------------------------------------------
// Generic rows for whatever shape a database has: two rows per table, every column filled, keys
// pointing at row k of the parent, values chosen so that no later migration rewrites them.

struct Column {
  std::string name;
  std::string type;
};

// One table as the database has it at the moment of reading. Nothing here is hard-coded per
// migration, so a new table or column is seeded without touching the test unless a constraint or a
// later migration needs a special value.
struct Shape {
  std::string table;
  std::vector<Column> columns;
  // Keyed by child column, so a column holds at most one reference here.
  std::map<std::string, std::pair<std::string, std::string>> references;  // column -> (table, column)
  // The column with position 1 in the primary key. seed_every_table finds its rows again through
  // it, so a table that outlives the migrations needs a primary key, and this column must still
  // exist at the end.
  std::string first_key;
};

std::vector<Shape> shapes(const PoolHandle& pool) {
  // The underscore is a LIKE wildcard, so it is escaped to match only SQLite's own tables, such as
  // sqlite_sequence. The migration bookkeeping table is left out because made-up rows there would
  // look like applied versions.
  auto names = query_rows(pool,
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                    "AND name <> '_schema_migrations' ORDER BY name");
  auto conn = pool->acquire();
  std::vector<Shape> out;
  std::istringstream in(names);
  std::string name;
  while (std::getline(in, name)) {
    Shape s{name, {}, {}, {}};
    auto st = (*conn)->prepare(fmt::format("PRAGMA table_info(\"{}\")", name));
    while (*st->step()) {
      s.columns.push_back({st->get_text(1), st->get_text(2)});
      // Column 5 of table_info is the 1-based position within the primary key and 0 for other
      // columns, so for a compound key only the leading column is kept.
      if (st->get_int(5) == 1) s.first_key = st->get_text(1);
    }
    // In foreign_key_list, column 3 is the child column, 2 the parent table and 4 the parent
    // column.
    auto fk = (*conn)->prepare(fmt::format("PRAGMA foreign_key_list(\"{}\")", name));
    while (*fk->step()) s.references[fk->get_text(3)] = {fk->get_text(2), fk->get_text(4)};
    out.push_back(std::move(s));
  }
  // Parents before children (self references are left NULL).
  std::vector<Shape> ordered;
  std::set<std::string> placed;
  // Repeats passes until all tables are placed. By name, match_progress_records sorts before
  // match_work_orders, which sorts before members; since each refers to the next, members is
  // placed first, match_work_orders a pass later and match_progress_records a pass after that. The
  // loop ends only if references between different tables form no cycle.
  while (ordered.size() < out.size()) {
    for (auto& s : out) {
      if (placed.count(s.table)) continue;
      bool ready = std::all_of(s.references.begin(), s.references.end(), [&](const auto& r) {
        // A reference to the table itself counts as met, since otherwise the table would wait for
        // itself forever.
        return r.second.first == s.table || placed.count(r.second.first);
      });
      if (ready) {
        // Copies instead of moving, because later passes still read the table name from the source
        // list to skip what is already placed.
        ordered.push_back(s);
        placed.insert(s.table);
      }
    }
  }
  return ordered;
}

// Returns a pointer into the given vector, valid only while that vector is alive and unchanged, or
// null when the table is not in it.
const Shape* find_shape(const std::vector<Shape>& all, const std::string& table) {
  for (const auto& s : all) {
    if (s.table == table) return &s;
  }
  return nullptr;
}

// Returns the value of a column in row k as SQL literal text, quotes included, ready to paste into
// a statement. Fixed values win over references, and references over the declared type. The result
// depends only on the arguments, so a child key, the parent's own key and the later IN list come
// out identical.
std::string generic_value(const std::vector<Shape>& all, const Shape& s, const Column& c, int k) {
  // Columns for which a made-up text would not do. For example, 'role-1' would be refused by the
  // role triggers of the final schema and turned into 红娘 by the migration that precedes them, so
  // the comparison of rows would fail. Add an entry when a new CHECK, trigger or data migration
  // touches a column.
  static const std::map<std::string, std::string> fixed = {
      {"matchmakers.role", "'管理员'"},
      {"match_applications.req_type", "'collaboration'"},
      {"match_applications.status", "'approved'"},
      {"members.extra_profile", "'{\"phone\":\"enc-#k\"}'"},
      {"members.mate_preferences", "'{}'"},
      {"members.folder_id", "'id-#k'"},  // names folder k, so the link migration has work to do
      {"sync_deferred_events.payload", "'{\"data\":{}}'"},
      {"sync_record_versions.record_kind", "'member'"},
  };
  if (auto it = fixed.find(s.table + "." + c.name); it != fixed.end()) {
    std::string v = it->second;
    // Puts the row number in place of the marker: for k = 2, 'id-#k' becomes 'id-2', the same text
    // that the generic rule gives for the id of folder 2. Only the first marker is replaced.
    if (auto at = v.find("#k"); at != std::string::npos) v.replace(at, 2, std::to_string(k));
    return v;
  }
  if (auto ref = s.references.find(c.name); ref != s.references.end()) {
    if (ref->second.first == s.table) return "NULL";
    // The lookup finds the parent, because shapes places a table only after the tables it refers
    // to.
    const Shape* parent = find_shape(all, ref->second.first);
    for (const auto& pc : parent->columns) {
      // Asks for the parent column's value by the same rules, so the child gets exactly what was
      // inserted into the parent's row k. If that column is itself a reference, the recursion
      // follows it up to the table where the value originates.
      if (pc.name == ref->second.second) return generic_value(all, *parent, pc, k);
    }
  }
  // Numbers differ per row so that unique columns accept both rows; a BOOLEAN therefore holds 2 in
  // the second row, which SQLite stores as it is.
  if (c.type == "INTEGER" || c.type == "BIGINT" || c.type == "BOOLEAN") return std::to_string(k);
  if (c.type == "REAL") return fmt::format("{}.5", k);
  // Any other type gets a quoted text naming its column, such as 'name-2', so values copied into
  // the wrong column by a rebuild show up in the comparison.
  return fmt::format("'{}-{}'", c.name, k);
}

// What seed_every_table hands to the test: a query that works on both the old and the final shape,
// and its answer before the later migrations ran.
struct Seeded {
  std::string table;
  std::string query;  // the seeded rows, in columns that the final schema still has
  std::string rows;
};

// Gives the column names a table has after all migrations, or an empty set when the final schema
// no longer has the table.
std::set<std::string> final_columns(const std::string& table) {
  // Migrates one fresh database on the first call and keeps the answer, because the seeding asks
  // for it once per table and per stopping point.
  static const std::map<std::string, std::set<std::string>> columns = [] {
    TempDir dir;
    auto pool = open_pool(dir);
    // Throws because the ASSERT macros of GoogleTest work only in functions that return void; the
    // exception then fails the running test.
    if (!run_migrations(pool)) throw std::runtime_error("fresh migration failed");
    std::map<std::string, std::set<std::string>> out;
    for (const auto& s : shapes(pool)) {
      for (const auto& c : s.columns) out[s.table].insert(c.name);
    }
    return out;
  }();
  auto it = columns.find(table);
  return it == columns.end() ? std::set<std::string>{} : it->second;
}

// Inserts two rows into each table of the current shape, parents first, and records how to read
// them back. It must run before the remaining migrations, since the recorded rows are the
// reference for what those may not change.
std::vector<Seeded> seed_every_table(const PoolHandle& pool) {
  auto all = shapes(pool);
  std::vector<Seeded> seeded;
  for (const auto& s : all) {
    std::string cols;
    for (const auto& c : s.columns) cols += (cols.empty() ? "" : ", ") + c.name;
    std::vector<std::string> keys;
    for (int k = 1; k <= 2; ++k) {
      std::string values;
      // Walks the columns in the same order as the column list above, so names and values line up.
      for (const auto& c : s.columns) values += (values.empty() ? "" : ", ") + generic_value(all, s, c, k);
      auto r = exec(pool, fmt::format("INSERT INTO {} ({}) VALUES ({})", s.table, cols, values));
      if (!r) throw std::runtime_error(fmt::format("seeding {}: {}", s.table, r.error()));
      for (const auto& c : s.columns) {
        // Keeps the key literals of the seeded rows. Migrations may put rows of their own into a
        // table, and the WHERE clause built from these keys leaves them out of the comparison.
        if (c.name == s.first_key) keys.push_back(generic_value(all, s, c, k));
      }
    }
    auto kept = final_columns(s.table);
    // The rows are already inserted at this point, so a migration that drops the table still has
    // to cope with a filled one; there is just nothing left to compare afterwards.
    if (kept.empty()) continue;  // the table is dropped later
    std::string select;
    for (const auto& c : s.columns) {
      // Selects only columns that survive. A column dropped or renamed later would make the query
      // fail on the final schema.
      if (kept.count(c.name)) select += (select.empty() ? "" : ", ") + c.name;
    }
    // Orders by all selected columns, because a rebuilt table may return its rows in another
    // order.
    std::string query = fmt::format("SELECT {} FROM {} WHERE {} IN ({}) ORDER BY {}", select, s.table, s.first_key,
                                    fmt::join(keys, ", "), select);
    // Runs the query on the old shape now; the test runs the same text again after the upgrade.
    seeded.push_back({s.table, query, query_rows(pool, query)});
  }
  return seeded;
}

TEST(MigrationHistory, DatabaseStoppedAfterAnyMigrationReachesTheFinalSchemaWithItsRows) {
  const auto& list = embedded_migrations();
  // The expected schema is a stored listing and not a freshly migrated database, so a migration
  // that changes the final schema fails here until the fixture is updated too.
  const std::string expected = test::expected_schema_fixture();
  // The upper bound is included. With n = 0 no migration has run and there are no application
  // tables to seed; with n = list.size() the second run has nothing new to apply and must leave
  // the rows alone.
  for (std::size_t n = 0; n <= list.size(); ++n) {
    SCOPED_TRACE(fmt::format("stopped after {} migrations", n));
    TempDir dir;
    // Declared outside the inner scope because it must outlive the first pool.
    std::vector<Seeded> seeded;
    {
      // Uses the same directory as the second pool below and is closed before that one opens, so
      // the upgrade sees only what reached the disk.
      auto pool = open_pool(dir);
      // Applies just the first n migrations, which is the state an installation with an older
      // build would be in.
      auto older = run_migrations(pool, std::span<const EmbeddedMigration>(list).first(n));
      ASSERT_TRUE(older.has_value()) << older.error();
      seeded = seed_every_table(pool);
      pool->close();
    }
    // A later opening with this build, as at the next login.
    auto pool = open_pool(dir);
    auto r = run_migrations(pool);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(test::listing_diff(expected, schema_listing(pool)), "");
    // One successful entry per embedded migration: the n from the first run plus the rest, none
    // missing and none recorded twice.
    EXPECT_EQ(query_rows(pool, "SELECT COUNT(*) FROM _schema_migrations WHERE success"), fmt::format("{}\n", list.size()));
    for (const auto& s : seeded) EXPECT_EQ(query_rows(pool, s.query), s.rows) << s.table;
    EXPECT_EQ(query_rows(pool, "PRAGMA foreign_key_check"), "");
    EXPECT_EQ(query_rows(pool, "PRAGMA integrity_check"), "ok\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Migrations that move or derive data, each on rows written just before it ran.

struct Check {
  std::string query;
  // Written in the form query_rows returns: columns joined by a bar, NULL spelled out, a line
  // break after each row and an empty text for no rows.
  std::string expected;
};

// One data migration with rows to run it on. The seed may use only tables and columns that exist
// just before the given version, and must satisfy the constraints of that time.
struct HistoryCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::int64_t before;  // the rows are written in the shape the database had before this version
  std::string seed;
  // Evaluated after all remaining migrations and not just the one under test, so expected values
  // include later effects. The work order rebuild case, for instance, reads seq, which its seed
  // does not set and a later migration fills with 1 for each order's only record.
  std::vector<Check> checks;
};

// Returns the cases that the parameterised test runs. Each seed mixes rows the migration must
// change with rows it must leave alone. Among the deep analysis orders, 1 scores 82.7 and gets an
// entry saying 82, cut and not rounded; 2 already has its entry; 3 has two AI records but gets one
// entry; 4 has only a manual record and gets none.
const std::vector<HistoryCase>& history_cases() {
  // Further values worth tracing: records of one order dated the 2nd, 1st and 1st get seq 3, 1 and
  // 2, by time and then by id. Character 20 of a UUID is its variant digit, and 300 random ones
  // practically surely show all four variants. Termination reasons are matched by their beginning
  // after blanks are trimmed, including the no-break and ideographic space, while the stored text
  // and a code already set stay as they were.
  static const std::vector<HistoryCase> cases = {
      {"OlderClientLogsMoveIntoAnEmptyTimeline", 20260422000000,
       R"(INSERT INTO matchmakers (id, name) VALUES (1, '张红娘');
          INSERT INTO members (id, matchmaker_id, name) VALUES (1, 1, '甲'), (2, 1, '乙');
          INSERT INTO interaction_logs (id, member_id, matchmaker_id, action_type, content, created_at) VALUES
            (1, 1, 1, 'AI批量初筛', '初筛 3 人', '2026-04-01 10:00:00'),
            (2, 2, NULL, 'AI深度精筛', NULL, '2026-04-02 11:00:00');
          INSERT INTO status_change_logs (id, client_id, before_status, after_status, change_time, notes) VALUES
            (1, 1, '待审核', '服务中', '2026-04-03 09:00:00', NULL),
            (2, 1, '服务中', '暂停', '2026-04-04 09:00:00', '客户出差'),
            (3, 2, '待审核', '服务中', '2026-04-05 09:00:00', '');
          INSERT INTO service_records (id, client_id, record_type, package_name, amount, record_date, notes) VALUES
            (1, 1, '购买服务', '黄金套餐', 9800.0, '2026-04-06', NULL),
            (2, 2, '续费', '白银套餐', NULL, '2026-04-07', '老客户'),
            (3, 2, '退费', '白银套餐', 1200.5, '2026-04-08', '部分退款');)",
       {{"SELECT id, entity_type, entity_id, action_type, content, actor_id, created_at, metadata FROM activity_logs "
         "ORDER BY id",
         "1|member|1|AI批量初筛|初筛 3 人|1|2026-04-01 10:00:00|{}\n"
         "2|member|2|AI深度精筛|NULL|NULL|2026-04-02 11:00:00|{}\n"
         "3|member|1|状态变更|待审核 → 服务中|NULL|2026-04-03 09:00:00|{}\n"
         "4|member|1|状态变更|服务中 → 暂停 (客户出差)|NULL|2026-04-04 09:00:00|{}\n"
         "5|member|2|状态变更|待审核 → 服务中|NULL|2026-04-05 09:00:00|{}\n"
         "6|member|1|购买服务|黄金套餐 ¥9800.0|NULL|2026-04-06 00:00:00|{}\n"
         "7|member|2|续费|白银套餐 (老客户)|NULL|2026-04-07 00:00:00|{}\n"
         "8|member|2|退费|白银套餐 ¥1200.5 (部分退款)|NULL|2026-04-08 00:00:00|{}\n"},
        // Rows older than the sync columns count as settled, written here.
        {"SELECT COUNT(*) FROM activity_logs WHERE sync_published_at IS NOT created_at OR origin <> 'local' "
         "OR sync_event_uid IS NOT NULL",
         "0\n"}}},
      {"TimelineThatHasRowsGetsNoCopies", 20260422000000,
       R"(INSERT INTO members (id, name) VALUES (1, '甲');
          INSERT INTO activity_logs (id, entity_type, entity_id, action_type) VALUES (1, 'member', 1, '上传资料');
          INSERT INTO interaction_logs (member_id, action_type) VALUES (1, 'AI批量初筛');
          INSERT INTO status_change_logs (client_id, before_status, after_status) VALUES (1, '待审核', '服务中');)",
       {{"SELECT id, action_type FROM activity_logs", "1|上传资料\n"}}},
      {"FolderOfAMemberBecomesALinkRow", 20260513000000,
       R"(INSERT INTO folders (id, name) VALUES ('f1', 'VIP'), ('f2', '新客');
          INSERT INTO members (id, name, folder_id) VALUES
            (1, '甲', 'f1'), (2, '乙', '   '), (3, '丙', ''), (4, '丁', NULL), (5, '戊', 'gone'), (6, '己', 'f2');)",
       {{"SELECT member_id, folder_id FROM member_folders ORDER BY member_id", "1|f1\n6|f2\n"}}},
      {"InvalidRolesBecomeStaffBeforeTheTriggersExist", 20260608000000,
       R"(INSERT INTO matchmakers (id, name, role) VALUES (1, '甲', 'admin'), (2, '乙', '管理员'), (3, '丙', '红娘'),
            (4, '丁', '');)",
       {{"SELECT id, role FROM matchmakers ORDER BY id", "1|红娘\n2|管理员\n3|红娘\n4|红娘\n"}}},
      {"CityFillsAnEmptyResidence", 20260622000000,
       R"(INSERT INTO members (id, name, city, current_residence) VALUES
            (1, '甲', '上海', NULL), (2, '乙', '北京', ''), (3, '丙', '广州', '深圳'), (4, '丁', NULL, NULL);)",
       {{"SELECT id, current_residence FROM members ORDER BY id", "1|上海\n2|北京\n3|深圳\n4|NULL\n"}}},
      {"WorkOrderRebuildsKeepProgressRecordsAndIdSequences", 20260627000001,
       R"(INSERT INTO members (id, name) VALUES (1, '甲'), (2, '乙');
          INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id, ai_match_score, notes) VALUES
            (1, 'b1', 1, 2, 0.0, '无分'), (2, 'b1', 2, 1, 75.5, NULL), (3, 'b2', 1, 2, 60.0, NULL);
          INSERT INTO match_progress_records (id, match_work_order_id, record_time, raw_input_text, score_delta) VALUES
            (1, 1, '2026-06-01 10:00:00', '见面', 3), (2, 2, '2026-06-02 10:00:00', '通话', -2),
            (3, 3, '2026-06-03 10:00:00', '约饭', 1);
          DELETE FROM match_work_orders WHERE id = 3;)",
       {{"SELECT id, ai_match_score, notes FROM match_work_orders ORDER BY id", "1|NULL|无分\n2|75.5|NULL\n"},
        {"SELECT id, match_work_order_id, raw_input_text, score_delta, seq FROM match_progress_records ORDER BY id",
         "1|1|见面|3|1\n2|2|通话|-2|1\n"},
        // Deleted ids are not handed out again after the rebuilds.
        {"SELECT name, seq FROM sqlite_sequence WHERE name IN ('match_work_orders', 'match_progress_records') "
         "ORDER BY name",
         "match_progress_records|3\nmatch_work_orders|3\n"}}},
      {"FirstDeepAnalysisRecordLosesItsScoreDelta", 20260706000000,
       R"(INSERT INTO members (id, name) VALUES (1, '甲'), (2, '乙');
          INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id, ai_match_score) VALUES
            (1, 'b1', 1, 2, 80.0);
          INSERT INTO match_progress_records (id, match_work_order_id, is_ai_generated, raw_input_text, ai_advice,
            score_delta) VALUES
            (1, 1, 1, NULL, NULL, 80), (2, 1, 1, NULL, '多沟通', 5), (3, 1, 0, NULL, NULL, 7),
            (4, 1, 1, '见面顺利', NULL, 4), (5, 1, 1, NULL, NULL, -3);)",
       {{"SELECT id, score_delta FROM match_progress_records ORDER BY id", "1|0\n2|5\n3|7\n4|4\n5|-3\n"}}},
      {"DeepAnalysisWorkOrdersGetTheirMissingTimelineEntry", 20260706000001,
       R"(INSERT INTO members (id, name) VALUES (1, '甲'), (2, '乙');
          INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id, ai_match_score) VALUES
            (1, 'b1', 1, 2, 82.7), (2, 'b1', 1, 2, 90.0), (3, 'b2', 2, 1, 70.0), (4, 'b2', 2, 1, 65.0);
          INSERT INTO match_progress_records (match_work_order_id, is_ai_generated, raw_input_text, ai_advice) VALUES
            (1, 1, NULL, NULL), (2, 1, NULL, NULL), (3, 1, NULL, NULL), (3, 1, NULL, NULL), (4, 0, '电话沟通', NULL);
          INSERT INTO activity_logs (entity_type, entity_id, action_type, content, created_at) VALUES
            ('work_order', 2, 'AI深度精筛', '已有', '2026-07-01 00:00:00');)",
       {{"SELECT entity_type, entity_id, action_type, content, actor_id, metadata, "
         "created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' "
         "FROM activity_logs ORDER BY entity_id, id",
         "work_order|1|AI深度精筛|AI 深度分析完成，匹配度 82 分|NULL|{\"workOrderId\":1}|1\n"
         "work_order|2|AI深度精筛|已有|NULL|{}|1\n"
         "work_order|3|AI深度精筛|AI 深度分析完成，匹配度 70 分|NULL|{\"workOrderId\":3}|1\n"}}},
      {"EveryClientGetsItsOwnRandomUid", 20260914000000,
       R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
          INSERT INTO members (name) SELECT '客户' || i FROM n;)",
       {{"SELECT COUNT(*), COUNT(DISTINCT client_uid), SUM(client_uid GLOB '" + uuid_v4_glob() +
             "'), COUNT(DISTINCT substr(client_uid, 20, 1)) FROM members",
         "300|300|300|4\n"}}},
      {"QueuedEventsFromBeforeTheReasonWereKeyRotations", 20260919000000,
       R"(INSERT INTO sync_deferred_events (event_id, sender_id, receiver_id, event_type, payload) VALUES
            ('e1', 7, 8, 'member_updated', '{}');)",
       {{"SELECT event_id, reason, next_attempt_at, quarantined_at, claimed_at, awaiting_handover_uid, "
         "awaiting_handover_receiver_id, custody_gen FROM sync_deferred_events",
         "e1|key_rotation|NULL|NULL|NULL|NULL|NULL|0\n"}}},
      {"WorkOrdersAndProgressGetSyncKeys", 20260926000000,
       R"(INSERT INTO members (id, name, client_uid) VALUES (1, '甲', 'c-1'), (2, '乙', 'c-2');
          INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id) VALUES
            (1, 'b1', 1, 2), (2, 'b1', 2, 1);
          INSERT INTO match_progress_records (id, match_work_order_id) VALUES (1, 1), (2, 1), (3, 2);)",
       {{"SELECT w.id, w.initiator_client_uid, w.target_client_uid, w.work_order_uid GLOB '" + uuid_v4_glob() +
             "', (SELECT COUNT(*) FROM match_progress_records p WHERE p.work_order_uid = w.work_order_uid) "
             "FROM match_work_orders w ORDER BY w.id",
         "1|c-1|c-2|1|2\n2|c-2|c-1|1|1\n"},
        {"SELECT COUNT(DISTINCT progress_uid), SUM(progress_uid GLOB '" + uuid_v4_glob() +
             "'), COUNT(DISTINCT work_order_uid) FROM match_progress_records",
         "3|3|2\n"}}},
      {"ProgressRecordsAreNumberedWithinTheirWorkOrder", 20260928000000,
       R"(INSERT INTO members (id, name) VALUES (1, '甲'), (2, '乙');
          INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id, work_order_uid) VALUES
            (1, 'b1', 1, 2, 'w-1'), (2, 'b1', 2, 1, 'w-2');
          INSERT INTO match_progress_records (id, match_work_order_id, record_time, work_order_uid) VALUES
            (1, 1, '2026-09-02 10:00:00', 'w-1'), (2, 1, '2026-09-01 10:00:00', 'w-1'),
            (3, 1, '2026-09-01 10:00:00', 'w-1'), (4, 2, '2026-09-05 10:00:00', 'w-2');)",
       {{"SELECT id, seq FROM match_progress_records ORDER BY id", "1|3\n2|1\n3|2\n4|1\n"}}},
      {"RelaxingMemberIdsCopiesEveryColumnByName", 20260929000000,
       R"(INSERT INTO members (id, name) VALUES (1, '甲'), (2, '乙');
          INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id, ai_match_score, status,
            termination_reason, work_order_type, owner_matchmaker_id, co_matchmaker_id, created_at, updated_at, notes,
            work_order_uid, initiator_client_uid, target_client_uid, tombstoned_at, termination_reason_code,
            peer_profile_snapshot) VALUES
            (5, 'b5', 1, 2, 88.5, '已终止', '对方拒绝', 'collaboration', 11, 12, '2026-09-01 08:00:00',
             '2026-09-02 09:00:00', '备注', 'w-5', 'c-1', 'c-2', '2026-09-03 10:00:00', 'peer_declined', '{"age":30}');
          INSERT INTO match_progress_records (id, match_work_order_id, record_time, raw_input_text, extracted_progress,
            ai_advice, ai_script, score_delta, is_ai_generated, created_at, progress_uid, work_order_uid,
            sync_published_at, seq) VALUES
            (9, 5, '2026-09-01 12:00:00', '见面', '进展', '建议', '话术', 2, 1, '2026-09-01 12:01:00', 'p-9', 'w-5',
             '2026-09-01 12:02:00', 1);)",
       {{"SELECT * FROM match_work_orders",
         "5|b5|1|2|88.5|已终止|对方拒绝|collaboration|11|12|2026-09-01 08:00:00|2026-09-02 09:00:00|备注|w-5|c-1|c-2|"
         "2026-09-03 10:00:00|peer_declined|{\"age\":30}|0|0\n"},
        {"SELECT * FROM match_progress_records",
         "9|5|2026-09-01 12:00:00|见面|进展|建议|话术|2|1|2026-09-01 12:01:00|p-9|w-5|2026-09-01 12:02:00|1\n"}}},
      {"QueuedTransferNoticesWaitForTheReceipt", 20260930000000,
       R"(INSERT INTO sync_deferred_events (event_id, sender_id, receiver_id, event_type, payload) VALUES
            ('e1', 7, 8, 'member_transferred', '{"data":{"client_uid":"c-1","new_matchmaker_id":12}}'),
            ('e2', 7, 8, 'member_transferred', '{"data":{"client_uid":"c-2"}}'),
            ('e3', 7, 8, 'member_updated', '{"data":{"client_uid":"c-3","new_matchmaker_id":13}}'),
            ('e4', 7, 8, 'member_transferred', 'not json'),
            ('e5', 7, 8, 'member_transferred', '{"data":{"client_uid":"c-5","new_matchmaker_id":"15"}}');)",
       {{"SELECT event_id, awaiting_handover_uid, awaiting_handover_receiver_id, "
         "typeof(awaiting_handover_receiver_id) FROM sync_deferred_events ORDER BY event_id",
         "e1|c-1|12|integer\ne2|NULL|NULL|null\ne3|NULL|NULL|null\ne4|NULL|NULL|null\ne5|c-5|15|integer\n"}}},
      {"TerminationReasonsGetTheirCodeAfterTrimming", 20260932000000,
       R"(INSERT INTO members (id, name) VALUES (1, '甲'), (2, '乙');
          INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id, termination_reason,
            termination_reason_code) VALUES
            (1, 'b', 1, 2, '对方拒绝，觉得年龄差距大', NULL),
            (2, 'b', 1, 2, '客户取消', NULL),
            (3, 'b', 1, 2, '退费关闭（已退款）', NULL),
            (4, 'b', 1, 2, '其他原因', NULL),
            (5, 'b', 1, 2, '   ', NULL),
            (6, 'b', 1, 2, NULL, NULL),
            (7, 'b', 1, 2, ' 对方拒绝', NULL),
            (8, 'b', 1, 2, '　客户取消了', NULL),
            (9, 'b', 1, 2, char(9, 10) || '退费关闭' || char(13), NULL),
            (10, 'b', 1, 2, char(160) || '对方拒绝', NULL),
            (11, 'b', 1, 2, '对方拒绝', 'client_cancelled'),
            (12, 'b', 1, 2, '其他', '');)",
       {{"SELECT id, quote(termination_reason), termination_reason_code FROM match_work_orders ORDER BY id",
         "1|'对方拒绝，觉得年龄差距大'|peer_declined\n"
         "2|'客户取消'|client_cancelled\n"
         "3|'退费关闭（已退款）'|refund_closed\n"
         "4|'其他原因'|other\n"
         "5|'   '|NULL\n"
         "6|NULL|NULL\n"
         "7|' 对方拒绝'|peer_declined\n"
         "8|'　客户取消了'|client_cancelled\n"
         "9|'\t\n退费关闭\r'|refund_closed\n"
         "10|'\u00a0对方拒绝'|peer_declined\n"
         "11|'对方拒绝'|client_cancelled\n"
         "12|'其他'|other\n"}}},
      {"WorkOrderSyncSettingKeepsAnExistingValue", 20260933000000,
       R"(INSERT INTO settings (key, value) VALUES ('work_order_sync_enabled', '0'), ('proxy_base_url', 'http://x');)",
       {{"SELECT key, value FROM settings ORDER BY key", "proxy_base_url|http://x\nwork_order_sync_enabled|0\n"}}},
      // The answers of stored clients keep their values (an old 0 stays "no") and the columns take
      // NULL from then on; the clients, the rows that hang off them by cascading keys, the work
      // orders and applications naming them, and the id sequence are all left as they were.
      {"YesNoAnswersBecomeNullableWithEveryClientAndItsRecordsKept", 20261217201500,
       R"(INSERT INTO matchmakers (id, name) VALUES (1, '张红娘');
          INSERT INTO folders (id, name) VALUES ('f1', 'VIP');
          INSERT INTO members (id, matchmaker_id, name, has_house, has_car, is_state_employee, cert_house,
            client_uid) VALUES
            (1, 1, '甲', 1, 0, 1, 1, 'c-1'), (2, 1, '乙', 0, 1, 0, 0, 'c-2'), (3, 1, '丙', 0, 0, 0, 0, 'c-3'),
            (9, 1, '丁', 1, 1, 1, 0, 'c-9');
          DELETE FROM members WHERE id = 9;
          INSERT INTO member_folders (member_id, folder_id) VALUES (1, 'f1'), (2, 'f1');
          INSERT INTO service_contracts (member_id) VALUES (1);
          INSERT INTO service_records (client_id, package_name) VALUES (1, '黄金套餐'), (2, '白银套餐');
          INSERT INTO status_change_logs (client_id, after_status) VALUES (1, '服务中');
          INSERT INTO interaction_logs (member_id, action_type) VALUES (2, 'AI批量初筛');
          INSERT INTO ai_match_history (initiator_id) VALUES (1);
          INSERT INTO ai_deep_analysis_results (initiator_id, target_id) VALUES (1, 2);
          INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id) VALUES (1, 'b', 1, 2);
          INSERT INTO match_progress_records (match_work_order_id) VALUES (1);
          INSERT INTO match_applications (req_type, initiator_client_id, target_client_id, from_matchmaker_id,
            to_matchmaker_id) VALUES ('collaboration', 1, 2, 1, 1);)",
       {{"SELECT id, name, has_house, has_car, is_state_employee, cert_house, client_uid FROM members ORDER BY id",
         "1|甲|1|0|1|1|c-1\n2|乙|0|1|0|0|c-2\n3|丙|0|0|0|0|c-3\n"},
        {"SELECT name, \"notnull\", quote(dflt_value) FROM pragma_table_info('members') "
         "WHERE name IN ('has_house', 'has_car', 'is_state_employee') ORDER BY name",
         "has_car|0|NULL\nhas_house|0|NULL\nis_state_employee|0|NULL\n"},
        {"SELECT (SELECT COUNT(*) FROM member_folders) || ',' || (SELECT COUNT(*) FROM service_contracts) || ',' || "
         "(SELECT COUNT(*) FROM service_records) || ',' || (SELECT COUNT(*) FROM status_change_logs) || ',' || "
         "(SELECT COUNT(*) FROM interaction_logs) || ',' || (SELECT COUNT(*) FROM ai_match_history) || ',' || "
         "(SELECT COUNT(*) FROM ai_deep_analysis_results) || ',' || (SELECT COUNT(*) FROM match_work_orders) || ',' || "
         "(SELECT COUNT(*) FROM match_progress_records) || ',' || (SELECT COUNT(*) FROM match_applications)",
         "2,1,2,1,1,1,1,1,1,1\n"},
        // The deleted client's id is not handed out again.
        {"SELECT seq FROM sqlite_sequence WHERE name = 'members'", "9\n"}}},
      {"ColumnsAddedLaterReadTheirDefaultsOnOlderRows", 20260924000000,
       R"(INSERT INTO matchmakers (id, name, allocated_energy) VALUES (1, '甲', -1);
          INSERT INTO members (id, matchmaker_id, name, client_uid) VALUES (1, 1, '甲', 'c-1'), (2, 1, '乙', 'c-2');
          INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id) VALUES (1, 'b', 1, 2);
          INSERT INTO activity_logs (id, entity_type, entity_id, action_type, sync_published_at) VALUES
            (1, 'member', 1, 'AI匹配', NULL);
          INSERT INTO sync_deferred_events (event_id, sender_id, receiver_id, event_type, payload, reason) VALUES
            ('e1', 7, 8, 'member_updated', '{}', 'network');)",
       {{"SELECT allocated_energy, allocated_energy_configured FROM matchmakers", "-1|0\n"},
        {"SELECT id, sensitive_revision, sensitive_sync_pending FROM members ORDER BY id", "1|0|NULL\n2|0|NULL\n"},
        {"SELECT initiator_backfill_seen, target_backfill_seen FROM match_work_orders", "0|0\n"},
        {"SELECT origin, sync_published_at FROM activity_logs", "local|NULL\n"},
        {"SELECT reason, custody_gen FROM sync_deferred_events", "network|0\n"}}},
  };
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HistoryCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

// Holds no shared state; each case builds its own database, so cases can run alone or in any
// order.
class MigrationData : public ::testing::TestWithParam<HistoryCase> {};

// Migrates up to the version under test, writes the seed, applies the rest and compares. Seeding
// has to fall between the two runs: earlier the tables may be missing, later the migration would
// have no old rows to work on.
TEST_P(MigrationData, RowsOfTheOldShapeAreCarriedForward) {
  const HistoryCase& c = GetParam();
  TempDir dir;
  auto pool = open_pool(dir);
  auto older = run_migrations(pool, migrations_before(c.before));
  ASSERT_TRUE(older.has_value()) << older.error();
  auto seeded = exec(pool, c.seed);
  // A seed that does not fit the old shape stops the case here, so it is not mistaken for a fault
  // of the migration.
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  // Goes over the complete embedded list; the versions from the first run are already recorded, so
  // it continues from the version under test.
  auto r = run_migrations(pool);
  ASSERT_TRUE(r.has_value()) << r.error();
  for (const auto& check : c.checks) EXPECT_EQ(query_rows(pool, check.query), check.expected) << check.query;
  EXPECT_EQ(query_rows(pool, "PRAGMA foreign_key_check"), "");
}

// Copies the cases into the test registry at program start, which is why history_cases builds its
// list on first use. The lambda names each test after its case, so a single one can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(EveryDataMigration, MigrationData, ::testing::ValuesIn(history_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The final schema's rules as writers meet them.

TEST(FinalSchema, RefusesWhatItsConstraintsForbid) {
  TempDir dir;
  auto pool = open_pool(dir);
  ASSERT_TRUE(run_migrations(pool).has_value());
  // These rows also show what is allowed. Members 2 and 3 both lack a client_uid, as SQLite treats
  // NULLs in a unique index as distinct; a work order may lack its target; and one client may have
  // deliveries to receivers 8 and 9 at the same time.
  ASSERT_TRUE(exec(pool, R"(
    INSERT INTO matchmakers (id, name, role) VALUES (1, '王管理', '管理员');
    INSERT INTO members (id, matchmaker_id, name, client_uid) VALUES (1, 1, '甲', 'c-1'), (2, 1, '乙', NULL), (3, 1, '丙', NULL);
    INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id) VALUES (1, 'b', 1, NULL);
    INSERT INTO ai_deep_analysis_results (initiator_id, target_id) VALUES (1, 2);
    INSERT INTO client_delivery_states (client_uid, sender_id, receiver_id, state, correlation_id)
      VALUES ('c-1', 1, 8, 'pending', 'k1'), ('c-1', 1, 9, 'pending', 'k2');
  )").has_value());

  // Each statement breaks one rule and is paired with a part of the expected message. The third
  // delivery differs in state and correlation id, so only client and receiver can collide. The two
  // applications each have one bad value, so each tests its own CHECK. Refused statements change
  // nothing, so the later ones meet the same rows.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"INSERT INTO matchmakers (name, role) VALUES ('甲', 'admin')", "matchmakers.role must be 红娘 or 管理员"},
      {"UPDATE matchmakers SET role = 'boss' WHERE id = 1", "matchmakers.role must be 红娘 or 管理员"},
      {"INSERT INTO members (name, client_uid) VALUES ('丁', 'c-1')", "UNIQUE constraint failed: members.client_uid"},
      {"INSERT INTO match_work_orders (batch_id, initiator_member_id) VALUES ('b', 99)", "FOREIGN KEY constraint failed"},
      {"DELETE FROM members WHERE id = 1", "FOREIGN KEY constraint failed"},
      {"INSERT INTO ai_deep_analysis_results (initiator_id, target_id) VALUES (1, 2)",
       "UNIQUE constraint failed: ai_deep_analysis_results.initiator_id, ai_deep_analysis_results.target_id"},
      {"INSERT INTO client_delivery_states (client_uid, sender_id, receiver_id, state, correlation_id) "
       "VALUES ('c-1', 1, 8, 'delivered', 'k3')",
       "UNIQUE constraint failed: client_delivery_states.client_uid, client_delivery_states.receiver_id"},
      {"INSERT INTO match_applications (req_type, initiator_client_id, target_client_id, from_matchmaker_id, "
       "to_matchmaker_id) VALUES ('other', 1, 2, 1, 1)",
       "CHECK constraint failed"},
      {"INSERT INTO match_applications (req_type, initiator_client_id, target_client_id, from_matchmaker_id, "
       "to_matchmaker_id, status) VALUES ('collaboration', 1, 2, 1, 1, 'done')",
       "CHECK constraint failed"},
  };
  for (const auto& [sql, error] : refused) {
    auto r = exec(pool, sql);
    // Must stop the test on failure, since reading the error of a result that holds a value is
    // undefined.
    ASSERT_FALSE(r.has_value()) << sql;
    // Searches for the text and does not compare whole messages, as SQLite adds the failed
    // constraint after "CHECK constraint failed".
    EXPECT_NE(r.error().find(error), std::string::npos) << sql << ": " << r.error();
  }
  // An update that keeps a valid role passes the update trigger; a member may share a hash.
  EXPECT_TRUE(exec(pool, "UPDATE matchmakers SET name = '王总' WHERE id = 1").has_value());
  EXPECT_TRUE(exec(pool, "UPDATE members SET phone_hash = 'h' WHERE id IN (2, 3)").has_value());
}

// Writes rows with as few columns as the schema accepts and reads back what it filled in. Code
// that leaves out a column relies on these values, so a table rebuild that loses a default shows
// up here.
TEST(FinalSchema, RowsWrittenWithTheirRequiredColumnsGetTheDefaults) {
  TempDir dir;
  auto pool = open_pool(dir);
  ASSERT_TRUE(run_migrations(pool).has_value());
  ASSERT_TRUE(exec(pool, R"(
    INSERT INTO matchmakers (id, name) VALUES (1, '张红娘');
    INSERT INTO members (id, name) VALUES (1, '甲');
    INSERT INTO match_work_orders (id, batch_id) VALUES (1, 'b');
    INSERT INTO activity_logs (id, entity_type, entity_id, action_type) VALUES (1, 'member', 1, 'AI匹配');
    INSERT INTO sync_deferred_events (event_id, sender_id, receiver_id, event_type, payload)
      VALUES ('e1', 1, 2, 'member_updated', '{}');
    INSERT INTO notifications (matchmaker_id, content) VALUES (1, '新消息');
  )").has_value());
  EXPECT_EQ(query_rows(pool, "SELECT role, allocated_energy, status, allocated_energy_configured FROM matchmakers"),
            "红娘|0|在职|0\n");
  // The three yes/no answers of a new client are open (NULL) until given; the certificates are 0.
  EXPECT_EQ(query_rows(pool, "SELECT gender, status, extra_profile, mate_preferences, has_house, has_car, "
                       "is_state_employee, cert_real_name + cert_face, sensitive_revision, client_uid FROM members"),
            "male|待审核|{}|{}|NULL|NULL|NULL|0|0|NULL\n");
  EXPECT_EQ(query_rows(pool, "SELECT status, work_order_type, ai_match_score, initiator_backfill_seen, "
                       "target_backfill_seen, initiator_member_id FROM match_work_orders"),
            "待双方确认|non_collaboration|NULL|0|0|NULL\n");
  EXPECT_EQ(query_rows(pool, "SELECT metadata, origin, sync_published_at FROM activity_logs"), "{}|local|NULL\n");
  // A new row without a reason keeps NULL, unlike rows queued before the column existed, which the
  // migration marks as key_rotation.
  EXPECT_EQ(query_rows(pool, "SELECT reason, attempts, custody_gen, claimed_at, awaiting_handover_uid "
                       "FROM sync_deferred_events"),
            "NULL|0|0|NULL|NULL\n");
  EXPECT_EQ(query_rows(pool, "SELECT is_read FROM notifications"), "0\n");
  // The unsettled timeline row is found through the partial index of the drain.
  EXPECT_NE(query_rows(pool, "EXPLAIN QUERY PLAN SELECT id FROM activity_logs WHERE sync_published_at IS NULL")
                .find("idx_activity_logs_sync_pending"),
            std::string::npos);
  // Removing a work order removes its progress; removing a timeline entry keeps its attachments.
  ASSERT_TRUE(exec(pool, R"(
    INSERT INTO match_progress_records (match_work_order_id) VALUES (1), (1);
    INSERT INTO attachments (id, entity_type, entity_id, file_name, file_path, file_type, activity_log_id)
      VALUES (1, 'member', 1, 'a.jpg', 'attachments/a.jpg', 'jpg', 1);
    DELETE FROM match_work_orders WHERE id = 1;
    DELETE FROM activity_logs WHERE id = 1;
  )").has_value());
  EXPECT_EQ(query_rows(pool, "SELECT COUNT(*) FROM match_progress_records"), "0\n");
  // The attachment row survives and only its link to the deleted entry is cleared.
  EXPECT_EQ(query_rows(pool, "SELECT id, activity_log_id FROM attachments"), "1|NULL\n");
}

}  // namespace
}  // namespace corvalen::db
