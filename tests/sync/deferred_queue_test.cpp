// The outbound queue's rows against a real account database: the pre-delivery enqueue with its
// budget, gate and custody generation, the retry schedule and quarantine, deferral, bump and
// resume, the receipt writer's upsert rules, the ownership edges, the receivers of a work-order
// event, and the drain's custody and voiding gates.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "keys/field_crypto.hpp"
#include "support/eventually.hpp"
#include "sync/activity_log_sync.hpp"
#include "sync/custody.hpp"
#include "sync/outbound_fixture.hpp"
#include "sync/payload_budget.hpp"
#include "sync/sync_hooks/delivery_gates.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

using sync::DeferReason;
using sync::DeliveryState;

// Queues events through the sync functions or the fixture's helpers, changes rows or tables in SQL
// to reach rare states, then checks the row, the receipt, the return value and the log. A row gets
// its custody generation when it is queued; failures raise its attempts and move its next attempt,
// and the custody and ownership checks later decide whether it may still go out. The tests on this
// fixture share its account database helpers, with me() as the usual sender and parent() as the
// usual receiver. Dropping a table is how they make a read fail, so it comes last in a test.
class Queue : public Outbound {};

// The base is 60 seconds, doubled for each further attempt and capped at 3600. For "abc" the
// second retry is 120 less 8 percent, 110.4, which comes out as 111: the 9.6 seconds taken off are
// cut to 9. The seventh would be 3840 and is capped before the jitter, giving 3312. Attempts of
// zero or below count as the first.
TEST(RetrySchedule, BacksOffExponentiallyWithAJitterFixedByTheEventId) {
  struct Case {
    std::int64_t attempts;
    std::int64_t delay;
    // Turns true at exactly 20 attempts. The delay is still computed then, so a caller has a
    // usable next time whether or not it sets the row aside.
    bool quarantine;
  };
  // "abc": SHA-256 begins ba 78 16 bf, so the jitter is -8 percent on every retry.
  for (const auto& c : std::vector<Case>{{-3, 56, false},
                                         {0, 56, false},
                                         {1, 56, false},
                                         {2, 111, false},
                                         {3, 221, false},
                                         {7, 3312, false},
                                         {19, 3312, false},
                                         {20, 3312, true},
                                         {1000, 3312, true}}) {
    SCOPED_TRACE(c.attempts);
    EXPECT_EQ(sync::deferred_retry_schedule("abc", c.attempts), (sync::RetrySchedule{c.delay, c.quarantine}));
  }
  // Every event stays within -20..+20 percent of its base.
  for (int i = 0; i < 200; ++i) {
    // Random ids sample the jitter's whole range. The bounds are 60 less and plus 12 seconds, and
    // for the ninth attempt, which is past the cap, 3600 less and plus 720.
    auto id = crypto::uuid_v4();
    auto first = sync::deferred_retry_schedule(id, 1).delay_seconds;
    EXPECT_GE(first, 48);
    EXPECT_LE(first, 72);
    auto late = sync::deferred_retry_schedule(id, 9).delay_seconds;
    EXPECT_GE(late, 2880);
    EXPECT_LE(late, 4320);
  }
}

TEST_F(Queue, EnqueueWritesAnEncryptedRowBeforeAnyAttemptAndLeavesARepeatUntouched) {
  member("c-1", me());
  // The mark is set before the event is queued because the row copies the client's generation at
  // that moment; the 3 is expected back in custody_gen below.
  custody_mark("c-1", 3);
  auto event = member_event("c-1", me());
  auto plaintext = queue(event, parent());
  auto parsed = nlohmann::json::parse(plaintext);
  // Queueing stamps the clock on the caller's event as well as in the text. Both must agree, since
  // later calls in these tests pass the event and its plaintext side by side.
  EXPECT_EQ(parsed["lamport_clock"], event.lamport_clock);
  EXPECT_GT(event.lamport_clock, 0);

  auto r = row(event.event_id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->receiver_id, parent());
  // A fresh row has no attempt, no reason and no next time: it was written ahead of the first
  // delivery, so nothing has failed yet.
  EXPECT_EQ(r->attempts, 0);
  EXPECT_EQ(r->reason, std::nullopt);
  EXPECT_EQ(r->next_attempt_at, std::nullopt);
  EXPECT_EQ(r->handover_uid, std::nullopt);
  EXPECT_EQ(r->handover_receiver, std::nullopt);
  EXPECT_EQ(r->custody_gen, 3);
  ASSERT_TRUE(r->payload.starts_with("q1:"));
  EXPECT_EQ(*crypto::decrypt_queue_payload(r->payload), plaintext);

  // A retry of the same id leaves the row as the failure left it and still reports it queued.
  sync::defer_event(pool(), event, parent(), plaintext, DeferReason::Network, "offline");
  auto deferred = row(event.event_id);
  auto again = event;
  auto conn = side_connection();
  // Repeats the enqueue after a failure was recorded. Had it replaced the row, the attempt count
  // would fall back to 0 and the wait before the next retry would be lost.
  auto second = sync::enqueue_outbound_event(**conn, again, parent(), 99);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->queued);
  auto after = row(event.event_id);
  EXPECT_EQ(after->payload, deferred->payload);
  EXPECT_EQ(after->attempts, 1);
  EXPECT_EQ(after->reason, "network");
  EXPECT_EQ(after->next_attempt_at, deferred->next_attempt_at);
}

