// Status changes, the status-change log, and service records with their membership rules, through
// the dispatcher.
#include <atomic>
#include <latch>
#include <thread>

#include "clients_fixture.hpp"
#include "commands/crm/crm_core.hpp"
#include "commands/crm_records/service_records.hpp"
#include "runtime/worker_pool.hpp"
#include "support/eventually.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// Exercises status changes, status logs, service records and the expiry check, then compares what
// lands in the members, log, timeline and audit tables. Each test logs in first, sets up members
// by SQL and sends commands, mostly through the dispatcher; the tests on lock waits and writers'
// turns also call the core functions directly. The helpers fold a member's log and timeline rows
// into short strings, so one comparison covers content, order and the absence of extra rows.
// Triggers that abort inserts stand for failing writes, and threads with latches hold the database
// busy at chosen moments.
class StatusAndService : public test::Agency {
 protected:
  // Gives one string per entry, in the order written, as action, content and metadata. An entry
  // without metadata of its own ends in "{}", as in "状态变更: 待审核 → 暂停 (手动变更) {}".
  std::vector<std::string> timeline(std::int64_t id) {
    std::vector<std::string> out;
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare("SELECT action_type || ': ' || content || ' ' || metadata FROM activity_logs "
                               "WHERE entity_type = 'member' AND entity_id = ? ORDER BY id");
    st->bind(1, id);
    while (*st->step()) out.push_back(st->get_text(0));
    return out;
  }
  // Joins the member's log rows into one text, each as before>after|operator|notes with ';'
  // between rows and '-' for NULL notes. The subquery puts the rows in id order before they are
  // joined. With no rows group_concat yields NULL, so an empty log shows as nullopt.
  std::optional<std::string> status_log(std::int64_t id) {
    return text("SELECT group_concat(before_status || '>' || after_status || '|' || operator_name || '|' || "
                "coalesce(notes, '-'), ';') FROM (SELECT * FROM status_change_logs WHERE client_id = ? ORDER BY id)",
                id);
  }
  // Sends a service record with a default package and date; a key in `extra` is added or replaces
  // the default of that name, as the listing test does with recordDate.
  test::IpcReply record(std::int64_t client, const std::string& type, json extra = json::object()) {
    json args = {{"clientId", client}, {"recordType", type}, {"packageName", "钻石套餐"}, {"recordDate", "2025-05-01"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call("add_service_record", args);
  }
  // Inserts a member owned by the admin without going through a command, so it starts with no log
  // or timeline rows. A nullopt expiry is stored as NULL, and the highest id is the row just
  // inserted.
  std::int64_t member_with(const std::string& status, std::optional<std::string> expiry) {
    exec("INSERT INTO members (matchmaker_id, name, status, membership_expire_time) VALUES (?, 'x', ?, ?)",
         admin().matcher_db_id, status, expiry);
    return integer("SELECT max(id) FROM members").value();
  }
};

TEST_F(StatusAndService, ManualStatusChangeWritesLogTimelineAndAudit) {
  login_admin();
  exec("UPDATE matchmakers SET name = '王芳' WHERE id = ?", admin().matcher_db_id);
  const auto id = member_with("待审核", std::nullopt);
  // An old timestamp makes any touch of the row visible, which the current time might not within
  // the same second.
  exec("UPDATE members SET updated_at = '2020-01-01 00:00:00' WHERE id = ?", id);

  // Setting the status a member already has succeeds but changes nothing: the timestamp stays and
  // no log row appears.
  ASSERT_TRUE(call("update_member_status", {{"id", id}, {"status", "待审核"}}).ok);
  EXPECT_EQ(text("SELECT updated_at FROM members WHERE id = ?", id), "2020-01-01 00:00:00");
  EXPECT_FALSE(status_log(id).has_value());

  auto r = call("update_member_status", {{"id", id}, {"status", "暂停"}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", id), "暂停");
  EXPECT_NE(text("SELECT updated_at FROM members WHERE id = ?", id), "2020-01-01 00:00:00");
  // The operator is the name given to the admin's matchmaker row above, and the note is the fixed
  // text for a manual change.
  EXPECT_EQ(status_log(id), "待审核>暂停|王芳|手动变更");
  EXPECT_EQ(timeline(id), std::vector<std::string>{"状态变更: 待审核 → 暂停 (手动变更) {}"});
  EXPECT_EQ(text("SELECT payload FROM audit_log WHERE event_type = 'member.status_change' AND target_id = ?",
                 std::to_string(id)),
            fmt::format(R"({{"member_id":{},"status":"暂停"}})", id));

  auto missing = call("update_member_status", {{"id", 999}, {"status", "暂停"}});
  EXPECT_EQ(missing.value["error"], "DATABASE_ERROR");
}

TEST_F(StatusAndService, OperatorFallsBackAndALogFailureKeepsTheChange) {
  login_admin();
  // The client has no owner, so deleting the admin's matchmaker row below leaves no client
  // pointing at it.
  exec("INSERT INTO members (matchmaker_id, name, status) VALUES (NULL, 'x', '待审核')");
  const auto id = integer("SELECT max(id) FROM members").value();
  exec("DELETE FROM matchmakers WHERE id = ?", admin().matcher_db_id);
  // With no matchmaker row to take a name from, the operator becomes 红娘. The trailing space in the
  // status is kept as sent, in the log row too.
  ASSERT_TRUE(call("update_member_status", {{"id", id}, {"status", "服务中 "}}).ok);
  EXPECT_EQ(status_log(id), "待审核>服务中 |红娘|手动变更");

  // From here on each insert into the status log aborts. The status change must still stand, while
  // the timeline keeps just the entry from the first change.
  exec("CREATE TRIGGER refuse_logs BEFORE INSERT ON status_change_logs BEGIN SELECT RAISE(ABORT, 'no logs'); END");
  ASSERT_TRUE(call("update_member_status", {{"id", id}, {"status", "暂停"}}).ok);
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", id), "暂停");
  EXPECT_EQ(timeline(id).size(), 1u) << "no timeline entry without its log row";

  // An audit row that cannot be written leaves the change and says so in the log.
  exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'no audit'); END");
  // The new status differs from the current 暂停, so this is a real change that reaches the audit
  // step and not one skipped as equal.
  log::Capture capture;
  ASSERT_TRUE(call("update_member_status", {{"id", id}, {"status", "服务中"}}).ok);
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", id), "服务中");
  EXPECT_TRUE(capture.contains("[corvalen::domain::audit][WARN] [audit_log] member.status_change 写入失败: "));
}

TEST_F(StatusAndService, StaffChangeOnlyTheirOwnClients) {
  login(staff());
  const auto me = staff().matcher_db_id;
  const auto other = staff(1).matcher_db_id;
  matchmaker_row(other, "张红娘", admin().matcher_db_id);
  // Three clients cover the cases for a staff login: 70 belongs to another matchmaker, 71 to
  // nobody and 72 to the caller.
  exec("INSERT INTO members (id, matchmaker_id, name, status) VALUES (70, ?, '别人的', '服务中'), "
       "(71, NULL, '无主的', '服务中'), (72, ?, '自己的', '服务中')",
       other, me);

  // A colleague's client is refused as forbidden, but one without an owner is reported as not
  // existing. Service records get the same two answers.
  auto foreign = call("update_member_status", {{"id", 70}, {"status", "暂停"}});
  EXPECT_EQ(foreign.wire, R"({"error":"FORBIDDEN","message":"权限拒绝: 无权修改其他红娘的客户"})");
  EXPECT_EQ(call("update_member_status", {{"id", 71}, {"status", "暂停"}}).value["message"], "错误: 客户不存在");
  EXPECT_EQ(record(70, "退费").wire, foreign.wire);
  EXPECT_EQ(record(71, "退费").value["message"], "错误: 客户不存在");
  // The refused refunds must not have paused the clients either, so the statuses are checked along
  // with the record count.
  EXPECT_EQ(text("SELECT group_concat(status) FROM members WHERE id IN (70, 71)"), "服务中,服务中");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM service_records"), 0);

  ASSERT_TRUE(call("update_member_status", {{"id", 72}, {"status", "暂停"}}).ok);
  ASSERT_TRUE(record(72, "购买服务").ok);
}

TEST_F(StatusAndService, PageStatusLogsAreStoredAsSentAndReadNewestFirst) {
  login_admin();
  const auto id = member_with("待审核", std::nullopt);
  // Unlike update_member_status, this command writes a row even when both statuses are equal, and
  // it leaves the member's own status alone.
  auto first = call("add_status_change_log", {{"clientId", id}, {"beforeStatus", "待审核"}, {"afterStatus", "待审核"},
                                              {"operatorName", "李红娘"}});
  ASSERT_TRUE(first.ok) << first.wire;
  auto second = call("add_status_change_log", {{"clientId", id}, {"beforeStatus", "待审核"}, {"afterStatus", "服务中"},
                                               {"operatorName", "李红娘"}, {"notes", ""}});
  ASSERT_TRUE(second.ok);
  // Missing notes and empty notes are kept apart: the first entry has no brackets, the second has
  // an empty pair.
  EXPECT_EQ(timeline(id), (std::vector<std::string>{"状态变更: 待审核 → 待审核 {}", "状态变更: 待审核 → 服务中 () {}"}));
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", id), "待审核");

  auto logs = call("get_client_status_logs", {{"clientId", id}});
  ASSERT_TRUE(logs.ok);
  ASSERT_EQ(logs.value.size(), 2u);
  EXPECT_EQ(logs.value[0]["id"], second.value);
  EXPECT_EQ(logs.value[1]["note"], nullptr);
  // Finding the text at position 0 checks the start of the reply, key order included, and stops
  // before the time, which differs on each run.
  EXPECT_EQ(logs.wire.find(fmt::format(R"([{{"id":{},"fromStatus":"待审核","toStatus":"服务中","changedAt":")",
                                       second.value.get<std::int64_t>())),
            0u)
      << logs.wire;

  // Writing a log for an unknown client is a database error, while reading its logs just gives an
  // empty list.
  auto orphan = call("add_status_change_log", {{"clientId", 9999}, {"beforeStatus", "a"}, {"afterStatus", "b"},
                                               {"operatorName", "c"}});
  EXPECT_EQ(orphan.value["error"], "DATABASE_ERROR");
  EXPECT_EQ(call("get_client_status_logs", {{"clientId", 9999}}).value, json::array());
}

TEST_F(StatusAndService, ARefundOnAnExpiredMemberPausesIt) {
  login_admin();
  const auto id = member_with("已过期", "2024-12-31");
  auto r = record(id, "退费", {{"amount", 1280.0}, {"notes", "客户要求"}});
  ASSERT_TRUE(r.ok) << r.wire;
  // A refund clears the expiry and moves an expired member to paused, logged under the operator
  // 系统.
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", id), "暂停");
  EXPECT_FALSE(text("SELECT membership_expire_time FROM members WHERE id = ?", id).has_value());
  EXPECT_EQ(status_log(id), "已过期>暂停|系统|退费自动变更");
  // The status entry comes before the refund's own. The amount 1280.0 is printed as ¥1280, and the
  // record's notes take the place of the "{}" metadata.
  EXPECT_EQ(timeline(id), (std::vector<std::string>{"状态变更: 已过期 → 暂停 (退费自动变更) {}",
                                                    "退费: 钻石套餐 ¥1280 客户要求"}));

  // A member still waiting for approval loses the expiry too but keeps the status, so there is no
  // log row and the timeline holds the refund alone.
  const auto pending = member_with("待审核", "2025-12-31");
  ASSERT_TRUE(record(pending, "退费", {{"amount", 99.5}}).ok);
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", pending), "待审核");
  EXPECT_FALSE(text("SELECT membership_expire_time FROM members WHERE id = ?", pending).has_value());
  EXPECT_FALSE(status_log(pending).has_value());
  EXPECT_EQ(timeline(pending), std::vector<std::string>{"退费: 钻石套餐 ¥99.5 {}"});
}

TEST_F(StatusAndService, PurchasesKeepTheLaterExpiryAndRenewalsSetTheirs) {
  login_admin();
  struct Case {
    std::string type;
    std::optional<std::string> current;
    std::optional<std::string> given;
    std::optional<std::string> expected;
  };
  // Purchases and gifts keep the later of the stored and given expiry: 2025-06-30 gives way to
  // 2025-12-31, but 长期 outlasts any date given here, and a stored time of day survives the same
  // bare date. A renewal sets its date even when that is earlier, 2025-12-31 becoming 2025-01-01,
  // and keeps the old one if none is given. An upgrade leaves the expiry alone.
  const std::vector<Case> cases = {
      {"购买服务", "2025-06-30", "2025-12-31", "2025-12-31"},
      {"赠送", "2025-12-31 18:00:00", "2025-12-31", "2025-12-31 18:00:00"},
      {"购买服务", "长期", "2025-01-01", "长期"},
      {"购买服务", "2025-12-31", "2025-12-31", "2025-12-31"},
      {"购买服务", std::nullopt, "", ""},
      {"购买服务", "2025年12月31日", "2026-01-01", "2026-01-01"},
      {"续费", "2025-12-31", "2025-01-01", "2025-01-01"},
      {"续费", "2025-12-31", std::nullopt, "2025-12-31"},
      {"升级", "2025-12-31", "2030-01-01", "2025-12-31"},
  };
  for (const auto& c : cases) {
    // A new member for each case keeps one case's expiry and timeline out of the next.
    const auto id = member_with("待审核", c.current);
    json extra = json::object();
    // The key is left out for nullopt but sent for an empty string; the two differ, since the
    // empty string given to a member without expiry is stored as such.
    if (c.given) extra["expiryDate"] = *c.given;
    ASSERT_TRUE(record(id, c.type, extra).ok);
    EXPECT_EQ(text("SELECT membership_expire_time FROM members WHERE id = ?", id), c.expected)
        << c.type << " " << c.current.value_or("NULL") << " " << c.given.value_or("NULL");
    EXPECT_EQ(timeline(id).back().rfind(c.type + ": 钻石套餐", 0), 0u);
  }
}

TEST_F(StatusAndService, RenewalsBringExpiredMembersBackIntoService) {
  login_admin();
  const auto expired = member_with("已过期", "2020-01-01");
  // No new expiry is given and the stored one is long past, yet the renewal itself returns the
  // member to service.
  ASSERT_TRUE(record(expired, "续费").ok);
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", expired), "服务中");
  EXPECT_EQ(status_log(expired), "已过期>服务中|系统|续费/购买自动恢复");

  // Only the expired status is lifted: a paused member stays paused even when the purchase runs to
  // 2030.
  const auto paused = member_with("暂停", "2020-01-01");
  ASSERT_TRUE(record(paused, "购买服务", {{"expiryDate", "2030-01-01"}}).ok);
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", paused), "暂停");

  // A record for an unknown client fails as a whole and leaves no row behind.
  auto orphan = record(9999, "购买服务");
  EXPECT_EQ(orphan.value["error"], "DATABASE_ERROR");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM service_records WHERE client_id = 9999"), 0);
  // Built by hand, because record() would fill in the package name and date whose absence is
  // tested.
  EXPECT_FALSE(call("add_service_record", {{"clientId", expired}, {"recordType", "续费"}}).ok);
}

// A detail view's expiry check while another write is in flight (the page stamps last-active as it
// opens a member): the check waits for that write and then applies, instead of failing its upgrade.
TEST_F(StatusAndService, ExpiryCheckDuringAnotherWriteStillApplies) {
  login_admin();
  // The expiry is compared by local date, so a day back from now is already over.
  const auto yesterday = timefmt::local_date(timefmt::Clock::now() - std::chrono::hours(24));
  const auto id = member_with("服务中", yesterday);
  AppResult<void> checked;
  {
    auto writer = pool()->acquire();
    ASSERT_TRUE(writer);
    // IMMEDIATE takes the write lock at once, so the check started below meets a lock that is
    // already held.
    ASSERT_TRUE((*writer)->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*writer)->execute("UPDATE members SET last_active_at = datetime('now') WHERE id = ?", id));
    // Read before the check starts, so that a rise in the counter can be put down to the commit
    // below.
    const std::uint64_t woken = pool()->lock_waits().woken_by_release();
    std::thread check([&] { checked = check_member_expiry(pool(), id); });
    // The write commits only once the check is waiting for its lock (in the pool's lock waits).
    EXPECT_TRUE(test::eventually([&] { return pool()->lock_waits().waiting() > 0; })) << "the check never waited";
    // The commit has to come before the join, since the check cannot finish its write while this
    // connection holds the lock.
    EXPECT_TRUE((*writer)->exec("COMMIT"));
    check.join();
    EXPECT_GT(pool()->lock_waits().woken_by_release(), woken) << "the commit woke the check";
  }
  ASSERT_TRUE(checked) << checked.error().to_string();
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", id), "已过期");
  EXPECT_EQ(status_log(id), "服务中>已过期|系统|会员到期自动变更");
}

// A command's writes take one writer's turn: a renewal's record, the member's return to service,
// its status-log row and both timeline entries; a status change with its log row, timeline entry
// and audit record. A timeline entry that cannot be written is undone alone: the record, the
// member's change and its log row stand, and the failure is logged.
TEST_F(StatusAndService, ACommandsWritesTakeOneTurnAndAFailedTimelineEntryLeavesTheRest) {
  login_admin();
  exec("UPDATE matchmakers SET name = '王芳' WHERE id = ?", admin().matcher_db_id);
  const auto expired = member_with("已过期", "2020-01-01");
  // The core functions are called on this thread, without the dispatcher, and the turn counter is
  // read before and after each; a difference of 1 means all the writes shared one turn.
  const NewServiceRecord renewal{expired, {"续费", "钻石套餐", 1280.0, "2025-05-01", std::nullopt, "加急"}};
  auto turns = db::DbPool::turns_taken_here();
  auto id = add_service_record(*app.shared_pool, renewal);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(db::DbPool::turns_taken_here() - turns, 1u);
  // Both entries come from the one call, the return to service first and the record second.
  EXPECT_EQ(timeline(expired), (std::vector<std::string>{"状态变更: 已过期 → 服务中 (续费/购买自动恢复) {}",
                                                         "续费: 钻石套餐 ¥1280 加急"}));

  turns = db::DbPool::turns_taken_here();
  ASSERT_TRUE(update_member_status(*app.shared_pool, expired, "暂停"));
  EXPECT_EQ(db::DbPool::turns_taken_here() - turns, 1u);
  EXPECT_EQ(timeline(expired).back(), "状态变更: 服务中 → 暂停 (手动变更) {}");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_log WHERE event_type = 'member.status_change' AND target_id = ?",
                    std::to_string(expired)),
            1);

  // Put back to expired by SQL, which writes no log row; hence the log below goes from 服务中>暂停
  // straight to 已过期>服务中.
  exec("UPDATE members SET status = '已过期' WHERE id = ?", expired);
  // The purchase writes two timeline entries, one for the status and one for the record, and both
  // now fail.
  exec("CREATE TRIGGER refuse_timeline BEFORE INSERT ON activity_logs BEGIN SELECT RAISE(ABORT, 'no timeline'); END");
  const auto entries = timeline(expired).size();
  log::Capture capture;
  auto kept = record(expired, "购买服务", {{"expiryDate", "2030-01-01"}});
  ASSERT_TRUE(kept.ok) << kept.wire;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM service_records WHERE id = ?", kept.value.get<std::int64_t>()), 1);
  EXPECT_EQ(text("SELECT status || ' ' || membership_expire_time FROM members WHERE id = ?", expired),
            "服务中 2030-01-01");
  EXPECT_EQ(status_log(expired), "已过期>服务中|系统|续费/购买自动恢复;服务中>暂停|王芳|手动变更;"
                                 "已过期>服务中|系统|续费/购买自动恢复");
  EXPECT_EQ(timeline(expired).size(), entries);
  // The two messages differ right after 失败, so neither search can be satisfied by the other's
  // line: both failures were logged.
  EXPECT_TRUE(capture.contains("[crm_records] 写入活动日志失败: "));
  EXPECT_TRUE(capture.contains("[crm_records] 写入活动日志失败 (service_record): "));

  // The trigger is still in place, so a manual status change is shown to survive a lost timeline
  // entry as well.
  ASSERT_TRUE(call("update_member_status", {{"id", expired}, {"status", "暂停"}}).ok);
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", expired), "暂停");
  EXPECT_EQ(timeline(expired).size(), entries);
}

