// The sync screen's two actions on a staff account logged in on this process (real database, file
// credential store, the stand-in relay): a manual round that applies what the parent sent, tells
// the page and audits every request; and the retry of stuck deliveries to the parent, which makes
// the given clients' queued events due, drains and answers each client from its receipt.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "outbound_fixture.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

class ClientDelivery : public Outbound {
 protected:
  void SetUp() override {
    Outbound::SetUp();
    listener = app.add_listener([this](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      if (event == "sync-events-applied") applied_events.push_back(payload);
    });
  }
  void TearDown() override {
    app.remove_listener(listener);
    Outbound::TearDown();
  }

  // A member event from the parent's device to this account, sealed with the parent's keys.
  void parent_sends(const std::string& client_uid) {
    ScopedEnv as("SYNC_JWT_TOKEN", admin().token);
    auto event = sync::new_sync_event(
        "member_created", {{"client_uid", client_uid}, {"id", 1}, {"matchmaker_id", me()}, {"name", "客户"}}, parent());
    event.lamport_clock = ++parent_clock;
    auto plaintext = sync::serialize_sync_event(event);
    auto own = sync::load_private_key("ephemeral", parent());
    auto identity = sync::load_private_key("identity", parent());
    auto receiver = sync::fetch_receiver_public_keys(me());
    ASSERT_TRUE(plaintext && own && *own && identity && *identity && receiver);
    auto sealed = sync::seal_payload(*plaintext, (*own)->view(), receiver->ephemeral_public_key, (*identity)->view());
    ASSERT_TRUE(sealed) << sealed.error();
    auto envelope = sync::make_envelope(event.event_id, parent(), me(), *sealed);
    auto uploaded = sync::upload_encrypted_event(envelope.event_id, parent(), me(),
                                                 *crypto::hex_decode(envelope.encrypted_payload),
                                                 *crypto::hex_decode(envelope.signature), 3);
    ASSERT_TRUE(uploaded) << uploaded.error().message;
  }

  std::int64_t manual_sync_audits() {
    return integer("SELECT COUNT(*) FROM audit_log WHERE event_type = 'sync.manual_trigger' AND matcher_db_id = ? "
                   "AND target_id IS NULL AND payload = '{}'",
                   me())
        .value_or(-1);
  }

  // A client of this account whose event to the parent waits in the queue with a "pending"
  // receipt, as a publish leaves it while the parent's device has never logged in; the event id.
  std::string stuck_client(const std::string& client_uid) {
    member(client_uid, me());
    auto published = sync::publish_event_to_receivers(member_event(client_uid, me()), pool(), me(), parent());
    EXPECT_FALSE(published);
    auto r = receipt(client_uid, parent());
    EXPECT_TRUE(r && r->state == "pending" && r->event_id);
    return r && r->event_id ? *r->event_id : std::string();
  }

  IpcReply retry(const nlohmann::json& uids, std::int64_t receiver) {
    return call("retry_client_delivery", {{"clientUids", uids}, {"receiverId", receiver}});
  }

  std::mutex mutex;
  std::vector<nlohmann::json> applied_events;
  int listener = 0;
  std::int64_t parent_clock = 0;
};

TEST_F(ClientDelivery, ManualSyncAppliesWhatArrivedTellsThePageAndAuditsEveryRequest) {
  auto idle = call("trigger_manual_sync", {{"matchmakerId", me()}});
  ASSERT_TRUE(idle.ok) << idle.wire;
  EXPECT_EQ(idle.value, 0);
  EXPECT_TRUE(applied_events.empty());
  EXPECT_EQ(manual_sync_audits(), 1);

  for (const char* uid : {"c-a", "c-b", "c-c"}) parent_sends(uid);
  auto three = call("trigger_manual_sync", {{"matchmakerId", me()}});
  ASSERT_TRUE(three.ok) << three.wire;
  EXPECT_EQ(three.value, 3);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(applied_events.size(), 1u);  // emitted before the command answered
    EXPECT_EQ(applied_events[0], (nlohmann::json{{"applied", 3}}));
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE client_uid IN ('c-a', 'c-b', 'c-c')"), 3);
  EXPECT_EQ(manual_sync_audits(), 2);

  // A failing round reaches the page as a sync failure with its own message, audited all the same.
  cloud.fault("/api/sync/events", 500, std::string("boom"));
  auto failed = call("trigger_manual_sync", {{"matchmakerId", me()}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, (nlohmann::json{{"error", "SYNC_ERROR"},
                                          {"message", "同步错误: Server error polling events: HTTP 500 Internal Server Error"}}));
  EXPECT_EQ(manual_sync_audits(), 3);
  EXPECT_EQ(applied_events.size(), 1u);
}

TEST_F(ClientDelivery, ManualSyncRunsOnlyForTheLoggedInAccountAndOnlyAfterLogin) {
  parent_sends("c-x");
  auto other = call("trigger_manual_sync", {{"matchmakerId", parent()}});
  ASSERT_FALSE(other.ok);
  EXPECT_EQ(other.value["error"], "FORBIDDEN");
  EXPECT_EQ(other.value["message"].get<std::string>(),
            fmt::format("权限拒绝: 只能为当前登录的账号手动同步（matchmakerId={}，当前账号={}）", parent(), me()));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_log WHERE event_type = 'sync.manual_trigger'"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE client_uid = 'c-x'"), 0);

  (void)close_user_db(*app.shared_pool, *app.polling_state);
  auto closed = call("trigger_manual_sync", {{"matchmakerId", me()}});
  ASSERT_FALSE(closed.ok);
  EXPECT_EQ(closed.value, (nlohmann::json{{"error", "CONFIG_ERROR"}, {"message", "配置错误: 数据库未初始化，请先登录"}}));
}

