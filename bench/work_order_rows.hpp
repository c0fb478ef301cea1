// The account database of the work-order benchmarks: an administrator with ten staff accounts,
// 100,000 members and 20,000 work orders (one in ten with a peer-profile snapshot, marks for some
// clients), written straight into the database; and the work-order list statement run on a plain
// connection, every row stepped through and every value read.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "commands/match_progress/query.hpp"
#include "db/sqlite.hpp"
#include "paired_timing.hpp"
#include "sync/work_order_payload.hpp"
#include "utils/crypto.hpp"

namespace bench_work_orders {

using namespace corvalen;

inline constexpr std::int64_t kStaffCount = 10;
inline constexpr std::int64_t kTotalMembers = 100'000;
inline constexpr std::int64_t kTotalWorkOrders = 20'000;

inline void must(const db::DbResult& r, const char* what) {
  if (!r) bench_timing::die(fmt::format("{}: {}", what, r.error()));
}

// The rows, in one transaction. The administrator's row is kept when it exists; the staff accounts
// are admin + 1 .. admin + 10.
inline void populate(db::Connection& conn, std::mt19937& rng, std::int64_t admin) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) bench_timing::die(tx.error());
  must(conn.execute("INSERT OR IGNORE INTO matchmakers (id, name, role) VALUES (?, '管理员', '管理员')", admin),
       "admin row");
  for (std::int64_t s = 1; s <= kStaffCount; ++s) {
    must(conn.execute("INSERT INTO matchmakers (id, name, role, parent_matchmaker_id) VALUES (?, ?, '红娘', ?)",
                      admin + s, fmt::format("红娘{}", s), admin),
         "staff row");
  }
  std::vector<std::string> uids;
  uids.reserve(kTotalMembers);
  {
    auto st = conn.prepare(
        "INSERT INTO members (matchmaker_id, name, gender, birth_date, annual_income, client_uid) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    if (!st) bench_timing::die(st.error());
    for (std::int64_t i = 0; i < kTotalMembers; ++i) {
      uids.push_back(crypto::uuid_v4());
      st->reset();
      st->bind_all(admin + static_cast<std::int64_t>(rng() % (kStaffCount + 1)), fmt::format("客户{}", i),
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
    if (!st) bench_timing::die(st.error());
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
                   admin + static_cast<std::int64_t>(rng() % (kStaffCount + 1)), when, when, crypto::uuid_v4(),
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
// through and every value read as the type it is stored with. Returns the number of rows.
inline std::size_t direct_list(db::Connection& conn, std::optional<std::int64_t> scope) {
  auto st = conn.prepare(work_order_list_sql());
  if (!st) bench_timing::die(st.error());
  st->bind_all(scope, scope, scope, scope, kWorkOrderListLimit);
  std::size_t rows = 0;
  std::size_t bytes = 0;
  for (;;) {
    auto row = st->step();
    if (!row) bench_timing::die(row.error());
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

}  // namespace bench_work_orders
