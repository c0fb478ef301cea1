// The dashboard and audit commands on an account database of 100,000 members and 20,000 work
// orders (with 60,000 interaction records over 30 days, 30,000 activity entries and 50,000 audit
// rows): each command's body with its reply written out as the shell sends it, next to the same
// statements run one after another on a plain connection to the same file in the same run, every
// row stepped and every value read (limit 1.2x; the two are timed in alternation); then what the
// dispatcher's hand-over adds to one call. Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/ai_throttle.hpp"
#include "commands/audit_logs/export.hpp"
#include "commands/audit_logs/query.hpp"
#include "commands/dashboard/charts.hpp"
#include "commands/dashboard/kpi.hpp"
#include "commands/db_lifecycle/db_lifecycle.hpp"
#include "commands/dashboard/matchmaker_stats.hpp"
#include "commands/dashboard/recent_activities.hpp"
#include "commands/dispatcher.hpp"
#include "db/migrations.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "paired_timing.hpp"
#include "sync/polling_state.hpp"
#include "utils/crypto.hpp"

namespace {

using namespace corvalen;
using json = nlohmann::json;
using bench_timing::die;

// Account ids run from 1001, the administrator, to 1011: staff member s gets id kAdmin + s for s
// from 1 to kStaffCount. pick_owner, the rows in populate and the account measured in main all
// rest on this numbering.
constexpr std::int64_t kAdmin = 1001;
constexpr std::int64_t kStaffCount = 10;
constexpr std::int64_t kTotalMembers = 100'000;
constexpr std::int64_t kTotalWorkOrders = 20'000;
constexpr std::int64_t kInteractions = 60'000;
constexpr std::int64_t kActivities = 30'000;
constexpr std::int64_t kAuditRows = 50'000;
// Decides only between the printed words ok and OVER; a ratio above it leaves the exit code at 0.
constexpr double kRatioLimit = 1.2;
// Rounds for each command's paired timing; the dispatcher comparison at the end of main takes
// three times as many, 33, because its calls are short and the difference sought is small.
constexpr int kRounds = 11;

// Ends the run through die, with `what` naming the step that failed. Callers carry straight on
// after it, so they count on die not returning.
void must(const db::DbResult& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error()));
}

// The remainder runs from 0 to 10, so the result is 1001 to 1011 and the administrator owns rows
// like the staff do. Each account gets about one eleventh: some 9,091 of the 100,000 members.
std::int64_t pick_owner(std::mt19937& rng) { return kAdmin + static_cast<std::int64_t>(rng() % (kStaffCount + 1)); }

