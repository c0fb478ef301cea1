// `get_sync_status` and `get_conflict_history` as the sync panel calls them, over a real account
// database whose sync tables are seeded with the states the appliers, the queue and the receipts
// leave behind; the replies are compared whole, key order included.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <fmt/format.h>

#include "support/account_db.hpp"
#include "sync/conflict_resolver.hpp"

namespace corvalen::test {
namespace {

// The account the database is opened for and the one every status request names. kParent receives
// the rows written by defer and receipt and sends the held envelopes; kOther marks rows that
// belong to someone else, so a query that forgets to filter by account changes a count.
constexpr std::int64_t kMe = 7;
constexpr std::int64_t kParent = 3;
constexpr std::int64_t kOther = 9;

// Expected diagnostic for the reason code "network". The large reply below takes it in three
// places: the grouped queue reasons, the receipt of c-1 and the stopped event d-2.
const std::string kNetworkText = "网络连接失败，本机将在网络恢复后自动重发";

// gtest builds a new fixture object for each test, so no test sees rows seeded by another. Tests
// write rows straight through conn and read them back only through the commands, which keeps the
// seeding independent of the code under test.
class SyncStatusTest : public ::testing::Test {
 protected:
  // SQLite keeps the foreign_keys setting per connection, so this relaxes the checks for
  // statements run through conn only. The check is an EXPECT because gtest's ASSERT macros return
  // from the enclosing function and do not compile in a constructor.
  SyncStatusTest() : db(app, kMe), conn(db.connect()) {
    // Parent ids such as 0 name no row; the checks of the matchmakers table are not the point here.
    EXPECT_TRUE(conn.exec("PRAGMA foreign_keys = OFF"));
  }

  // Parses the wire text rather than using reply.value, because ordered_json keeps the keys in the
  // order they were sent and its comparison is sensitive to that order. The function returns a
  // value, so it can only use EXPECT: after a failed call it still goes on to parse.
  nlohmann::ordered_json status() {
    auto reply = invoke(app, "get_sync_status", {{"matchmakerId", kMe}});
    EXPECT_TRUE(reply.ok) << reply.value;
    return nlohmann::ordered_json::parse(reply.wire);
  }
  // A failed ASSERT returns from this helper only. The test is marked as failed but carries on
  // with its next line, so the first reported failure is the one to read.
  void sql(const std::string& statement) { ASSERT_TRUE(conn.exec(statement)) << statement; }
  // Deletes before it inserts, so a test can call it repeatedly and the last outcome replaces the
  // one before; std::nullopt leaves no row at all. The value is bound as a parameter, so JSON
  // quotes and deliberately broken text are stored unchanged.
  void set_outcome(const std::optional<std::string>& value) {
    sql("DELETE FROM settings WHERE key = 'sync_last_apply_outcome'");
    if (value) {
      ASSERT_TRUE(conn.execute("INSERT INTO settings (key, value) VALUES ('sync_last_apply_outcome', ?)", *value));
    }
  }
  // Queues one event from sender to kParent. A null pointer for reason or last_error is stored as
  // SQL NULL, while an empty string would be stored as text. The payload is always an empty
  // object, so a stopped row made here has no client to name.
  void defer(const std::string& id, std::int64_t sender, const char* reason, const char* last_error,
             const std::string& created_at, bool quarantined = false) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO sync_deferred_events (event_id, sender_id, receiver_id, event_type, payload, created_at, "
        "last_error, reason, quarantined_at) VALUES (?, ?, ?, 'member_created', '{}', ?, ?, ?, ?)",
        id, sender, kParent, created_at, last_error ? std::optional<std::string>(last_error) : std::nullopt,
        reason ? std::optional<std::string>(reason) : std::nullopt,
        quarantined ? std::optional<std::string>("2026-03-01 00:00:00") : std::nullopt));
  }
  // Writes one delivery receipt addressed to kParent. The member id is 11 for every receipt and no
  // event id is set, so a client name in the reply can only be told apart by client_uid, and no
  // receipt is tied to a queued event.
  void receipt(const std::string& uid, std::int64_t sender, const std::string& state,
               std::optional<std::string> reason, const std::string& updated_at) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO client_delivery_states (client_uid, member_id, sender_id, receiver_id, state, reason, "
        "correlation_id, updated_at) VALUES (?, 11, ?, ?, ?, ?, 'corr', ?)",
        uid, sender, kParent, state, reason, updated_at));
  }

  // The order of these three members matters: C++ initialises them as declared, db needs app and
  // conn needs db. They are destroyed in reverse, so the connection goes before the database and
  // the app it came from.
  TestApp app;
  AccountDb db;
  db::Connection conn;
};

