// The work-order list on an account database of 100,000 members and 20,000 work orders (one in
// ten with a peer-profile snapshot, marks for some clients): get_work_orders for an administrator
// and for a staff account, with its reply JSON written out as the shell sends it, next to the list
// statement run directly on the same database file in the same run, every value read (limit 1.2x;
// the two are timed in alternation). Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "commands/match_progress/query.hpp"
#include "db/migrations.hpp"
#include "paired_timing.hpp"
#include "domain/identity.hpp"
#include "sync/work_order_payload.hpp"
#include "utils/crypto.hpp"

namespace {

using namespace corvalen;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kAdmin = 1001;
constexpr std::int64_t kStaffCount = 10;
constexpr std::int64_t kTotalMembers = 100'000;
constexpr std::int64_t kTotalWorkOrders = 20'000;
constexpr double kRatioLimit = 1.2;
constexpr int kRounds = 21;

using bench_timing::die;
using bench_timing::median;
using bench_timing::time_ms;

std::filesystem::path make_temp_dir() { return bench_timing::make_temp_dir("work-orders"); }

void must(const db::DbResult& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error()));
}

// Accounts, members and work orders written straight into the database in one transaction.
void populate(db::Connection& conn, std::mt19937& rng) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) die(tx.error());
  must(conn.execute("INSERT INTO matchmakers (id, name, role) VALUES (?, '管理员', '管理员')", kAdmin), "admin row");
  for (std::int64_t s = 1; s <= kStaffCount; ++s) {
    must(conn.execute("INSERT INTO matchmakers (id, name, role, parent_matchmaker_id) VALUES (?, ?, '红娘', ?)",
                      kAdmin + s, fmt::format("红娘{}", s), kAdmin),
         "staff row");
  }
  std::vector<std::string> uids;
  uids.reserve(kTotalMembers);
  {
    auto st = conn.prepare(
        "INSERT INTO members (matchmaker_id, name, gender, birth_date, annual_income, client_uid) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    if (!st) die(st.error());
    for (std::int64_t i = 0; i < kTotalMembers; ++i) {
      uids.push_back(crypto::uuid_v4());
      st->reset();
      st->bind_all(kAdmin + static_cast<std::int64_t>(rng() % (kStaffCount + 1)), fmt::format("客户{}", i),
                   rng() % 2 ? "female" : "male", fmt::format("{}-01-01", 1975 + rng() % 30),
                   static_cast<std::int64_t>(rng() % 100), uids.back());
      must(st->run(), "member row");
    }
  }
  {
    auto st = conn.prepare(
        "INSERT INTO match_work_orders (batch_id, ai_match_score, status, owner_matchmaker_id, created_at, "
        "updated_at, work_order_uid, initiator_client_uid, target_client_uid, peer_profile_snapshot, "
        "initiator_backfill_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) die(st.error());
    static const char* kStatuses[] = {"待双方确认", "约见排期中", "撮合跟进中", "成功脱单", "已终止"};
    for (std::int64_t i = 0; i < kTotalWorkOrders; ++i) {
      const std::string& initiator = uids[rng() % uids.size()];
      std::string target = uids[rng() % uids.size()];
      std::optional<std::string> snapshot;
      if (i % 10 == 0) {
        // A client held by another account: only its snapshot is here.
        target = crypto::uuid_v4();
        sync::ProfileSnapshot p{.name = "远方客户", .gender = "female", .birth_date = "1990-01-01"};
        snapshot = sync::build_client_snapshot(target, p, "2025-01-01 00:00:00");
      }
      const std::string when = fmt::format("2025-{:02}-{:02} {:02}:{:02}:{:02}", 1 + rng() % 12, 1 + rng() % 28,
                                           rng() % 24, rng() % 60, rng() % 60);
      st->reset();
      st->bind_all(crypto::uuid_v4(), static_cast<double>(rng() % 100), kStatuses[rng() % 5],
                   kAdmin + static_cast<std::int64_t>(rng() % (kStaffCount + 1)), when, when, crypto::uuid_v4(),
                   initiator, target, snapshot, static_cast<std::int64_t>(rng() % 3));
      must(st->run(), "work order row");
    }
  }
  for (std::size_t i = 0; i < uids.size(); i += 7) {
    must(conn.execute("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES (?, 1)", uids[i]),
         "mark");
  }
  must(tx->commit(), "commit");
}

// The list statement as the command binds it, run on a plain connection: every row stepped
// through and every value read as the type it is stored with.
std::size_t direct_list(db::Connection& conn, std::optional<std::int64_t> scope) {
  auto st = conn.prepare(work_order_list_sql());
  if (!st) die(st.error());
  st->bind_all(scope, scope, scope, scope, kWorkOrderListLimit);
  std::size_t rows = 0;
  std::size_t bytes = 0;
  for (;;) {
    auto row = st->step();
    if (!row) die(row.error());
    if (!*row) break;
    ++rows;
    for (int i = 0; i < st->column_count(); ++i) {
      switch (st->column_type(i)) {
        case SQLITE_INTEGER: bytes += static_cast<std::size_t>(st->get_int(i) & 1); break;
        case SQLITE_FLOAT: bytes += st->get_double(i) > 0; break;
        case SQLITE_TEXT: bytes += st->get_text(i).size(); break;
        default: break;
      }
    }
  }
  return bytes > 0 ? rows : 0;
}

std::size_t command_list(const db::PoolHandle& pool) {
  auto items = get_work_orders(pool);
  if (!items) die(items.error().to_string());
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const auto& item : *items) reply.push_back(work_order_list_item_json(item));
  return reply.dump().size() > 0 ? items->size() : 0;
}

}  // namespace

int main() {
  const auto dir = make_temp_dir();
  const auto file = dir / "work_orders.db";
  auto opened = db::DbPool::open(file);
  if (!opened) die(opened.error());
  if (auto r = db::run_migrations(*opened); !r) die(r.error());
  std::mt19937 rng(20250601);
  {
    auto conn = (*opened)->acquire();
    if (!conn) die(conn.error());
    populate(**conn, rng);
    must((*conn)->exec("ANALYZE"), "analyze");
  }
  fmt::print("work orders: {} over {} members in {}\n", kTotalWorkOrders, kTotalMembers, file.string());

  auto direct = db::Connection::open(file);
  if (!direct) die(direct.error());
  struct Case {
    const char* who;
    std::int64_t account;
    const char* role;
    std::optional<std::int64_t> scope;
  };
  for (const Case& c : {Case{"administrator", kAdmin, "admin", std::nullopt}, Case{"staff", kAdmin + 3, "staff", kAdmin + 3}}) {
    set_verified_identity({c.account, c.role});
    // Each measured once before timing, so both paths run on a warm page cache.
    const std::size_t rows = command_list(*opened);
    if (direct_list(*direct, c.scope) != rows) die("the command and the statement disagree");
    const auto [command, bare] = bench_timing::paired_medians(
        kRounds, [&] { command_list(*opened); }, [&] { direct_list(*direct, c.scope); });
    fmt::print("get_work_orders as {} ({} rows): {:.2f} ms; the list statement direct: {:.2f} ms; ratio {:.2f} "
               "(limit {:.1f}) {}\n",
               c.who, rows, command, bare, command / bare, kRatioLimit, command / bare <= kRatioLimit ? "ok" : "OVER");
  }

  direct->close();
  (*opened)->close_and_wait();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