// Rows written straight into the database in one transaction, dated around the database's clock.
void populate(db::Connection& conn, std::mt19937& rng) {
  // Without an open transaction SQLite would commit each of the roughly 260,000 inserts
  // separately, and filling the file would take far longer.
  auto tx = db::Transaction::begin(conn);
  if (!tx) die(tx.error());
  // OR REPLACE lets this succeed even if a matchmaker with this id is already there; the staff
  // inserts below are plain and would fail on a taken id.
  must(conn.execute("INSERT OR REPLACE INTO matchmakers (id, name, role) VALUES (?, '管理员', '管理员')", kAdmin),
       "admin row");
  // Staff member 3, for example, becomes id 1004 with an allocated_energy of 30 and the
  // administrator as parent; this is the account main measures.
  for (std::int64_t s = 1; s <= kStaffCount; ++s) {
    must(conn.execute("INSERT INTO matchmakers (id, name, role, parent_matchmaker_id, allocated_energy) "
                      "VALUES (?, ?, '红娘', ?, ?)",
                      kAdmin + s, fmt::format("红娘{}", s), kAdmin, s * 10),
         "staff row");
  }
  static const char* kEducations[] = {"本科", "硕士", "大专", "博士", "高中"};
  static const char* kMemberStatuses[] = {"服务中", "待审核", "已暂停"};
  // Kept in memory because work orders name their clients by client_uid and not by row id; the
  // orders below draw from this list so that the joins in the statements find members.
  std::vector<std::string> uids;
  uids.reserve(kTotalMembers);
  {
    // created_at is stored in local time and last_active_at in UTC, matching the two cutoffs in
    // single_matchmaker_statements, which compare them as text. The CASE has no ELSE, so a zero
    // flag leaves last_active_at NULL.
    auto st = conn.prepare(
        "INSERT INTO members (matchmaker_id, name, gender, highest_education, status, client_uid, created_at, "
        "last_active_at) VALUES (?, ?, ?, ?, ?, ?, datetime('now', 'localtime', ?), "
        "CASE WHEN ? THEN datetime('now', ?) END)");
    if (!st) die(st.error());
    for (std::int64_t i = 0; i < kTotalMembers; ++i) {
      uids.push_back(crypto::uuid_v4());
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
      // row resets before it binds.
      st->reset();
      // About one member in ten keeps an empty optional, stored as NULL, which gives the education
      // chart its '未知' group.
      std::optional<std::string> education;
      if (rng() % 10) education = kEducations[rng() % 5];
      // Members were created 0 to 399 days ago. Two in three have a last activity, 0 to 59 days
      // ago; the flag bound just before that offset picks them.
      st->bind_all(pick_owner(rng), fmt::format("客户{}", i), rng() % 2 ? "female" : "male", education,
                   kMemberStatuses[rng() % 3], uids.back(), fmt::format("-{} days", rng() % 400),
                   static_cast<std::int64_t>(rng() % 3 != 0), fmt::format("-{} days", rng() % 60));
      must(st->run(), "member row");
    }
  }
  {
    // An age of 0 to 119 days puts about 20,000 / 120, or 167, orders on today's date, so the
    // counts for today have rows to find.
    auto st = conn.prepare(
        "INSERT INTO match_work_orders (batch_id, status, owner_matchmaker_id, created_at, updated_at, "
        "work_order_uid, initiator_client_uid, target_client_uid) "
        "VALUES (?, ?, ?, datetime('now', 'localtime', ?), datetime('now', 'localtime'), ?, ?, ?)");
    if (!st) die(st.error());
    static const char* kStatuses[] = {"待双方确认", "约见排期中", "撮合跟进中", "成功脱单", "已终止"};
    for (std::int64_t i = 0; i < kTotalWorkOrders; ++i) {
      // Every tenth order, 2,000 in all, targets a uid that belongs to no member. Joins on
      // target_client_uid find nothing for these, while the whole-database count of uids in work
      // orders does include them.
      std::string target = i % 10 == 0 ? crypto::uuid_v4() : uids[rng() % uids.size()];
      st->reset();
      // Initiator and target are drawn independently, so one order can join two clients of the
      // same matchmaker; the UNIONs in the statements keep such an order from counting twice.
      st->bind_all(crypto::uuid_v4(), kStatuses[rng() % 5], pick_owner(rng), fmt::format("-{} days", rng() % 120),
                   crypto::uuid_v4(), uids[rng() % uids.size()], target);
      must(st->run(), "work order row");
    }
  }
  {
    // The member ids drawn below, 1 to kTotalMembers, assume that the inserts above numbered the
    // members from 1 in the new database.
    auto st = conn.prepare(
        "INSERT INTO interaction_logs (member_id, matchmaker_id, action_type, created_at) "
        "VALUES (?, ?, ?, datetime('now', 'localtime', ?))");
    if (!st) die(st.error());
    static const char* kActions[] = {"AI批量初筛", "AI深度精筛", "状态变更", "跟进"};
    for (std::int64_t i = 0; i < kInteractions; ++i) {
      st->reset();
      // One record in five has no matchmaker. It still counts in the whole-database chart but in
      // no single matchmaker's.
      std::optional<std::int64_t> matchmaker;
      if (rng() % 5) matchmaker = pick_owner(rng);
      // Ages reach 719 hours, about twice the chart's window, and two of the four action types
      // start with AI, so the chart's date and LIKE conditions both have rows to reject.
      st->bind_all(static_cast<std::int64_t>(1 + rng() % kTotalMembers), matchmaker, kActions[rng() % 4],
                   fmt::format("-{} hours", rng() % (30 * 24)));
      must(st->run(), "interaction row");
    }
  }
  {
    auto st = conn.prepare(
        "INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, created_at) "
        "VALUES ('member', ?, '跟进', ?, ?, datetime('now', 'localtime', ?))");
    if (!st) die(st.error());
    // Each actor ends up with about 30,000 / 11, or 2,727, entries over 90 days, from which the
    // recent activities statement returns the newest 20.
    for (std::int64_t i = 0; i < kActivities; ++i) {
      st->reset();
      st->bind_all(static_cast<std::int64_t>(1 + rng() % kTotalMembers), fmt::format("跟进记录 {}", i),
                   pick_owner(rng), fmt::format("-{} minutes", rng() % (60 * 24 * 90)));
      must(st->run(), "activity row");
    }
  }
  {
    // These timestamps are UTC text with a T, milliseconds and a Z, unlike the datetime() form of
    // the other tables. Since ORDER BY created_at compares text, all rows of this table need the
    // same form.
    auto st = conn.prepare(
        "INSERT INTO audit_log (id, event_type, user_id, matcher_db_id, target_id, payload, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?))");
    if (!st) die(st.error());
    static const char* kTypes[] = {"member.status_change", "admin.matchmaker.status_change", "ai.invoked",
                                   "member.view"};
    for (std::int64_t i = 0; i < kAuditRows; ++i) {
      st->reset();
      // With 4 types and 11 accounts, one pair matches about 50,000 / 44, or 1,136, rows, so the
      // filtered query in main is expected to fill its limit of 1,000.
      st->bind_all(crypto::uuid_v4(), kTypes[rng() % 4], fmt::format("user-{}", rng() % 11), pick_owner(rng),
                   std::to_string(1 + rng() % kTotalMembers), R"({"status":"服务中"})",
                   fmt::format("-{} minutes", rng() % (60 * 24 * 180)));
      must(st->run(), "audit row");
    }
  }
  // Each prepared statement above lives in its own block and is gone by the time the transaction
  // commits.
  must(tx->commit(), "commit");
}