// Compares the dumped text, which fixes key order and the difference between null and zero. Counts
// start at 0 and lists are empty, while values that are not known yet, such as parentLinked and
// cloudReachable, are null rather than false.
TEST_F(SyncStatusTest, AnAccountWithNothingRecordedReportsZerosAndNulls) {
  EXPECT_EQ(status().dump(),
            R"({"lastSyncAt":null,"lastCloudContactAt":null,"lamportClock":0,"failedEventsCount":0,"lastApplyFailedAt":null,)"
            R"("lastApplyError":null,"heldEventsCount":0,"refusedEventsCount":0,"heldReasons":[],"deferredEventsCount":0,"deferredLastError":null,"deferredReasons":[],)"
            R"("deferredQuarantinedCount":0,"parentLinked":null,"deliveryReceipts":[],"deliveryPendingTotal":0,)"
            R"("deliveryFailedTotal":0,"refusedClients":[],"awaitingSignInCount":0,"awaitingSignIn":[],)"
            R"("deliveryAwaitingSignInTotal":0,"stoppedEventsCount":0,)"
            R"("stoppedEvents":[],"cloudReachable":null,"restoreAwaiting":[]})");
}

TEST_F(SyncStatusTest, ShowsTheSeededClockQueueParentAndReceiptsExactly) {
  // The stored time has a space and no zone, and the reply is expected to give it as
  // 2026-03-01T08:09:10Z. Receipt times, by contrast, come back exactly as stored.
  ASSERT_TRUE(conn.execute("INSERT INTO sync_metadata (matchmaker_id, lamport_clock, last_sync_at) VALUES (?, 42, ?)",
                           kMe, "2026-03-01 08:09:10"));
  // A second account's clock with a higher value: the reply must say 42, so neither the maximum
  // nor an arbitrary row will do.
  ASSERT_TRUE(conn.execute("INSERT INTO sync_metadata (matchmaker_id, lamport_clock) VALUES (?, 99)", kOther));
  // Two failures without an error text: the time is still shown, lastApplyError stays null, and
  // failedEventsCount is 2.
  set_outcome(R"({"applied":5,"at":"2026-03-02T01:02:03+00:00","error":null,"failed":2,"skipped":0})");
  ASSERT_TRUE(conn.execute("INSERT INTO matchmakers (id, name, role, status) VALUES (?, '王老板', '管理员', '在职')",
                           kParent));
  ASSERT_TRUE(conn.execute(
      "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES (?, '李红娘', '红娘', '在职', ?)",
      kMe, kParent));

  // Reasons network, network, none and an unknown code; one row quarantined; another sender's row.
  defer("d-1", kMe, "network", "timeout A", "2026-03-01 10:00:00");
  // The newest of this sender's rows, but without an error text. deferredLastError is therefore
  // expected from d-3 at 11:00, "timeout C", and not as null. Being quarantined, the row still
  // counts among the four deferred events and is also the single stopped one.
  defer("d-2", kMe, "network", nullptr, "2026-03-01 12:00:00", true);
  // A missing reason is grouped under "pending", whereas the unknown code of d-4 keeps its own
  // name. Both groups get the same general diagnostic, and the network group with its two rows
  // comes before them.
  defer("d-3", kMe, nullptr, "timeout C", "2026-03-01 11:00:00");
  defer("d-4", kMe, "mystery", nullptr, "2026-03-01 09:00:00");
  // Later than every row of kMe and carrying an error, so without the sender filter the count
  // would be 5 and the last error "not mine".
  defer("d-9", kOther, "permanent", "not mine", "2026-03-02 00:00:00");

  // Receipts: a known reason, a reason in the wrong case, a client without a member, no reason; a
  // delivered one and another sender's, which are not listed.
  ASSERT_TRUE(conn.execute("INSERT INTO members (matchmaker_id, name, gender, client_uid) VALUES (?, '林小姐', 'female', 'c-1')",
                           kMe));
  // The only receipt whose client_uid has a member row, hence the only one with a clientName. All
  // four listed receipts share member id 11, so a lookup by that id could not give this result.
  receipt("c-1", kMe, "pending", "network", "2026-03-01 10:00:04");
  // Reason codes are matched with their case: "Network" is returned as stored but gets a null
  // diagnostic, unlike an unknown reason in the queue groups, which gets a general text.
  receipt("c-2", kMe, "failed", "Network", "2026-03-01 10:00:03");
  receipt("c-3", kMe, "failed", "permanent", "2026-03-01 10:00:02");
  receipt("c-4", kMe, "pending", std::nullopt, "2026-03-01 10:00:01");
  // This receipt and the next are newer than the four listed ones, so a missing filter on state or
  // sender would put them at the top of the list. The totals are 4 and 2 because
  // deliveryPendingTotal covers pending and failed together, and deliveryFailedTotal only the
  // failed part.
  receipt("c-5", kMe, "delivered", std::nullopt, "2026-03-01 10:00:09");
  receipt("c-6", kOther, "failed", "network", "2026-03-01 10:00:08");

  auto got = status();
  // Doubled braces are fmt's escape for literal JSON braces, and {0} is replaced by kNetworkText.
  // The result is parsed into ordered_json, so the comparison ignores white space but not key
  // order.
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(fmt::format(
      R"({{"lastSyncAt":"2026-03-01T08:09:10Z","lastCloudContactAt":null,"lamportClock":42,"failedEventsCount":2,)"
      R"("lastApplyFailedAt":"2026-03-02T01:02:03+00:00","lastApplyError":null,"heldEventsCount":0,"refusedEventsCount":0,"heldReasons":[],"deferredEventsCount":4,)"
      R"("deferredLastError":"timeout C","deferredReasons":[)"
      R"({{"reason":"network","count":2,"diagnostic":"{0}"}},)"
      R"({{"reason":"mystery","count":1,"diagnostic":"正在尝试发送"}},)"
      R"({{"reason":"pending","count":1,"diagnostic":"正在尝试发送"}}],)"
      R"("deferredQuarantinedCount":1,"parentLinked":true,"deliveryReceipts":[)"
      R"({{"clientUid":"c-1","clientName":"林小姐","memberId":11,"receiverId":3,"state":"pending","reason":"network",)"
      R"("diagnostic":"{0}","updatedAt":"2026-03-01 10:00:04"}},)"
      R"({{"clientUid":"c-2","clientName":null,"memberId":11,"receiverId":3,"state":"failed","reason":"Network",)"
      R"("diagnostic":null,"updatedAt":"2026-03-01 10:00:03"}},)"
      R"({{"clientUid":"c-3","clientName":null,"memberId":11,"receiverId":3,"state":"failed","reason":"permanent",)"
      R"("diagnostic":"云端拒绝了这条记录，重复发送也无法成功","updatedAt":"2026-03-01 10:00:02"}},)"
      R"({{"clientUid":"c-4","clientName":null,"memberId":11,"receiverId":3,"state":"pending","reason":null,)"
      R"("diagnostic":null,"updatedAt":"2026-03-01 10:00:01"}}],)"
      R"("deliveryPendingTotal":4,"deliveryFailedTotal":2,"refusedClients":[],"awaitingSignInCount":0,"awaitingSignIn":[],)"
      R"("deliveryAwaitingSignInTotal":0,)"
      R"("stoppedEventsCount":1,"stoppedEvents":[{{"eventId":"d-2","eventType":"member_created","receiverId":3,)"
      R"("receiverName":"王老板","clientUid":null,"clientName":null,"reason":"network","diagnostic":"{0}"}}],)"
      R"("cloudReachable":null,"restoreAwaiting":[]}})",
      kNetworkText));
  EXPECT_EQ(got, expected) << got.dump(1);
}