TEST_F(ClientDelivery, RetryUnparksTheGivenClientsDrainsAndAnswersEachFromItsReceipt) {
  cloud.forget_sync_keys(parent());
  const auto paused = stuck_client("c-paused");
  const auto quarantined = stuck_client("c-quarantined");
  const auto other = stuck_client("c-other");
  // Paused for a disabled account, quarantined with a late retry, and another client's row whose
  // retry lies in the future: only the first two are asked for.
  exec("UPDATE sync_deferred_events SET reason = 'account_disabled', next_attempt_at = datetime('now', '+1 day') "
       "WHERE event_id = ?",
       paused);
  exec("UPDATE sync_deferred_events SET reason = 'network', next_attempt_at = datetime('now', '+1 day'), "
       "quarantined_at = datetime('now') WHERE event_id = ?",
       quarantined);
  exec("UPDATE sync_deferred_events SET next_attempt_at = datetime('now', '+1 day') WHERE event_id = ?", other);
  const auto other_before = row(other);

  // The parent's device logs in: its keys are published again.
  keys_for(parent(), admin().token);
  log::Capture capture;
  auto r = retry(nlohmann::json::array({"c-paused", "c-quarantined", "c-none", "c-paused"}), parent());
  ASSERT_TRUE(r.ok) << r.wire;
  const auto own_id = [&](const char* uid) { return *integer("SELECT id FROM members WHERE client_uid = ?", uid); };
  EXPECT_EQ(r.wire, nlohmann::ordered_json::array({
                        {{"clientId", own_id("c-paused")}, {"clientUid", "c-paused"}, {"receiverId", parent()},
                         {"state", "delivered"}, {"reason", nullptr}, {"diagnostic", nullptr}},
                        {{"clientId", own_id("c-quarantined")}, {"clientUid", "c-quarantined"},
                         {"receiverId", parent()}, {"state", "delivered"}, {"reason", nullptr},
                         {"diagnostic", nullptr}},
                        {{"clientId", 0}, {"clientUid", "c-none"}, {"receiverId", parent()}, {"state", "unknown"},
                         {"reason", nullptr}, {"diagnostic", nullptr}},
                        {{"clientId", own_id("c-paused")}, {"clientUid", "c-paused"}, {"receiverId", parent()},
                         {"state", "delivered"}, {"reason", nullptr}, {"diagnostic", nullptr}},
                    })
                        .dump());
  EXPECT_TRUE(capture.contains("[Sync] 手动重试：送达 2 条、仍推迟 0 条、失败 0 条、撤销 0 条、待定 0 条"));
  EXPECT_FALSE(row(paused));
  EXPECT_FALSE(row(quarantined));
  auto untouched = row(other);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->attempts, other_before->attempts);
  EXPECT_EQ(untouched->next_attempt_at, other_before->next_attempt_at);
  std::set<std::string> delivered;
  for (const auto& envelope : parent_inbox()) delivered.insert(envelope.event_id);
  EXPECT_EQ(delivered, (std::set<std::string>{paused, quarantined}));
}