// Writes waiting for the writers' turns hold none of the workers that run commands, nor threads of
// their own: with both turns held, more service records than there are workers wait in the
// writer's queue (no worker lent to a stand-in), a settings read sent after them answers meanwhile,
// and once the turns are free every record answers.
TEST_F(StatusAndService, WritesWaitingForTheirTurnLeaveTheCommandWorkersToReads) {
  login_admin();
  const auto id = member_with("服务中", std::nullopt);
  // One latch reports that both turns are taken, the other keeps them taken until the checks are
  // done.
  std::latch holding(2);
  std::latch release(1);
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      auto turn = pool()->acquire_for_write();
      // A failed EXPECT does not leave the thread, so the latch is still counted down and the wait
      // below cannot hang.
      EXPECT_TRUE(turn);
      holding.count_down();
      release.wait();
    });
  }
  holding.wait();
  // More writes than workers: with 8 workers it sends 12, so if each waiting write held a worker,
  // none would be left for the read.
  const std::size_t writes = runtime::global_pool().size() + 4;
  std::atomic<std::size_t> recorded{0};
  std::vector<std::thread> writers;
  // Each call blocks until its reply, so each write needs a sending thread of its own.
  for (std::size_t i = 0; i < writes; ++i) {
    writers.emplace_back([&] {
      if (record(id, "赠送").ok) ++recorded;
    });
  }
  // The result is kept and checked with EXPECT, since an ASSERT returning here would destroy
  // threads not yet joined, which ends the process.
  const bool all_waiting = test::eventually([&] { return pool()->waiting() >= writes; });
  std::atomic<bool> read{false};
  std::thread reader([&] { read = call("get_settings").ok; });
  EXPECT_TRUE(all_waiting);
  EXPECT_TRUE(test::eventually([&] { return read.load(); })) << "the read waited for a worker";
  // No record has been answered yet, so the read above got its reply while the writes were still
  // waiting.
  EXPECT_EQ(recorded.load(), 0u);
  EXPECT_EQ(runtime::global_pool().lent(), 0u) << "a waiting write took a thread of its own";
  // Has to come before the joins: the holders wait on this latch, and the writers wait on the
  // holders' turns.
  release.count_down();
  for (auto& t : holders) t.join();
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(recorded.load(), writes);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM service_records WHERE client_id = ?", id), static_cast<std::int64_t>(writes));
}