// One statement of a command with its bound values, run to its end with every value read.
struct Statement {
  std::string sql;
  // Bound by position, the first value to parameter 1. A statement that repeats ?1 needs its value
  // here once, and one without parameters leaves this empty.
  std::vector<std::variant<std::int64_t, std::string>> binds{};
};

// Prepares every statement anew on each call, so SQLite's parsing and planning are part of the
// direct time. The result adds up the text lengths read, with NULL counting as 0; a failure ends
// the run with the statement's text or the error.
std::size_t run_direct(db::Connection& conn, const std::vector<Statement>& statements) {
  std::size_t read = 0;
  for (const auto& s : statements) {
    auto st = conn.prepare(s.sql);
    if (!st) die(fmt::format("{}: {}", st.error(), s.sql));
    int i = 0;
    for (const auto& b : s.binds) std::visit([&](const auto& v) { st->bind(++i, v); }, b);
    for (;;) {
      auto row = st->step();
      // An outer failure is an SQLite error, while a false value inside a good result marks the
      // end of the rows.
      if (!row) die(row.error());
      if (!*row) break;
      for (int c = 0; c < st->column_count(); ++c) read += st->is_null(c) ? 0 : st->get_text(c).size();
    }
  }
  return read;
}

// The charts' statements for `staff` (none: the whole database), as build_performance_charts runs them.
std::vector<Statement> chart_statements(std::optional<std::int64_t> staff) {
  // Spliced into the IN lists as SQL text, since one bound parameter can stand for only one value,
  // not a list.
  const std::string in_progress_statuses = "'待双方确认', '约见排期中', '撮合跟进中'";
  // The recursive query yields 15 days, from 14 days ago up to and including today, whether or not
  // any records fall on them.
  std::vector<Statement> out = {
      {"WITH RECURSIVE d(day) AS (SELECT date('now', 'localtime', '-14 days') UNION ALL SELECT date(day, '+1 day') "
       "FROM d WHERE day < date('now', 'localtime')) SELECT day FROM d ORDER BY day"}};
  // Both branches produce nine statements in the same order. A matchmaker's versions filter by
  // owner or reach orders through members, so they cannot be made from the others by adding a
  // condition at the end.
  if (staff) {
    const std::int64_t id = *staff;
    out.push_back({"SELECT date(created_at) AS day, COUNT(*) AS cnt FROM interaction_logs WHERE date(created_at) >= "
                   "date('now', 'localtime', '-14 days') AND action_type LIKE 'AI%' AND matchmaker_id = ? GROUP BY day",
                   {id}});
    out.push_back({"SELECT COUNT(*) FROM members WHERE matchmaker_id = ?", {id}});
    // UNION drops repeated ids, so a member who is initiator in one order and target in another
    // counts once.
    out.push_back({"SELECT COUNT(DISTINCT mid) FROM (SELECT mem.id AS mid FROM match_work_orders wo JOIN members mem "
                   "ON wo.initiator_client_uid = mem.client_uid WHERE mem.matchmaker_id = ?1 UNION SELECT mem.id AS "
                   "mid FROM match_work_orders wo JOIN members mem ON wo.target_client_uid = mem.client_uid WHERE "
                   "mem.matchmaker_id = ?1)",
                   {id}});
    // The order id is selected next to the status so that UNION merges an order found through both
    // of its clients; with the status alone, all orders sharing a status would collapse into one
    // row.
    out.push_back({"SELECT status, COUNT(*) AS cnt FROM (SELECT wo.id, wo.status FROM members mem JOIN "
                   "match_work_orders wo ON wo.initiator_client_uid = mem.client_uid WHERE mem.matchmaker_id = ?1 "
                   "UNION SELECT wo.id, wo.status FROM members mem JOIN match_work_orders wo ON "
                   "wo.target_client_uid = mem.client_uid WHERE mem.matchmaker_id = ?1) GROUP BY status",
                   {id}});
    // Runs twice, first for the successful status and then for the three in progress, which adds
    // two statements.
    for (const std::string& statuses : {std::string("'成功脱单'"), in_progress_statuses}) {
      out.push_back({"SELECT COUNT(DISTINCT mid) FROM (SELECT mem.id AS mid FROM match_work_orders wo JOIN members "
                     "mem ON wo.initiator_client_uid = mem.client_uid WHERE mem.matchmaker_id = ?1 AND wo.status IN (" +
                         statuses +
                         ") UNION SELECT mem.id AS mid FROM match_work_orders wo JOIN members mem ON "
                         "wo.target_client_uid = mem.client_uid WHERE mem.matchmaker_id = ?1 AND wo.status IN (" +
                         statuses + "))",
                     {id}});
    }
    out.push_back({"SELECT COALESCE(gender, '未知'), COUNT(*) FROM members WHERE matchmaker_id = ? GROUP BY gender", {id}});
    out.push_back({"SELECT COALESCE(highest_education, '未知'), COUNT(*) FROM members WHERE matchmaker_id = ? GROUP BY "
                   "highest_education",
                   {id}});
    return out;
  }
  out.push_back({"SELECT date(created_at) AS day, COUNT(*) AS cnt FROM interaction_logs WHERE date(created_at) >= "
                 "date('now', 'localtime', '-14 days') AND action_type LIKE 'AI%' GROUP BY day"});
  out.push_back({"SELECT COUNT(*) FROM members"});
  // Counts distinct client uids on either side of an order without looking at members, so the
  // targets that match no member are included. COUNT(mid) passes over a NULL uid.
  out.push_back({"SELECT COUNT(mid) FROM (SELECT initiator_client_uid AS mid FROM match_work_orders UNION "
                 "SELECT target_client_uid AS mid FROM match_work_orders ORDER BY mid)"});
  out.push_back({"SELECT status, COUNT(*) AS cnt FROM match_work_orders GROUP BY status"});
  for (const std::string& statuses : {std::string("'成功脱单'"), in_progress_statuses}) {
    // Starts from members, so a uid in an order that belongs to no member adds nothing here,
    // unlike in the count of uids above.
    out.push_back({"SELECT COUNT(*) FROM members WHERE client_uid IN (SELECT wo.initiator_client_uid FROM "
                   "match_work_orders wo WHERE wo.status IN (" +
                   statuses + ") UNION SELECT wo.target_client_uid FROM match_work_orders wo WHERE wo.status IN (" +
                   statuses + "))"});
  }
  out.push_back({"SELECT COALESCE(gender, '未知'), COUNT(*) FROM members GROUP BY gender"});
  out.push_back({"SELECT COALESCE(highest_education, '未知'), COUNT(*) FROM members GROUP BY highest_education"});
  return out;
}