TEST_F(Queue, EnqueueWritesTheHandoverGateAndGenerationZeroForEventsWithoutAClient) {
  auto notice = sync::new_sync_event("member_transferred", {{"client_uid", "c-9"}, {"new_matchmaker_id", sibling()}}, me());
  // The gate names a client and the matchmaker who must confirm receipt of it, here the sibling,
  // while the notice itself goes to the parent. The row is therefore born with a reason although
  // no delivery has failed.
  queue(notice, parent(), sync::HandoverGate{"c-9", sibling()});
  auto gated = row(notice.event_id);
  EXPECT_EQ(gated->reason, "awaiting_handover");
  EXPECT_EQ(gated->handover_uid, "c-9");
  EXPECT_EQ(gated->handover_receiver, sibling());

  // One payload has no client_uid at all and the other an empty one; both count as having no
  // client, so no mark is looked up and the generation is 0.
  for (nlohmann::json data : {nlohmann::json{{"new_key", "ab"}}, nlohmann::json{{"client_uid", ""}}}) {
    auto rotation = sync::new_sync_event("key_rotation", data, me());
    queue(rotation, parent());
    EXPECT_EQ(row(rotation.event_id)->custody_gen, 0);
  }
}

TEST_F(Queue, UnreadableCustodyGenerationIsNeverQueuedAsGenerationZero) {
  member("c-1", me());
  // Without the marks table the generation cannot be read, which differs from a client that simply
  // has no mark. Storing 0 for a failed read could make a valid row look stale later, when its
  // generation is compared with the client's real one.
  exec("DROP TABLE client_backfill_marks");
  auto event = member_event("c-1", me());
  auto conn = side_connection();
  log::Capture capture;
  auto queued = sync::enqueue_outbound_event(**conn, event, parent(), 1);
  ASSERT_TRUE(queued);
  // The call succeeds with queued false and still hands back the plaintext, so the caller can
  // attempt the delivery without a row behind it. Only an event over the budget makes the call
  // itself fail.
  EXPECT_FALSE(queued->queued);
  EXPECT_FALSE(queued->plaintext.empty());
  EXPECT_FALSE(row(event.event_id));
  EXPECT_TRUE(capture.contains("[Sync] 投递前写队列失败（" + event.event_id + "）"));

  // A deferral then does not create the row either.
  sync::defer_event(pool(), event, parent(), queued->plaintext, DeferReason::Network, "offline");
  EXPECT_FALSE(row(event.event_id));
}

// An event whose plaintext is `size` bytes, with one thumbnail-carrying attachment of `blob` bytes.
sync::SyncEvent sized_event(std::int64_t sender, std::size_t size) {
  auto event = sync::new_sync_event(
      "member_created",
      {{"client_uid", "c-big"},
       {"attachments", {{{"attachment_uid", "a1"}, {"content_hash", "h"}, {"thumbnail", {{"data", ""}}}}}}},
      sender);
  // The clock's digits are part of the serialized text, so it is set before the length is
  // measured.
  event.lamport_clock = 1;
  // Measures the event with an empty thumbnail, then fills up the difference. Each 'x' needs no
  // JSON escape and adds exactly one byte, so the total is exact. The requested size must be at
  // least this base, or the unsigned subtraction wraps around.
  std::size_t base = sync::serialize_sync_event(event)->size();
  event.data["attachments"][0]["thumbnail"]["data"] = std::string(size - base, 'x');
  return event;
}