TEST_F(StatusAndService, ServiceRecordsAreListedNewestFirst) {
  login_admin();
  const auto id = member_with("服务中", std::nullopt);
  ASSERT_TRUE(record(id, "购买服务", {{"recordDate", "2025-01-01"}, {"amount", 5000}}).ok);
  auto later = record(id, "赠送", {{"recordDate", "2025-03-01"}, {"expiryDate", "2026-03-01"}, {"notes", "老客户"}});
  ASSERT_TRUE(later.ok);
  auto list = call("get_client_service_records", {{"clientId", id}});
  ASSERT_TRUE(list.ok);
  // The whole reply is compared, fixing key order and number format: an amount sent as 5000 comes
  // back as 5000.0, and fields not given are null. The two records were inserted one after the
  // other, so the older id is one less.
  EXPECT_EQ(list.wire,
            fmt::format(R"([{{"id":{},"type":"赠送","packageName":"钻石套餐","amount":null,"date":"2025-03-01",)"
                        R"("expiryDate":"2026-03-01","note":"老客户"}},{{"id":{},"type":"购买服务","packageName":"钻石套餐",)"
                        R"("amount":5000.0,"date":"2025-01-01","expiryDate":null,"note":null}}])",
                        later.value.get<std::int64_t>(), later.value.get<std::int64_t>() - 1));
  EXPECT_EQ(call("get_client_service_records", {{"clientId", 9999}}).value, json::array());
}

}  // namespace
}  // namespace corvalen