std::vector<Statement> single_matchmaker_statements(std::int64_t id) {
  // In the query for this month, an order is reached through its owner, its initiator's matchmaker
  // or its target's matchmaker. UNION over the ids counts it once even when all three are the same
  // account.
  std::vector<Statement> out = {
      {"SELECT id, name, role, phone, CASE WHEN typeof(allocated_energy) = 'integer' THEN allocated_energy ELSE -1 "
       "END, COALESCE(created_at, '未知'), avatar_url FROM matchmakers WHERE id = ?1",
       {id}},
      {"SELECT COUNT(*) FROM members WHERE matchmaker_id = ?1", {id}},
      {"SELECT COUNT(*) FROM match_work_orders WHERE owner_matchmaker_id = ?1 AND status NOT IN (?2, ?3)",
       {id, "成功脱单", "已终止"}},
      {"SELECT COUNT(*) FROM match_work_orders WHERE owner_matchmaker_id = ?1 AND DATE(created_at) = DATE('now', "
       "'localtime')",
       {id}},
      {"SELECT COUNT(*) FROM (SELECT id FROM match_work_orders WHERE owner_matchmaker_id = ?1 AND strftime('%Y-%m', "
       "created_at) = strftime('%Y-%m', 'now', 'localtime') UNION SELECT wo.id FROM members mem JOIN match_work_orders "
       "wo ON wo.initiator_client_uid = mem.client_uid WHERE mem.matchmaker_id = ?1 AND strftime('%Y-%m', "
       "wo.created_at) = strftime('%Y-%m', 'now', 'localtime') UNION SELECT wo.id FROM members mem JOIN "
       "match_work_orders wo ON wo.target_client_uid = mem.client_uid WHERE mem.matchmaker_id = ?1 AND "
       "strftime('%Y-%m', wo.created_at) = strftime('%Y-%m', 'now', 'localtime'))",
       {id}},
      {"SELECT COUNT(*) FROM members WHERE matchmaker_id = ?1 AND (last_active_at IS NULL OR last_active_at < "
       "datetime('now', '-7 days')) AND created_at < datetime('now', 'localtime', '-7 days')",
       {id}},
  };
  // The dashboard of one matchmaker carries the charts as well, so the nine chart statements join
  // the six above, 15 in all.
  for (auto& s : chart_statements(id)) out.push_back(std::move(s));
  return out;
}