TEST_F(Queue, BudgetTrimsAttachmentsFromOneByteOverAndRefusesWhatStaysOver) {
  auto exact = sized_event(me(), sync::kPayloadBudget);
  auto conn = side_connection();
  auto fits = sync::enqueue_outbound_event(**conn, exact, parent(), 1);
  ASSERT_TRUE(fits);
  // The limit is inclusive: a plaintext of exactly kPayloadBudget bytes is queued whole and its
  // thumbnail stays.
  EXPECT_EQ(fits->plaintext.size(), sync::kPayloadBudget);
  EXPECT_TRUE(exact.data["attachments"][0].contains("thumbnail"));

  auto over = sized_event(me(), sync::kPayloadBudget + 1);
  auto trimmed = sync::enqueue_outbound_event(**conn, over, parent(), 2);
  ASSERT_TRUE(trimmed);
  // Trimming changes the caller's own event, not just the stored text, so code that goes on using
  // the event sees what was really queued. The attachment entry remains and only its thumbnail is
  // gone.
  EXPECT_FALSE(over.data["attachments"][0].contains("thumbnail"));
  EXPECT_FALSE(nlohmann::json::parse(trimmed->plaintext)["data"]["attachments"][0].contains("thumbnail"));
  EXPECT_TRUE(row(over.event_id));

  // Too large without any attachment: refused, nothing queued.
  auto huge = sync::new_sync_event("member_created", {{"client_uid", "c-big"}, {"notes", std::string(600'000, 'x')}}, me());
  log::Capture capture;
  // With 600,000 characters of notes against a budget of 524,260 bytes and no attachment to trim,
  // the event cannot fit. It comes back as an error rather than as queued false, because there is
  // nothing here that may be sent.
  auto refused = sync::enqueue_outbound_event(**conn, huge, parent(), 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, sync::EnqueueError::Kind::OverBudget);
  EXPECT_TRUE(refused.error().message.starts_with("PAYLOAD_OVER_BUDGET: 事件 " + huge.event_id + " 超出单事件字节上限（"));
  EXPECT_FALSE(row(huge.event_id));
  EXPECT_TRUE(capture.contains("摘掉附件后仍超明文预算 524260 字节，拒绝投递"));
}

TEST_F(Queue, DeferralCountsAttemptsKeepsTheStoredRowAndQuarantinesAtTheTwentiethFailure) {
  member("c-1", me());
  custody_mark("c-1", 2);
  auto event = member_event("c-1", me());
  auto plaintext = queue(event, parent());
  auto stored = row(event.event_id)->payload;
  // Moves the client's generation on after the row was written. The deferral below must keep the
  // row's 2: taking over the 5 would make a delivery prepared under the earlier custody look
  // current.
  custody_mark("c-1", 5);

  sync::defer_event(pool(), event, parent(), plaintext, DeferReason::Network, "offline");
  auto first = row(event.event_id);
  EXPECT_EQ(first->attempts, 1);
  EXPECT_EQ(first->reason, "network");
  EXPECT_EQ(first->last_error, "offline");
  EXPECT_EQ(first->payload, stored);
  EXPECT_EQ(first->custody_gen, 2);
  EXPECT_EQ(first->claimed_at, std::nullopt);
  EXPECT_EQ(first->quarantined_at, std::nullopt);
  // The delay comes from the schedule itself because the event id is random and so is its jitter.
  // SQLite builds the expected time, which gives it the same local-time text format as the column.
  auto delay = sync::deferred_retry_schedule(event.event_id, 1).delay_seconds;
  EXPECT_EQ(first->next_attempt_at,
            text("SELECT datetime('now','localtime', ?)", fmt::format("+{} seconds", delay)));

  // Jumps to 18 attempts so that the next two failures land on either side of the limit, and marks
  // the row as claimed so that the bump can be seen to give the claim up. A claim left behind
  // would make the row look as if it were still being sent.
  exec("UPDATE sync_deferred_events SET attempts = 18, claimed_at = datetime('now','localtime') WHERE event_id = ?",
       event.event_id);
  sync::bump_deferred_attempts(pool(), event.event_id, DeferReason::ServerError, "503");
  auto nineteenth = row(event.event_id);
  EXPECT_EQ(nineteenth->attempts, 19);
  EXPECT_EQ(nineteenth->quarantined_at, std::nullopt);
  EXPECT_EQ(nineteenth->claimed_at, std::nullopt);

  log::Capture capture;
  sync::bump_deferred_attempts(pool(), event.event_id, DeferReason::ServerError, "503");
  auto twentieth = row(event.event_id);
  EXPECT_EQ(twentieth->attempts, 20);
  EXPECT_TRUE(twentieth->quarantined_at);
  // Quarantine is recorded in quarantined_at alone; the next attempt time is still filled in, so a
  // set time does not mean that the row will be retried.
  EXPECT_TRUE(twentieth->next_attempt_at);
  EXPECT_TRUE(capture.contains("[Sync] 事件 " + event.event_id +
                               " 连续失败 20 次（server_error），已转入隔离不再重试: 云端服务暂时不可用，稍后会自动重发"));

  // A row that was never queued is created by the deferral with one attempt.
  member("c-2", me());
  auto fresh = member_event("c-2", me());
  fresh.lamport_clock = 1;
  sync::defer_event(pool(), fresh, parent(), *sync::serialize_sync_event(fresh), DeferReason::PeerUnregistered, "404");
  EXPECT_EQ(row(fresh.event_id)->attempts, 1);

  // A receiver that has never signed in is waited for, however often the row was tried: it is
  // never set aside, so that her first login still receives it.
  exec("UPDATE sync_deferred_events SET attempts = 25 WHERE event_id = ?", fresh.event_id);
  log::Capture waiting;
  sync::bump_deferred_attempts(pool(), fresh.event_id, DeferReason::PeerUnregistered, "404");
  auto unregistered = row(fresh.event_id);
  EXPECT_EQ(unregistered->attempts, 26);
  EXPECT_EQ(unregistered->quarantined_at, std::nullopt);
  EXPECT_TRUE(unregistered->next_attempt_at);
  // Looks for both log lines, since the reason decides which is written: at 26 attempts a server
  // error would be reported as quarantined, while an unregistered receiver gets the ordinary
  // failure line with its count.
  EXPECT_FALSE(waiting.contains("[Sync] 事件 " + fresh.event_id + " 连续失败"));
  EXPECT_TRUE(waiting.contains("[Sync] 事件 " + fresh.event_id + " 投递失败（peer_unregistered，第 26 次）"));
  // One an earlier version quarantined is taken out of it (at the polling start) to wait the same.
  exec("UPDATE sync_deferred_events SET quarantined_at = datetime('now','localtime') WHERE event_id IN (?, ?)",
       fresh.event_id, event.event_id);
  // Both rows were just put in quarantine, but only the one waiting for a first sign-in is
  // released. The other was last refused with a server error and stays, hence the count of 1.
  EXPECT_EQ(sync::release_rows_awaiting_sign_in(pool(), me()), 1u);
  EXPECT_EQ(row(fresh.event_id)->quarantined_at, std::nullopt);
  EXPECT_TRUE(row(event.event_id)->quarantined_at);

  // A bump of a row that is gone logs and recreates nothing.
  sync::delete_delivered_deferred_event(pool(), fresh.event_id);
  log::Capture gone;
  sync::bump_deferred_attempts(pool(), fresh.event_id, DeferReason::Network, "x");
  EXPECT_FALSE(row(fresh.event_id));
  EXPECT_TRUE(gone.contains("[Sync] 重排事件失败（" + fresh.event_id + "）: 队列里已经没有这一行"));
}

TEST_F(Queue, ResumeReleasesOnlyTheSendersPausedRows) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(queue_member("c-" + std::to_string(i), parent()));
    // Leaves two rows paused by a disabled account and one by the network. The second is then
    // given to another sender, so the first is the only row that matches on both sender and
    // reason.
    sync::bump_deferred_attempts(pool(), ids.back(), i < 2 ? DeferReason::AccountDisabled : DeferReason::Network, "e");
  }
  exec("UPDATE sync_deferred_events SET sender_id = 4242 WHERE event_id = ?", ids[1]);
  EXPECT_EQ(sync::resume_account_disabled_rows(pool(), me()), 1u);
  auto resumed = row(ids[0]);
  EXPECT_EQ(resumed->reason, std::nullopt);
  EXPECT_EQ(resumed->last_error, std::nullopt);
  EXPECT_EQ(resumed->next_attempt_at, std::nullopt);
  // The failure that paused the row is wiped along with its reason, so time spent disabled does
  // not use up the twenty attempts. With the reason gone, a second resume finds nothing and
  // returns 0.
  EXPECT_EQ(resumed->attempts, 0);
  EXPECT_EQ(row(ids[1])->reason, "account_disabled");
  EXPECT_EQ(row(ids[2])->reason, "network");
  EXPECT_EQ(sync::resume_account_disabled_rows(pool(), me()), 0u);
}

// The sync's writes (the queue drain settling and rescheduling its rows, the timeline drain marking
// an entry sent) wait for one of the pool's writers' turns holding no connection: beside two turns
// taken, one of them holding SQLite's write lock, three such writes leave the rest of the pool to a
// reader, instead of each holding a connection while it waits for the lock. Each then lands.
TEST_F(Queue, SyncWritesWaitingForTheWriteLockHoldNoConnectionAReaderNeeds) {
  std::vector<std::string> ids{queue_member("c-1", parent()), queue_member("c-2", parent())};
  exec("INSERT INTO activity_logs (entity_type, entity_id, action_type, content) VALUES ('member', 1, '备注', '负载')");
  const std::int64_t entry = integer("SELECT MAX(id) FROM activity_logs").value_or(0);

  // The first latch opens once both turns are taken; the second keeps them taken until the checks
  // in between are done.
  std::latch taken(2), let_go(1);
  std::vector<std::thread> threads;
  // Whatever happens below, the turns end and every thread is joined.
  struct Ending {
    std::latch& let_go;
    std::vector<std::thread>& threads;
    bool done = false;
    // Runs its body once, though it is called both at the end of the checks and by the destructor.
    // A second run would count the latch below zero and join threads already joined.
    void now() {
      if (std::exchange(done, true)) return;
      let_go.count_down();
      for (auto& t : threads) t.join();
    }
    // Covers the early return of a failed ASSERT: destroying a thread that is still joinable ends
    // the whole process. The object is declared after the latch and the thread list, so both still
    // exist when this runs.
    ~Ending() { now(); }
  } ending{let_go, threads};
  threads.emplace_back([&] {
    auto conn = pool()->acquire_for_write();
    // BEGIN IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would wait for the
    // first write statement.
    EXPECT_TRUE(conn && (*conn)->exec("BEGIN IMMEDIATE"));
    // Counted down even when the acquire or the BEGIN failed; otherwise the test would wait on
    // this latch forever instead of reporting the failure.
    taken.count_down();
    let_go.wait();
    if (conn) {
      EXPECT_TRUE((*conn)->exec("COMMIT"));
    }
  });
  threads.emplace_back([&] {
    // Takes the second turn without opening a transaction. It shows that a writer's turn is what
    // the later writes wait for, whether or not its holder has the write lock.
    auto conn = pool()->acquire_for_write();
    EXPECT_TRUE(conn);
    taken.count_down();
    let_go.wait();
  });
  // The three writes may start only after both turns are gone, or one of them could take a turn
  // and finish before the waiting is measured.
  taken.wait();

  std::atomic<bool> marked{false};
  threads.emplace_back([&] { sync::delete_delivered_deferred_event(pool(), ids[0]); });
  threads.emplace_back([&] { sync::bump_deferred_attempts(pool(), ids[1], DeferReason::Network, "offline"); });
  threads.emplace_back([&] { marked = sync::mark_published(pool(), entry).has_value(); });
  ASSERT_TRUE(eventually([&] { return pool()->waiting() == 3; }))
      << "the writes wait for a turn: " << pool()->waiting() << " waiting, " << pool()->lock_waits().waiting()
      << " for the lock";
  // A write that had taken a connection and run into the lock would be counted here, so zero,
  // together with three waiting for a turn, shows where they are standing.
  EXPECT_EQ(pool()->lock_waits().waiting(), 0) << "no connection waits for the write lock beside the turns";
  {
    auto reader = pool()->acquire();
    ASSERT_TRUE(reader) << reader.error();
    // Still two rows: the delete has not run, because its thread is waiting for a turn.
    EXPECT_EQ((*reader)->query_int("SELECT COUNT(*) FROM sync_deferred_events")->value_or(-1), 2);
  }
  // Joins the threads before the results are read; without that the rows and the flag could be
  // checked while the writes are still under way.
  ending.now();
  EXPECT_FALSE(row(ids[0]));
  EXPECT_EQ(row(ids[1])->attempts, 1);
  EXPECT_TRUE(marked);
  EXPECT_TRUE(text("SELECT sync_published_at FROM activity_logs WHERE id = ?", entry));
}

TEST(DeferReasonTexts, EveryReasonHasItsCodeAndUserText) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"key_rotation", "对端密钥轮换中，稍后会自动重发"},
      {"network", "网络连接失败，本机将在网络恢复后自动重发"},
      {"peer_unregistered", "对方设备尚未登录过，登录后会自动送达"},
      {"server_error", "云端服务暂时不可用，稍后会自动重发"},
      {"permanent", "云端拒绝了这条记录，重复发送也无法成功"},
      {"no_recipient", "目标设备已不在您的下属列表，未投递"},
      {"ownership_gate", "目标设备判定这条记录不属于它，已拒绝接收"},
      {"key_unavailable", "本机未取得解密密钥，这条记录尚未发出；密钥就绪后会重新尝试"},
      {"undecodable_payload", "这条记录的字段在本机已无法解出，重复发送也不会成功"},
      {"local_storage", "本机写入待发队列失败，请重启应用后重新转交"},
      {"awaiting_handover", "等待接手方确认收到客户资料，确认后自动送达"},
      {"account_disabled", "账号已被停用，同步已停止；恢复在职后自动继续"},
      {"custody_stale", "客户归属已变更，这条投递已自动作废（无需处理）"},
  };
  // The position in the table is cast to the enum, so the rows must stand in the order the reasons
  // are declared, and a new reason needs its row at the same place. Codes are what the queue and
  // receipt rows store, so changing one leaves rows already written with a code that no longer
  // parses.
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto reason = static_cast<DeferReason>(i);
    EXPECT_EQ(sync::defer_reason_code(reason), table[i].first);
    EXPECT_EQ(sync::defer_reason_user_text(reason), table[i].second);
    EXPECT_EQ(sync::parse_defer_reason(table[i].first), reason);
  }
  // Parsing is case-sensitive, and an unknown code gives no reason rather than a default one.
  EXPECT_EQ(sync::parse_defer_reason("Network"), std::nullopt);
}

