// The progress writer the work-order commands share, on a real migrated account database: the
// record's uid and sequence number, and the failures that leave no row behind.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "support/account_db.hpp"
#include "sync/work_order_delivery.hpp"

namespace corvalen {
namespace {

// Calls the sync functions directly on a connection and judges them by reading the tables back
// with SQL. Each test seeds work orders through work_order(), whose row id is what
// append_progress_and_sync takes, while the sequence number follows the uid stored in that row.
// The last test leaves work orders aside and varies one settings row to see when the sync switch
// counts as on.
class ProgressAppend : public ::testing::Test {
 protected:
  std::int64_t work_order(std::optional<std::string> uid) {
    EXPECT_TRUE(conn.execute("INSERT INTO match_work_orders (batch_id, work_order_uid) VALUES ('b', ?)", uid));
    return conn.last_insert_rowid();
  }
  std::int64_t records() { return conn.query_int("SELECT COUNT(*) FROM match_progress_records")->value_or(-1); }

  // Declaration order matters: account is built from app and conn comes from account, and
  // destruction runs the other way, so the connection goes first.
  test::TestApp app;
  test::AccountDb account{app};
  db::Connection conn = account.connect();
};

TEST_F(ProgressAppend, NextSequenceNumberOfTheWorkOrdersUidAndAFreshProgressUid) {
  const auto id = work_order("wo-1");
  const auto other = work_order("wo-2");
  // Records received from another device carry their own numbers, gaps included.
  ASSERT_TRUE(conn.execute("INSERT INTO match_progress_records (match_work_order_id, record_time, work_order_uid, seq) "
                           "VALUES (?, 't', 'wo-1', 3), (?, 't', 'wo-1', 7), (?, 't', 'wo-2', 40)",
                           id, id, other));
  // Both appends pass this same record, so differing progress uids can only come from the writer.
  sync::NewProgressRecord r{.record_time = "2025-01-01 10:00:00", .raw_input_text = "见面了", .score_delta = -2};

  auto first = sync::append_progress_and_sync(std::nullopt, conn, r, id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->event_ids.empty());
  auto second = sync::append_progress_and_sync(1001, conn, r, id);
  ASSERT_TRUE(second) << second.error();

  auto st = conn.prepare("SELECT seq, progress_uid, raw_input_text, score_delta, is_ai_generated, match_work_order_id "
                         "FROM match_progress_records WHERE id IN (?, ?) ORDER BY id");
  st->bind_all(first->id, second->id);
  std::vector<std::string> uids;
  // The highest number under wo-1 is 7, so the appends take 8 and 9. The gaps below 7 are not
  // filled, and the 40 under wo-2 does not push the count to 41.
  for (std::int64_t want : {8, 9}) {
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->get_int(0), want);
    uids.push_back(st->get_text(1));
    EXPECT_TRUE(std::regex_match(uids.back(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(st->get_text(2), "见面了");
    EXPECT_EQ(st->get_int(3), -2);
    EXPECT_EQ(st->get_int(4), 0);
    EXPECT_EQ(st->get_int(5), id);
  }
  EXPECT_NE(uids[0], uids[1]);
  EXPECT_EQ(conn.query_int("SELECT MAX(seq) FROM match_progress_records WHERE work_order_uid = 'wo-2'")->value_or(0), 40);
}

TEST_F(ProgressAppend, AWorkOrderWithoutAnAnchorGetsNoRecord) {
  const sync::NewProgressRecord r{.record_time = "2025-01-01 10:00:00"};
  const auto before = records();
  // Three ways to lack an anchor: a NULL uid, an empty uid, and an id with no row at all. The same
  // message answers them, naming the id.
  for (auto id : {work_order(std::nullopt), work_order(""), std::int64_t{4242}}) {
    auto out = sync::append_progress_and_sync(1001, conn, r, id);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), fmt::format("工单 {} 没有跨设备锚点，进展无法同步（本机记录照常写入由调用方决定）", id));
  }
  EXPECT_EQ(records(), before);
}

TEST_F(ProgressAppend, SyncSwitchReadsOnlyAnExactOne) {
  // " 1" shows the value is compared without trimming.
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{{"1", true}, {"0", false}, {" 1", false}, {"true", false}}) {
    ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('work_order_sync_enabled', ?)", value));
    EXPECT_EQ(sync::is_work_order_sync_enabled(conn), on) << value;
  }
  // With no row at all the switch reads as off.
  ASSERT_TRUE(conn.execute("DELETE FROM settings WHERE key = 'work_order_sync_enabled'"));
  EXPECT_FALSE(sync::is_work_order_sync_enabled(conn));
}

}  // namespace
}  // namespace corvalen