// A stopped change the sync lamp lists by its client (an edit, whose row no receipt names) is
// taken up by that client's retry; another client's stopped row stays as it was.
TEST_F(ClientDelivery, RetryTakesUpAStoppedChangeOfTheClientThatNoReceiptNames) {
  cloud.forget_sync_keys(parent());
  const auto edit = stuck_client("c-edit");
  const auto other = stuck_client("c-else");
  for (const auto& id : {edit, other}) {
    exec("UPDATE sync_deferred_events SET reason = 'server_error', next_attempt_at = datetime('now', '+1 day'), "
         "quarantined_at = datetime('now') WHERE event_id = ?",
         id);
  }
  exec("UPDATE client_delivery_states SET event_id = NULL WHERE client_uid IN ('c-edit', 'c-else')");

  keys_for(parent(), admin().token);
  auto r = retry(nlohmann::json::array({"c-edit"}), parent());
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_FALSE(row(edit));
  auto stays = row(other);
  ASSERT_TRUE(stays);
  EXPECT_TRUE(stays->quarantined_at);
  std::set<std::string> delivered;
  for (const auto& envelope : parent_inbox()) delivered.insert(envelope.event_id);
  EXPECT_EQ(delivered, (std::set<std::string>{edit}));
}

TEST_F(ClientDelivery, RetryAnswersWhyAClientIsStillStuck) {
  cloud.forget_sync_keys(parent());
  const auto stuck = stuck_client("c-stuck");
  exec("UPDATE sync_deferred_events SET reason = 'network', quarantined_at = datetime('now'), "
       "next_attempt_at = datetime('now', '+1 day') WHERE event_id = ?",
       stuck);
  auto r = retry(nlohmann::json::array({"c-stuck"}), parent());
  ASSERT_TRUE(r.ok) << r.wire;
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0]["state"], "pending");
  EXPECT_EQ(r.value[0]["reason"], "peer_unregistered");
  EXPECT_EQ(r.value[0]["diagnostic"], "对方设备尚未登录过，登录后会自动送达");
  auto queued = row(stuck);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->reason, "peer_unregistered");  // the drain tried it and wrote why it failed
  EXPECT_EQ(queued->quarantined_at, std::nullopt);
}

TEST_F(ClientDelivery, RetryRefusesWhatItCannotOrMayNotDo) {
  EXPECT_EQ(retry(nlohmann::json::array(), parent()).wire, "[]");

  std::vector<std::string> many;
  for (int i = 0; i < 501; ++i) many.push_back("c-" + std::to_string(i));
  auto too_many = retry(many, parent());
  ASSERT_FALSE(too_many.ok);
  EXPECT_EQ(too_many.value, (nlohmann::json{{"error", "UNKNOWN_ERROR"},
                                            {"message", "错误: 一次最多重试 500 位客户（收到 501 位）"}}));
  many.pop_back();
  auto five_hundred = retry(many, parent());
  ASSERT_TRUE(five_hundred.ok) << five_hundred.wire;
  EXPECT_EQ(five_hundred.value.size(), 500u);

  matchmaker_row(sibling(), "张红娘", parent());
  for (std::int64_t receiver : {me(), sibling()}) {
    auto off_edge = retry(nlohmann::json::array({"c-1"}), receiver);
    ASSERT_FALSE(off_edge.ok);
    EXPECT_EQ(off_edge.value["error"], "FORBIDDEN");
    EXPECT_EQ(off_edge.value["message"],
              fmt::format("权限拒绝: 对端 {} 不在本机的投递边上，不能重试对它的投递", receiver));
  }
  // A direct subordinate is on an edge as well as the parent.
  matchmaker_row(4711, "下级", me());
  EXPECT_TRUE(retry(nlohmann::json::array({"c-1"}), 4711).ok);

  // Without the account's own row the edges cannot be re-checked: nothing is tried, and the page
  // hears so instead of an empty answer.
  cloud.forget_sync_keys(parent());
  const auto stuck = stuck_client("c-held");
  exec("UPDATE sync_deferred_events SET next_attempt_at = datetime('now', '+1 day') WHERE event_id = ?", stuck);
  const auto before = row(stuck);
  exec("DELETE FROM members WHERE matchmaker_id = ?", me());
  exec("DELETE FROM matchmakers WHERE id IN (4711, ?)", me());
  auto unknown = retry(nlohmann::json::array({"c-held"}), parent());
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["error"], "SYNC_ERROR");
  EXPECT_EQ(unknown.value["message"], "同步错误: 暂时无法确认本机的上下级关系，本次没有重试任何投递，请稍后再试");
  EXPECT_EQ(row(stuck)->next_attempt_at, before->next_attempt_at);
  EXPECT_EQ(row(stuck)->attempts, before->attempts);
}

}  // namespace
}  // namespace corvalen::test