// Events for colleagues who never signed in wait, by receiver with her name, and are not among the
// stopped rows even when an older version quarantined them; a stopped row names the client it is
// about, from its receipt or else from its payload, so that the page can say whom to retry.
TEST_F(SyncStatusTest, NeverSignedInReceiversWaitApartAndStoppedRowsNameTheirClient) {
  sql("INSERT INTO matchmakers (id, name, role, status) VALUES (4, '赵红娘', '红娘', '在职'), (5, '钱红娘', '红娘', '在职'), "
      "(3, '李红娘', '红娘', '在职')");
  sql("INSERT INTO members (matchmaker_id, name, gender, client_uid) VALUES (3, '林小姐', 'female', 'c-1'), "
      "(3, '周小姐', 'female', 'c-2')");
  // Unlike defer, this sets the receiver, type and payload as well, which decide how a row is
  // grouped and which client it names. A null quarantined_at means the event is still in the
  // queue.
  auto queued = [&](const std::string& id, std::int64_t sender, std::int64_t receiver, const char* type,
                    const std::string& payload, const char* reason, const char* quarantined_at) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO sync_deferred_events (event_id, sender_id, receiver_id, event_type, payload, created_at, reason, "
        "quarantined_at) VALUES (?, ?, ?, ?, ?, '2026-03-01 08:00:00', ?, ?)",
        id, sender, receiver, type, payload, reason,
        quarantined_at ? std::optional<std::string>(quarantined_at) : std::nullopt));
  };
  queued("w-1", kMe, 4, "member_created", "{}", "peer_unregistered", nullptr);
  queued("w-2", kMe, 4, "member_updated", "{}", "peer_unregistered", "2026-03-01 09:00:00");
  queued("w-3", kMe, 5, "member_created", "{}", "peer_unregistered", nullptr);
  // The three stopped rows cover the ways to find a client: s-1 has an empty payload and gets c-1
  // from the receipt carrying its event id, s-2 has c-2 in its payload, and s-3 speaks only of a
  // work order, so its client stays null.
  queued("s-1", kMe, 3, "member_updated", "{}", "server_error", "2026-03-01 10:00:00");
  queued("s-2", kMe, 3, "member_updated", R"({"data":{"client_uid":"c-2"}})", "permanent", "2026-03-01 11:00:00");
  queued("s-3", kMe, 3, "work_order_upsert", R"({"data":{"work_order_uid":"wo-1"}})", "permanent", "2026-03-01 12:00:00");
  queued("x-1", kOther, 3, "member_updated", "{}", "permanent", "2026-03-01 10:00:00");
  ASSERT_TRUE(conn.execute(
      "INSERT INTO client_delivery_states (client_uid, member_id, sender_id, receiver_id, state, reason, event_id, "
      "correlation_id, updated_at) VALUES ('c-1', 1, ?, 3, 'pending', 'server_error', 's-1', 'corr', '2026-03-01 10:00:00')",
      kMe));

  // A delivery that waits for her too (and a failed one, which is no waiting).
  ASSERT_TRUE(conn.execute(
      "INSERT INTO client_delivery_states (client_uid, member_id, sender_id, receiver_id, state, reason, event_id, "
      "correlation_id, updated_at) VALUES ('c-3', 3, ?, 4, 'pending', 'peer_unregistered', 'w-1', 'corr', "
      "'2026-03-01 10:00:00'), ('c-4', 4, ?, 4, 'failed', 'peer_unregistered', NULL, 'corr', '2026-03-01 10:00:00')",
      kMe, kMe));

  auto got = status();
  // Three undelivered receipts, c-1, c-3 and c-4, of which only c-3 is both pending and
  // peer_unregistered. A failed receipt counts in the total but not as waiting for a sign-in.
  EXPECT_EQ(got["deliveryPendingTotal"], 3);
  EXPECT_EQ(got["deliveryAwaitingSignInTotal"], 1);
  // All six rows of kMe: w-1 to w-3 and s-1 to s-3. Four of them have a quarantine time, w-2 among
  // them, yet stoppedEventsCount is 3 because w-2 is counted with those awaiting sign-in.
  EXPECT_EQ(got["deferredEventsCount"], 6);
  EXPECT_EQ(got["deferredQuarantinedCount"], 4);
  EXPECT_EQ(got["awaitingSignInCount"], 3);
  EXPECT_EQ(got["awaitingSignIn"].dump(),
            R"([{"receiverId":4,"receiverName":"赵红娘","count":2},{"receiverId":5,"receiverName":"钱红娘","count":1}])");
  EXPECT_EQ(got["stoppedEventsCount"], 3);
  // Flattens each stopped event into strings so that one comparison covers order and content. A
  // "-" stands for null in the two client fields; a null in the other fields would make the
  // conversion to string throw.
  std::vector<std::vector<std::string>> stopped;
  for (const auto& e : got["stoppedEvents"]) {
    stopped.push_back({e["eventId"], e["receiverName"], e["clientUid"].is_null() ? "-" : e["clientUid"].get<std::string>(),
                       e["clientName"].is_null() ? "-" : e["clientName"].get<std::string>(), e["diagnostic"]});
  }
  EXPECT_EQ(stopped, (std::vector<std::vector<std::string>>{
                         {"s-1", "李红娘", "c-1", "林小姐", "云端服务暂时不可用，稍后会自动重发"},
                         {"s-2", "李红娘", "c-2", "周小姐", "云端拒绝了这条记录，重复发送也无法成功"},
                         {"s-3", "李红娘", "-", "-", "云端拒绝了这条记录，重复发送也无法成功"},
                     }));
}