// The last statement takes its text from the command's own matchmaker_stats_sql(). The other three
// are written out here and must be changed along with the command, or the ratio compares different
// work.
std::vector<Statement> dashboard_stats_statements() {
  return {
      {"SELECT COUNT(*) FROM members"},
      {"SELECT COUNT(*) FROM match_work_orders WHERE date(created_at) = date('now', 'localtime')"},
      {"SELECT COUNT(*) FROM members WHERE status = ?", {"服务中"}},
      {std::string(matchmaker_stats_sql()),
       {"成功脱单", "已终止"}},
  };
}

std::vector<Statement> kpi_statements(std::int64_t id) {
  return {{"SELECT COUNT(*) FROM members WHERE matchmaker_id = ?", {id}},
          {"SELECT COUNT(DISTINCT member_id) FROM interaction_logs WHERE matchmaker_id = ? AND created_at >= "
           "datetime('now', '-7 days')",
           {id}},
          {"SELECT COUNT(*) FROM matchmakers WHERE parent_matchmaker_id = ?", {id}}};
}

// WHERE 1=1 lets the cases in main append each filter as another AND, or go directly to ORDER BY
// when there is none.
constexpr const char* kAuditSelect =
    "SELECT id, event_type, user_id, matcher_db_id, target_id, payload, created_at FROM audit_log WHERE 1=1";

struct Case {
  std::string command;
  std::function<std::size_t()> run;  // the command's body, its reply written out as the shell sends it
  // What run_direct executes as the baseline for `run`; the values in each must ask for the same
  // account, filter and limit as the call in `run`.
  std::vector<Statement> statements;
  // Its time on this machine before the dashboards' indexes and one-pass statements, when it is one
  // of the commands that must stay within 2x of get_dashboard_stats.
  std::optional<double> before_ms{};
};

// Callers name T explicitly, because it cannot be deduced from a lambda or function passed as a
// std::function. Writing the reply out happens inside this call, so it counts towards the
// command's time.
template <typename T>
std::size_t reply_size(const AppResult<T>& r, const std::function<ReplyJson(const T&)>& to_json) {
  if (!r) die(r.error().to_string());
  return to_json(*r).dump().size();
}

// One call through the dispatcher as the page makes it, waiting for its reply.
void invoke(AppHandle& app, const std::string& command, const json& args) {
  // The reply callback holds a reference to this local promise, so the function must not return
  // before the reply arrives; waiting on the future ensures that.
  std::promise<Reply> promise;
  auto future = promise.get_future();
  Invocation inv{command, args, false, [&promise](Reply r) { promise.set_value(std::move(r)); }};
  // A false result means no handler took the command, so no reply would come and the wait below
  // would never end.
  if (!invoke_handler(app, std::move(inv))) die(fmt::format("{} is not registered", command));
  Reply r = future.get();
  if (!r.ok) die(fmt::format("{} failed: {}", command, r.value.dump()));
}

}  // namespace