TEST_F(Queue, ReceiptKeepsADeliveryOfTheSameEventAndRestartsForANewOne) {
  auto write = [&](std::string_view event_id, DeliveryState state, std::optional<DeferReason> reason,
                   nlohmann::json id = 5) {
    nlohmann::json event = {{"event_type", "member_updated"}, {"data", {{"client_uid", "c-1"}, {"id", id}}}};
    sync::record_delivery_receipt(pool(), event.dump(), event_id, me(), parent(), state, reason);
  };
  write("e1", DeliveryState::Pending, DeferReason::Network);
  EXPECT_EQ(receipt("c-1", parent())->state, "pending");
  write("e1", DeliveryState::Delivered, std::nullopt);
  write("e1", DeliveryState::Pending, DeferReason::Network);  // a late write for the delivered event
  auto kept = receipt("c-1", parent());
  EXPECT_EQ(kept->state, "delivered");
  EXPECT_EQ(kept->reason, std::nullopt);
  // Counts all three writes for e1, including the late one whose state was turned away.
  EXPECT_EQ(kept->attempts, 3);

  // A new event with an id that is no integer: state restarts, the stored member id stays.
  write("e2", DeliveryState::Pending, DeferReason::ServerError, 5.5);
  auto renewed = receipt("c-1", parent());
  EXPECT_EQ(renewed->state, "pending");
  EXPECT_EQ(renewed->reason, "server_error");
  // 5.5 is a number but no integer, so it is not used as a member id and the 5 from the earlier
  // event survives.
  EXPECT_EQ(renewed->member_id, 5);
  EXPECT_EQ(renewed->event_id, "e2");

  // No event id never keeps a delivery and keeps the stored id.
  write("e2", DeliveryState::Delivered, std::nullopt);
  sync::record_state(pool(), "c-1", std::nullopt, me(), parent(), DeliveryState::Failed, DeferReason::Permanent, "corr",
                     std::nullopt);
  auto unnamed = receipt("c-1", parent());
  EXPECT_EQ(unnamed->state, "failed");
  EXPECT_EQ(unnamed->event_id, "e2");

  log::Capture capture;
  // The event id is new, which would normally restart the state, yet Unknown is refused before
  // that: the row keeps its failure and a warning is logged.
  sync::record_state(pool(), "c-1", 5, me(), parent(), DeliveryState::Unknown, std::nullopt, "e3", "e3");
  EXPECT_EQ(receipt("c-1", parent())->state, "failed");
  EXPECT_TRUE(capture.contains("[corvalen::sync::delivery][WARN] [Sync] 拒绝把 unknown 写进投递回执"));
}