TEST_F(SyncStatusTest, TheLastApplyOutcomeShowsItsTimeOnlyWithFailuresOrAnError) {
  struct Case {
    std::string label;
    std::optional<std::string> stored;
    std::string expected;  // failedEventsCount, lastApplyFailedAt, lastApplyError
  };
  // A time is reported only beside a failure count above zero or an error text, which is why T1 of
  // the clean round is hidden. Values of the wrong type are dropped, not converted: the string "2"
  // gives 0. The last number is 2^64-1, which does not fit a signed 64-bit count; it must become
  // 0, not -1, and with no failure left T4 is hidden too.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, R"([0,null,null])"},
      {"not JSON", "{applied", R"([0,null,null])"},
      {"a clean round", R"({"applied":1,"at":"T1","error":null,"failed":0,"skipped":0})", R"([0,null,null])"},
      {"failures", R"({"applied":1,"at":"T2","error":null,"failed":2,"skipped":0})", R"([2,"T2",null])"},
      {"an error", R"({"applied":0,"at":"T3","error":"Network error polling events: x","failed":0,"skipped":0})",
       R"([0,"T3","Network error polling events: x"])"},
      {"members of another kind", R"({"at":5,"error":7,"failed":"2"})", R"([0,null,null])"},
      {"a count beyond 64 bits", R"({"at":"T4","failed":18446744073709551615})", R"([0,null,null])"},
  };
  // All cases share one database; set_outcome removes the previous row, so the order of the cases
  // does not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_outcome(c.stored);
    auto got = status();
    nlohmann::ordered_json triple = {got["failedEventsCount"], got["lastApplyFailedAt"], got["lastApplyError"]};
    EXPECT_EQ(triple.dump(), c.expected);
  }
}