int main() {
  const auto dir = bench_timing::make_temp_dir("dashboard");
  const auto file = dir / "dashboard.db";
  auto opened = db::DbPool::open(file);
  if (!opened) die(opened.error());
  // Creates the tables that populate writes to, so it has to come first.
  if (auto r = db::run_migrations(*opened); !r) die(r.error());
  // A fixed seed repeats the same draws on each run of one build. The uids do not come from this
  // generator, and the dates shift with the clock because they are offsets from now.
  std::mt19937 rng(20260316);
  {
    // The block gives up this connection before any command is timed.
    auto conn = (*opened)->acquire();
    if (!conn) die(conn.error());
    populate(**conn, rng);
    // Has to follow populate: the query planner's statistics would otherwise describe empty
    // tables. They are stored in the file, so the commands and the direct connection plan with the
    // same figures.
    must((*conn)->exec("ANALYZE"), "analyze");
  }
  fmt::print("{} members, {} work orders, {} interactions, {} activity entries, {} audit rows in {}\n", kTotalMembers,
             kTotalWorkOrders, kInteractions, kActivities, kAuditRows, file.string());
  std::fflush(stdout);

  HeadlessAppHandle app;
  app.shared_pool = std::make_shared<SharedPool>();
  app.throttle = std::make_shared<AiThrottle>();
  app.polling_state = std::make_shared<PollingState>();
  // The pool and the identity are put in place by hand, since no command that signs in or opens
  // the account database runs here.
  app.shared_pool->replace(*opened, kAdmin);
  set_verified_identity({kAdmin, "admin"});

  // Account 1004, an ordinary staff member with about one eleventh of each table's owned rows.
  const std::int64_t staff = kAdmin + 3;
  const SharedPool& shared = *app.shared_pool;
  const db::PoolHandle& pool = *opened;
  // The matching statement in the cases binds type, account and limit in the order of its
  // placeholders, so a change to this filter has to be repeated there.
  AuditLogFilter by_type;
  by_type.event_type = "member.status_change";
  by_type.matcher_db_id = staff;
  by_type.limit = 1000;
  AuditLogFilter newest_thousand;
  newest_thousand.limit = 1000;
  auto entries_json = [](const std::vector<AuditLogEntry>& e) { return audit_log_entries_json(e); };
  // get_dashboard_stats must stay first, because the loop below takes the first case's time as the
  // yardstick for the later ones. The lambdas capture by reference and use the pools and filters
  // declared above, which therefore have to outlive this list.
  const std::vector<Case> cases = {
      {"get_dashboard_stats", [&] { return reply_size<DashboardStats>(get_dashboard_stats(shared), dashboard_stats_json); },
       dashboard_stats_statements()},
      {"get_single_matchmaker_dashboard_stats",
       [&] {
         return reply_size<SingleMatchmakerStats>(get_single_matchmaker_dashboard_stats(shared, staff),
                                                  single_matchmaker_stats_json);
       },
       single_matchmaker_statements(staff), 577.0},
      {"get_charts_data", [&] { return performance_charts_json(build_performance_charts(pool, std::nullopt)).dump().size(); },
       chart_statements(std::nullopt), 359.0},
      {"get_unified_charts_data (one matchmaker)",
       [&] { return performance_charts_json(build_performance_charts(pool, staff)).dump().size(); },
       chart_statements(staff), 644.0},
      {"get_matchmaker_kpi_stats",
       [&] {
         return reply_size<MatchmakerKpiStats>(get_matchmaker_kpi_stats(shared, staff), [](const MatchmakerKpiStats& k) {
           return ReplyJson{{"totalMembers", k.total_members}, {"activeMembers7d", k.active_members_7d},
                            {"subMatchmakers", k.sub_matchmakers}};
         });
       },
       kpi_statements(staff)},
      {"get_matchmaker_recent_activities",
       [&] { return reply_size<ReplyJson>(get_matchmaker_recent_activities(shared, staff), [](const ReplyJson& j) { return j; }); },
       {{"SELECT al.id, al.action_type, COALESCE(al.content, ''), al.actor_id, COALESCE(m.name, '系统'), al.created_at "
         "FROM activity_logs al LEFT JOIN matchmakers m ON al.actor_id = m.id WHERE al.actor_id = ?1 ORDER BY "
         "al.created_at DESC LIMIT 20",
         {staff}}}},
      {"init_db", [&] { return reply_size<std::string>(init_db(shared), [](const std::string& t) { return ReplyJson(t); }); },
       {{"SELECT COUNT(*) FROM members"}}},
      {"query_audit_logs (no filter)",
       [&] { return reply_size<std::vector<AuditLogEntry>>(query_audit_logs_body(shared, {}), entries_json); },
       {{std::string(kAuditSelect) + " ORDER BY created_at DESC LIMIT ?", {200}}}},
      {"query_audit_logs (type, account, limit 1000)",
       [&] { return reply_size<std::vector<AuditLogEntry>>(query_audit_logs_body(shared, by_type), entries_json); },
       {{std::string(kAuditSelect) + " AND event_type = ? AND matcher_db_id = ? ORDER BY created_at DESC LIMIT ?",
         {"member.status_change", staff, 1000}}},
       157.0},
      {"export_audit_logs (limit 1000)",
       [&] {
         return reply_size<std::string>(export_audit_logs(shared, newest_thousand),
                                        [](const std::string& t) { return ReplyJson(t); });
       },
       {{std::string(kAuditSelect) + " ORDER BY created_at DESC LIMIT ?", {1000}}}},
  };

  // A connection outside the pool, opened after the rows and statistics are in the file, so the
  // baseline carries none of the pool's cost.
  auto direct = db::Connection::open(file);
  if (!direct) die(direct.error());
  std::optional<double> stats_ms;  // get_dashboard_stats in this run, the first case
  // Divides the earlier times when they are printed: 577 ms becomes 577 / 112, or 5.15x.
  constexpr double kStatsBefore = 112.0;
  for (const auto& c : cases) {
    // Each measured once before timing, so both paths run on a warm page cache.
    const std::size_t reply_bytes = c.run();
    // The direct path's untimed run, matching the one the command has just had.
    run_direct(*direct, c.statements);
    const auto [command, bare] =
        bench_timing::paired_medians(kRounds, [&] { c.run(); }, [&] { run_direct(*direct, c.statements); });
    // The ratio divides the command's median by the direct one: 11 ms against 10 ms gives 1.10 and
    // ok, 13 ms against 10 ms gives 1.30 and OVER.
    fmt::print("{} ({} reply bytes): {:.2f} ms; its {} statements direct, one after another: {:.2f} ms; ratio {:.2f} "
               "(limit {:.1f}) {}\n",
               c.command, reply_bytes, command, c.statements.size(), bare, command / bare, kRatioLimit,
               command / bare <= kRatioLimit ? "ok" : "OVER");
    // Set on the first pass only, before any case that has a before_ms reads it.
    if (!stats_ms) stats_ms = command;
    if (c.before_ms) {
      // The verdict rests on two times from this run, so it does not depend on the machine's
      // speed; the earlier figures are printed for comparison only.
      fmt::print("  against get_dashboard_stats in this run: {:.2f}x (limit 2.0) {}; before: {:.0f} ms, {:.2f}x of {:.0f} ms\n",
                 command / *stats_ms, command / *stats_ms <= 2.0 ? "ok" : "OVER", *c.before_ms,
                 *c.before_ms / kStatsBefore, kStatsBefore);
    }
    // Shows each result as soon as it is measured, even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  // What the page's call adds to every command: the hand-over to a worker and the reply.
  const auto [through_dispatcher, body] = bench_timing::paired_medians(
      kRounds * 3, [&] { invoke(app, "get_matchmaker_kpi_stats", {{"matchmakerId", staff}}); },
      [&] { (void)get_matchmaker_kpi_stats(shared, staff); });
  fmt::print("get_matchmaker_kpi_stats through the dispatcher: {:.2f} ms; its body called directly: {:.2f} ms\n",
             through_dispatcher, body);

  // The direct connection closes and the shared pool lets go of its handle before the pool itself
  // is closed and waited for, so the database is no longer open when its folder is deleted.
  direct->close();
  app.shared_pool->take();
  (*opened)->close_and_wait();
  std::error_code ec;
  // With an error_code the removal does not throw; a folder that cannot be deleted is left behind
  // and the run still ends with 0.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