TEST_F(Queue, ReceiptsAreWrittenOnlyForMemberEventsWithAClient) {
  // The first two have a client but the wrong event type; the last two are member events whose
  // client_uid is empty or absent. Either lack alone is enough to skip the receipt.
  const std::vector<std::pair<std::string, nlohmann::json>> skipped = {
      {"activity_log_created", {{"client_uid", "c-1"}}},
      {"key_rotation", {{"client_uid", "c-1"}}},
      {"member_created", {{"client_uid", ""}, {"id", 5}}},
      {"member_deleted", {{"id", 5}}},
  };
  for (const auto& [type, data] : skipped) {
    nlohmann::json event = {{"event_type", type}, {"data", data}};
    sync::record_delivery_receipt(pool(), event.dump(), "e", me(), parent(), DeliveryState::Delivered, std::nullopt);
  }
  log::Capture capture;
  sync::record_delivery_receipt(pool(), "not json", "e-bad", me(), parent(), DeliveryState::Delivered, std::nullopt);
  EXPECT_TRUE(capture.contains(
      "[corvalen::sync::sync_hooks::delivery_gates][WARN] [Sync] 收据落库跳过：事件载荷不是合法 JSON（e-bad）"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM client_delivery_states"), 0);

  using Key = sync::RecipientClientKey;
  EXPECT_TRUE(sync::recipient_client_uid_writer({}).empty());
  // Gives one key for each input, in input order, so a result can be matched to its event by
  // position. Unusable parts are blanked rather than dropped: the string "7" becomes id 0, an
  // empty client_uid becomes none, and a value that is no object yields both.
  EXPECT_EQ(sync::recipient_client_uid_writer({{{"client_uid", ""}, {"id", 5}},
                                               {{"client_uid", "c-2"}, {"id", "7"}},
                                               nlohmann::json::array(),
                                               {{"client_uid", "c-3"}, {"id", 9}}}),
            (std::vector<Key>{{5, std::nullopt}, {0, "c-2"}, {0, std::nullopt}, {9, "c-3"}}));
}

TEST_F(Queue, OwnershipEdgesAreReadAfreshAndUnknownWithoutTheSendersOwnRow) {
  auto conn = side_connection();
  EXPECT_EQ(sync::ownership_edge_recheck(**conn, me()), (sync::OwnershipEdges{parent(), {}, true}));
  for (std::int64_t child : {7001, 7002, 7003}) matchmaker_row(child, "下级", parent());

  // A parent equal to the account itself, 0 or NULL is no parent; children never include the account.
  // A stored parent equal to the account itself, 0, negative or NULL is no parent; the children never
  // include the account.
  for (const std::optional<std::int64_t>& stored :
       {std::optional<std::int64_t>(parent()), std::optional<std::int64_t>(0), std::optional<std::int64_t>(-5),
        std::optional<std::int64_t>()}) {
    ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE((*conn)->execute("UPDATE matchmakers SET parent_matchmaker_id = ? WHERE id = ?", stored, parent()));
    auto edges = sync::ownership_edge_recheck(**conn, parent());
    EXPECT_TRUE(edges.known);
    EXPECT_EQ(edges.parent, std::nullopt);
    std::vector<std::int64_t> children = edges.children;
    // Sorted here because the order of the children is not part of what is checked.
    std::ranges::sort(children);
    EXPECT_EQ(children, (std::vector<std::int64_t>{me(), 7001, 7002, 7003}));
  }

  log::Capture capture;
  auto unknown = sync::ownership_edge_recheck(**conn, 999'999);
  EXPECT_FALSE(unknown.known);
  // An unknown result has the same empty parent and children as an account with no edges; only the
  // known flag tells them apart. Callers must look at it first, since known but empty edges void
  // the sender's whole queue.
  EXPECT_EQ(unknown, sync::OwnershipEdges{});
  EXPECT_TRUE(capture.contains("[Sync] 复查上级归属边失败（sender=999999），本轮跳过排空"));

  exec("DROP TABLE client_backfill_marks");
  EXPECT_FALSE(sync::read_client_backfill_version(**conn, "c-1"));
}

TEST_F(Queue, WorkOrderReceiversFollowOnlyDirectEdges) {
  const std::int64_t a = parent(), s = me(), t = sibling(), k = 8001;
  matchmaker_row(t, "张红娘", a);
  matchmaker_row(k, "下级", s);
  member("own", s);
  member("sib", t);
  member("adm", a);
  member("sub", k);
  member("ownerless", k);
  // Clears the owner after the insert, giving a client that exists but belongs to nobody. It
  // should add no receiver, just like the uid "nobody" that has no row.
  exec("UPDATE members SET matchmaker_id = NULL WHERE client_uid = 'ownerless'");
  auto conn = side_connection();
  struct Case {
    std::int64_t sender;
    const char *initiator, *target;
    std::vector<std::int64_t> receivers;
  };
  // The sender's parent always receives; a client's owner is added only when it is a direct child
  // of the sender. So s sending about "sub" reaches a and k, with k listed once although it owns
  // both sides, while a sending about "sub" reaches no one, as k is the child of s. Lists come in
  // ascending order, hence the min and max for s and t.
  for (const auto& c : std::vector<Case>{
           {s, "own", "own", {a}},
           {s, "own", "sib", {a}},
           {s, "own", "adm", {a}},
           {s, "sub", "sub", {a, k}},
           {s, "ownerless", "nobody", {a}},
           {a, "own", "sib", {std::min(s, t), std::max(s, t)}},
           {a, "adm", "own", {s}},
           {a, "adm", "adm", {}},
           {a, "sub", "adm", {}},
       }) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.sender, c.initiator, c.target));
    auto receivers = sync::resolve_receivers(**conn, c.sender, c.initiator, c.target);
    ASSERT_TRUE(receivers) << receivers.error();
    EXPECT_EQ(*receivers, c.receivers);
  }
  exec("DROP TABLE members");
  auto failed = sync::resolve_receivers(**conn, s, "own", "sib");
  // A failed lookup is an error, not an empty list, because an empty list is a valid answer
  // meaning that nobody needs the event.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("查询客户 own 的归属失败: ")) << failed.error();
}