// What the holding store keeps: the waiting groups are listed and counted together, the failures
// count as failed events, and while they stand the panel keeps a time for them, also after a round
// that retried them and recorded no failure of its own.
TEST_F(SyncStatusTest, HeldEnvelopesAreCountedAsTheyAreListedAndTheirFailuresKeepATime) {
  // Stores an envelope from kParent to kMe. The detail is built from the id, so the expected error
  // text shows which envelope it was taken from; held_at serves as the last attempt as well.
  auto hold = [&](const std::string& id, const std::string& reason, const std::string& held_at) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO sync_held_envelopes (event_id, sender_id, receiver_id, encrypted_payload, signature, reason, "
        "detail, app_version, held_at, last_tried_at) VALUES (?, ?, ?, 'aa', 'bb', ?, ?, 'v', ?, ?)",
        id, kParent, kMe, reason, "why " + id, held_at, held_at));
  };
  hold("h-1", "not_yet", "2026-03-01 09:00:00");
  hold("h-2", "not_yet", "2026-03-01 09:01:00");
  hold("h-3", "key_changed", "2026-03-01 09:02:00");
  hold("h-4", "undecryptable", "2026-03-01 08:30:00");
  hold("h-5", "local_failure", "2026-03-01 08:45:00");
  hold("h-6", "undecryptable", "2026-03-01 09:05:00");
  // The round after them retried the failures quietly and recorded a clean pass.
  set_outcome(R"({"applied":0,"at":"2026-03-01T10:00:00+00:00","error":null,"failed":0,"skipped":0})");

  // A record of a client whose row here names another holder is listed with the client apart from
  // the held ones: nothing here clears it but the client changing holder.
  ASSERT_TRUE(conn.execute("INSERT INTO members (matchmaker_id, client_uid, name) VALUES (?, 'c-away', '许晴')", kOther));
  // Held at 07:00, earlier than any other envelope, yet it must neither join the waiting groups
  // nor move the failure time. It is expected in refusedClients instead, with the name taken from
  // the member row of c-away.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO sync_held_envelopes (event_id, sender_id, receiver_id, encrypted_payload, signature, reason, "
      "detail, app_version, held_at, last_tried_at, waiting_client_uid, waiting_owner) "
      "VALUES ('h-7', ?, ?, 'aa', 'bb', 'awaiting_custody', 'why h-7', 'v', '2026-03-01 07:00:00', "
      "'2026-03-01 07:00:00', 'c-away', ?)",
      kParent, kMe, kOther));

  auto got = status();
  std::int64_t listed = 0;
  for (const auto& group : got["heldReasons"]) listed += group["count"].get<std::int64_t>();
  EXPECT_EQ(got["refusedClients"].dump(),
            fmt::format(R"([{{"clientUid":"c-away","clientName":"许晴","senderId":{},"detail":"why h-7",)"
                        R"("heldAt":"2026-03-01T07:00:00Z"}}])",
                        kParent));
  // Waiting are h-1 and h-2 as not_yet and h-3 as key_changed: three envelopes in two groups. The
  // sum over the listed groups must equal the count, so the panel never shows a number its list
  // does not explain.
  EXPECT_EQ(got["heldEventsCount"], 3);
  EXPECT_EQ(listed, 3) << got["heldReasons"].dump();
  EXPECT_EQ(got["heldReasons"].size(), 2u) << got["heldReasons"].dump();
  // The failures are h-4, h-5 and h-6. With a clean last round the time comes from the oldest of
  // them, h-4 at 08:30, while the error text comes from the newest, h-6 at 09:05.
  EXPECT_EQ(got["failedEventsCount"], 3);
  EXPECT_EQ(got["lastApplyFailedAt"], "2026-03-01T08:30:00Z");
  EXPECT_EQ(got["lastApplyError"], "why h-6");

  // A failure recorded by the round itself keeps that round's time.
  set_outcome(R"({"applied":0,"at":"2026-03-01T10:00:00+00:00","error":null,"failed":1,"skipped":0})");
  // The round's own time is returned exactly as stored, with its +00:00 offset, and takes
  // precedence over the 08:30 of the oldest held failure.
  EXPECT_EQ(status()["lastApplyFailedAt"], "2026-03-01T10:00:00+00:00");
  // Once the failures are settled nothing stands and no time is shown.
  sql("DELETE FROM sync_held_envelopes WHERE reason IN ('undecryptable', 'local_failure')");
  set_outcome(R"({"applied":3,"at":"2026-03-01T10:01:00+00:00","error":null,"failed":0,"skipped":0})");
  got = status();
  EXPECT_EQ(got["failedEventsCount"], 0);
  EXPECT_EQ(got["lastApplyFailedAt"], nullptr);
  // Settling the failures leaves the waiting envelopes alone, so h-1, h-2 and h-3 still count.
  EXPECT_EQ(got["heldEventsCount"], 3);
}

TEST_F(SyncStatusTest, TheParentEdgeIsKnownOnlyForAStaffRowNamingAnotherAccount) {
  struct Case {
    std::string label;
    std::optional<std::string> insert;  // the own matchmakers row; none for no row
    nlohmann::json expected;
  };
  const std::string me = std::to_string(kMe);
  // Three answers are kept apart: null when there is no own row or the account is the
  // administrator, even with a parent id set; true for a staff row with another account's id;
  // false when the id is its own, 0 or NULL.
  const std::vector<Case> cases = {
      {"no own row", std::nullopt, nullptr},
      {"the administrator", "(" + me + ", 'a', '管理员', '在职', 3)", nullptr},
      {"a parent", "(" + me + ", 's', '红娘', '在职', 3)", true},
      {"its own id as parent", "(" + me + ", 's', '红娘', '在职', " + me + ")", false},
      {"parent 0", "(" + me + ", 's', '红娘', '在职', 0)", false},
      {"no parent", "(" + me + ", 's', '红娘', '在职', NULL)", false},
  };
  // Each case clears the whole table first, so in the "a parent" case no row with id 3 exists: the
  // answer rests on the own row alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sql("DELETE FROM matchmakers");
    if (c.insert) sql("INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES " + *c.insert);
    EXPECT_EQ(status()["parentLinked"], c.expected);
  }
}

TEST_F(SyncStatusTest, TheReceiptListHoldsTheTwentyNewestWhileTheTotalsCountAll) {
  // Receipt i is updated at second i, and the zero padding keeps text order equal to time order.
  // Numbers 0 to 24 are pending and 25 to 29 failed, so the twenty newest run from c-29 down to
  // c-10, while the totals of 30 and 5 also cover the ten that are cut off.
  for (int i = 0; i < 30; ++i) {
    receipt(fmt::format("c-{:02}", i), kMe, i < 25 ? "pending" : "failed", "network",
            fmt::format("2026-03-01 10:00:{:02}", i));
  }
  auto got = status();
  EXPECT_EQ(got["deliveryPendingTotal"], 30);
  EXPECT_EQ(got["deliveryFailedTotal"], 5);
  ASSERT_EQ(got["deliveryReceipts"].size(), 20u);
  EXPECT_EQ(got["deliveryReceipts"][0]["clientUid"], "c-29");
  EXPECT_EQ(got["deliveryReceipts"][0]["state"], "failed");
  EXPECT_EQ(got["deliveryReceipts"][19]["clientUid"], "c-10");
}

class ConflictHistoryTest : public SyncStatusTest {
 protected:
  // `n` conflicts, one per second from 2026-03-01 00:00:00; every third one without a member.
  void log_conflicts(int n) {
    // The optional is created anew in each round, so for i % 3 == 2 it stays empty and is bound as
    // NULL; the other rows alternate between members 100 and 101. SQLite's datetime carries the
    // seconds over, so row 209 is resolved at 00:03:29. Ids are padded to three digits, which
    // keeps text order equal to age below 1000 rows.
    for (int i = 0; i < n; ++i) {
      std::optional<std::int64_t> member;
      if (i % 3 != 2) member = 100 + i % 3;
      ASSERT_TRUE(conn.execute(
          "INSERT INTO sync_conflict_log (conflict_id, event_id, member_id, conflict_type, local_lamport_clock, "
          "incoming_lamport_clock, local_timestamp, incoming_timestamp, resolution, resolved_at) "
          "VALUES (?, ?, ?, 'concurrent_update', ?, ?, 'l', 'i', ?, datetime('2026-03-01 00:00:00', ?))",
          fmt::format("k-{:03}", i), fmt::format("e-{:03}", i), member, i, i + 1,
          i % 2 ? "incoming_wins" : "local_wins", fmt::format("+{} seconds", i)));
    }
  }
  // Returns the conflict ids in reply order, so callers can check both the number of rows and
  // their sorting.
  std::vector<std::string> ids(const nlohmann::json& args) {
    auto reply = invoke(app, "get_conflict_history", args);
    EXPECT_TRUE(reply.ok) << reply.value;
    std::vector<std::string> out;
    for (const auto& r : reply.value) out.push_back(r["conflictId"].get<std::string>());
    return out;
  }
};