TEST_F(Queue, PayloadCustodyChecksGenerationThenTheLocalOwner) {
  member("c-1", me());
  custody_mark("c-1", 3);
  member("c-0", me());
  auto verdict = [&](nlohmann::json payload, std::int64_t row_gen) {
    return sync::check_payload_custody(pool(), payload.dump(), row_gen);
  };
  auto pass = [](const sync::PayloadCustodyVerdict& v) { return std::holds_alternative<sync::CustodyPass>(v); };
  // The stale verdict's content, none for any other verdict.
  auto stale = [](const sync::PayloadCustodyVerdict& v) -> std::optional<sync::CustodyStale> {
    if (const auto* s = std::get_if<sync::CustodyStale>(&v)) return *s;
    return std::nullopt;
  };
  nlohmann::json mine = {{"event_type", "member_updated"}, {"data", {{"client_uid", "c-1"}, {"matchmaker_id", me()}}}};

  EXPECT_TRUE(pass(verdict(mine, 3)));
  // A payload that cannot be parsed names no client to judge, so this check lets it through.
  EXPECT_TRUE(pass(sync::check_payload_custody(pool(), "not json", 0)));
  auto deleted = mine;
  deleted["event_type"] = "member_deleted";
  // A delete passes although the row's generation 0 differs from the client's 3: neither the
  // generation nor the owner is held against it.
  EXPECT_TRUE(pass(verdict(deleted, 0)));
  auto fractional = mine;
  // 3.0 is a floating-point value in JSON, not an integer, so the payload claims no usable owner.
  // It passes even with generation 0 against 3, which shows that the claim is needed before either
  // comparison is made.
  fractional["data"]["matchmaker_id"] = 3.0;
  EXPECT_TRUE(pass(verdict(fractional, 0)));

  auto old_generation = stale(verdict(mine, 2));
  ASSERT_TRUE(old_generation);
  // The generations, 2 against 3, already settle it, so the local owner is not reported, though
  // the client does belong to the claimed owner here.
  EXPECT_EQ(old_generation->local_owner, std::nullopt);
  EXPECT_EQ(old_generation->claimed_owner, me());

  // No "data": the top level is judged; generation 0 and no mark agree, then the owner decides.
  auto other_owner = stale(verdict({{"client_uid", "c-0"}, {"matchmaker_id", parent()}}, 0));
  ASSERT_TRUE(other_owner);
  EXPECT_EQ(other_owner->local_owner, me());
  auto no_member = stale(verdict({{"client_uid", "c-gone"}, {"matchmaker_id", me()}}, 0));
  ASSERT_TRUE(no_member);
  // The same empty local owner as for an old generation, but reached differently: the generations
  // agree at 0 and there is no member row to own. The field alone does not tell the two cases
  // apart.
  EXPECT_EQ(no_member->local_owner, std::nullopt);

  exec("DROP TABLE client_backfill_marks");
  // A failed read is its own verdict, neither pass nor stale, so a database error is not mistaken
  // for a change of custody.
  EXPECT_TRUE(std::holds_alternative<sync::CustodyUndetermined>(verdict(mine, 3)));
}

TEST_F(Queue, VoidingDropsEveryRowOfARevokedReceiverWhateverItsState) {
  matchmaker_row(7001, "下级", me());
  auto to_parent = queue_member("c-p", parent());
  auto to_child = queue_member("c-k", 7001);
  // 9001 is neither the parent nor a child of the sender, which is all that makes a receiver
  // revoked. Its three rows are quarantined, gated and undecodable in turn, and each would be
  // missed by a cleanup that looked only at rows ready to send.
  auto quarantined = queue_member("c-q", 9001);
  exec("UPDATE sync_deferred_events SET quarantined_at = datetime('now','localtime') WHERE event_id = ?", quarantined);
  auto notice = sync::new_sync_event("member_transferred", {{"client_uid", "c-g"}}, me());
  queue(notice, 9001, sync::HandoverGate{"c-g", 9001});
  auto undecodable = queue_member("c-u", 9001);
  // Keeps the prefix of an encrypted payload but leaves nothing that decrypts. The row is still
  // dropped, since its receiver is a column of its own; just the receipt needs the client named
  // inside the payload.
  exec("UPDATE sync_deferred_events SET payload = 'q1:AAAA' WHERE event_id = ?", undecodable);

  log::Capture capture;
  auto edges = sync::ownership_edge_recheck(pool(), me());
  // The edges must be read after the child was added, otherwise the row for 7001 would be voided
  // too.
  EXPECT_EQ(sync::void_revoked_receiver_rows(pool(), me(), edges), 3u);
  EXPECT_TRUE(row(to_parent));
  EXPECT_TRUE(row(to_child));
  EXPECT_EQ(queued_rows(), 2);
  EXPECT_TRUE(capture.contains("[Sync] 收件人已被撤销，作废 3 条在队事件（含被托管闸挡住的那些）"));
  auto voided = receipt("c-q", 9001);
  ASSERT_TRUE(voided);
  EXPECT_EQ(voided->state, "failed");
  EXPECT_EQ(voided->reason, "no_recipient");
  EXPECT_FALSE(receipt("c-u", 9001));  // its payload could not be read

  // Readable but empty edges void everything.
  EXPECT_EQ(sync::void_revoked_receiver_rows(pool(), me(), sync::OwnershipEdges{std::nullopt, {}, true}), 2u);
  EXPECT_EQ(queued_rows(), 0);
}

}  // namespace
}  // namespace corvalen::test