TEST_F(ConflictHistoryTest, ListsTheNewestFirstWithinTheLimitForAllOrOneClient) {
  EXPECT_EQ(invoke(app, "get_conflict_history").wire, "[]");
  log_conflicts(210);

  auto newest = invoke(app, "get_conflict_history", {{"limit", 1}});
  ASSERT_TRUE(newest.ok);
  // Row 209 has no member because 209 % 3 is 2, and being odd it is "incoming_wins". The kept time
  // is therefore the incoming "i" and the replaced one the local "l". The columns this seeding
  // leaves out come back as null, not as missing keys.
  EXPECT_EQ(newest.wire,
            R"([{"conflictId":"k-209","eventId":"e-209","memberId":null,"conflictType":"concurrent_update",)"
            R"("localLamportClock":209,"incomingLamportClock":210,"resolution":"incoming_wins",)"
            R"("resolvedAt":"2026-03-01 00:03:29","recordKind":null,"recordUid":null,"fieldName":null,)"
            R"("clientName":null,"fieldLabel":null,"keptValue":null,"replacedValue":null,"keptBy":null,"keptAt":"i",)"
            R"("replacedBy":null,"replacedAt":"l"}])");

  struct Case {
    std::string label;
    nlohmann::json args;
    std::size_t rows;
    std::string first;
  };
  // The limit defaults to 50 when absent or null and is held between 1 and 200; the 210 seeded
  // rows are needed to make the upper bound visible. Member 100 has the rows 0, 3, up to 207,
  // which makes 70 with k-207 first.
  const std::vector<Case> cases = {
      {"no limit", nlohmann::json::object(), 50, "k-209"},
      {"limit 0", {{"limit", 0}}, 1, "k-209"},
      {"limit -5", {{"limit", -5}}, 1, "k-209"},
      {"limit 1000", {{"limit", 1000}}, 200, "k-209"},
      {"limit null", {{"limit", nullptr}}, 50, "k-209"},
      {"one client", {{"memberId", 100}, {"limit", 200}}, 70, "k-207"},
      {"memberId null", {{"memberId", nullptr}}, 50, "k-209"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ids(c.args);
    // An ASSERT, because front() on an empty vector is undefined; the expected sizes are all at
    // least 1. The reversed range being sorted upwards means the list itself runs from newest to
    // oldest.
    ASSERT_EQ(got.size(), c.rows);
    EXPECT_EQ(got.front(), c.first);
    EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend()));
  }
  // A client with no conflicts; the rows without a member appear only in the whole list.
  EXPECT_TRUE(ids({{"memberId", 555}}).empty());
  // Takes the row number out of the id, so "k-208" gives 208, and rejects any row that was logged
  // without a member.
  for (const auto& id : ids({{"memberId", 101}, {"limit", 200}})) EXPECT_NE(std::stoi(id.substr(2)) % 3, 2) << id;
}

TEST_F(ConflictHistoryTest, RowsNameTheirClientsFieldAndValuesAsTheWriterStoredThem) {
  sql("INSERT INTO members (id, matchmaker_id, name, gender, client_uid) VALUES (100, 7, '林小姐', 'female', 'c-a'), "
      "(101, 7, '周先生', 'male', 'c-b')");
  // The administrator by her name; another administrator known only by her account's placeholder;
  // the colleague 77 has no row here.
  sql("INSERT INTO matchmakers (id, name, role, status) VALUES (3, '王老板', '管理员', '在职'), "
      "(9, '管理员_9', '管理员', '在职')");
  // Links both clients to wo-1, which is how a work order conflict, having no member id, can be
  // shown as "林小姐 × 周先生".
  sql("INSERT INTO match_work_orders (batch_id, work_order_uid, initiator_client_uid, target_client_uid, status) "
      "VALUES ('b', 'wo-1', 'c-a', 'c-b', '成功脱单')");
  // Each version holds a clock, a time and the id of the editor. Editor 3 is shown by name, 77
  // without a row as "红娘", and 9, whose stored name is only a placeholder, as "管理员".
  const sync::RecordVersion mine{5, "2026-03-01T00:00:05Z", 3};
  const sync::RecordVersion theirs{4, "2026-03-01T00:00:04Z", 77};
  const sync::RecordVersion by_placeholder{6, "2026-03-01T00:00:06Z", 9};
  using sync::RecordKind;
  // A contact field the local side kept; a work order whose incoming state won; a key the form does
  // not list; a row written before the label column, named by its member row.
  for (const sync::RecordConflict& c : {
           // The order is local version, incoming version, whether the local side won, local
           // value, incoming value. In e-2 the flag is false, so the kept side is the second
           // version and the second value: editor 3 at second 05 with "成功脱单". An empty field name
           // means the whole record, and a missing incoming value in e-3 is reported as null.
           sync::RecordConflict{RecordKind::Member, "c-a", "x.im", 100, "e-1", mine, theirs, true,
                                sync::conflict_value_text("x.im", "wx_lin_1234"),
                                sync::conflict_value_text("x.im", "wx_old_9876")},
           sync::RecordConflict{RecordKind::WorkOrder, "wo-1", "", std::nullopt, "e-2", theirs, mine, false,
                                sync::conflict_value_text("status", "已终止"),
                                sync::conflict_value_text("status", "成功脱单")},
           sync::RecordConflict{RecordKind::Member, "c-b", "x.shoeSize", 101, "e-3", mine, theirs, true,
                                sync::conflict_value_text("x.shoeSize", 42), std::nullopt},
           sync::RecordConflict{RecordKind::Member, "c-b", "height", 101, "e-4", by_placeholder, theirs, true,
                                sync::conflict_value_text("height", 168), sync::conflict_value_text("height", 172)},
       }) {
    ASSERT_TRUE(sync::log_record_conflict(conn, c));
  }
  // Simulates an older row: the name "周先生" must then come from member 101 instead of the stored
  // label.
  sql("UPDATE sync_conflict_log SET record_label = NULL WHERE event_id = 'e-3'");

  auto reply = invoke(app, "get_conflict_history", {{"limit", 10}});
  ASSERT_TRUE(reply.ok) << reply.wire;
  std::map<std::string, nlohmann::json> by_event;
  // Keyed by event id, so the checks below do not depend on row order. If an event were absent,
  // shown would read from a null value, which throws instead of passing.
  for (const auto& row : reply.value) by_event[row["eventId"].get<std::string>()] = row;
  auto shown = [&](const std::string& event) {
    const auto& r = by_event[event];
    return std::vector<nlohmann::json>{r["clientName"], r["fieldLabel"], r["keptValue"], r["replacedValue"],
                                       r["keptBy"], r["keptAt"], r["replacedBy"], r["replacedAt"]};
  };
  using J = nlohmann::json;
  // The contact value keeps its first three and last four characters: "wx_lin_1234" becomes
  // "wx_****1234".
  EXPECT_EQ(shown("e-1"), (std::vector<J>{"林小姐", "微信号", "wx_****1234", "wx_****9876", "王老板",
                                          "2026-03-01T00:00:05Z", "红娘", "2026-03-01T00:00:04Z"}));
  EXPECT_EQ(shown("e-2"), (std::vector<J>{"林小姐 × 周先生", "整张工单", "成功脱单", "已终止", "王老板",
                                          "2026-03-01T00:00:05Z", "红娘", "2026-03-01T00:00:04Z"}));
  // A key without a form label is shown by its bare name, with the "x." prefix removed, and the
  // number 42 arrives as text.
  EXPECT_EQ(shown("e-3"), (std::vector<J>{"周先生", "shoeSize", "42", nullptr, "王老板", "2026-03-01T00:00:05Z",
                                          "红娘", "2026-03-01T00:00:04Z"}));
  EXPECT_EQ(shown("e-4"), (std::vector<J>{"周先生", "身高 (cm)", "168", "172", "管理员", "2026-03-01T00:00:06Z",
                                          "红娘", "2026-03-01T00:00:04Z"}));
  // Searches the whole wire text, so the unmasked contact value cannot slip out through some other
  // field of the reply either.
  EXPECT_EQ(reply.wire.find("wx_lin"), std::string::npos);
}

// Uses plain TEST and a bare TestApp, since the fixture would open an account database. Both
// commands must fail with the same message, returned as the reply's value, and not with an empty
// result.
TEST(SyncPanelCommands, BeforeLoginTheyFailWithTheConfigurationMessage) {
  TestApp app;
  for (auto [command, args] : {std::pair{"get_sync_status", nlohmann::json{{"matchmakerId", 1}}},
                               std::pair{"get_conflict_history", nlohmann::json::object()}}) {
    SCOPED_TRACE(command);
    auto reply = invoke(app, command, args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "配置错误: 数据库未初始化，请先登录");
  }
}

}  // namespace
}  // namespace corvalen::test
