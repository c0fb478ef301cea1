// The backfills of clients held before sync existed, on accounts logged in on this process (real
// database, file credential store, the stand-in relay): the uplink from a staff account to its
// parent and the downlink from the administrator to the subordinates that own the clients, with
// their fixed event ids, their markers written only by runs without failures, and the contact
// labels repaired for the owner only once the owner holds the event. Then both directions between
// the administrator here and a staff device running as its own process, whose received backfill
// advances its custody marks; and the page's republish command.
#include <gtest/gtest.h>

#include <set>

#include "domain/sensitive.hpp"
#include "outbound_fixture.hpp"
#include "sync/commands/backfill.hpp"
#include "support/served_device.hpp"
#include "sync/payload_budget.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

// Events the relay holds for `receiver` (read with its token), opened with its keys in this
// process's store, oldest first.
std::vector<sync::SyncEvent> opened_inbox(const std::string& base_url, std::int64_t receiver, const std::string& token) {
  http::Request request;
  request.url =
      fmt::format("{}/api/sync/events?receiver_id={}&processed=false&limit=500&page=1", base_url, receiver);
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = std::chrono::seconds(10);
  auto reply = http::shared_http_client().send(request);
  EXPECT_TRUE(reply && reply->ok()) << (reply ? reply->body : reply.error().message);
  std::vector<sync::SyncEvent> out;
  if (!reply || !reply->ok()) return out;
  const auto page = nlohmann::json::parse(reply->body);
  for (const auto& item : page["events"]) {
    auto envelope = sync::EncryptedSyncEvent::from_json(item);
    EXPECT_TRUE(envelope);
    auto sender = sync::fetch_public_keys(envelope->sender_id);
    EXPECT_TRUE(sender);
    auto opened = sync::open_received_envelope(receiver, *envelope, sender->identity_public_key,
                                               sender->ephemeral_public_key);
    EXPECT_TRUE(opened) << opened.error().message;
    if (opened) out.push_back(*opened);
  }
  return out;
}

std::set<std::string> ids_of(const std::vector<sync::SyncEvent>& events) {
  std::set<std::string> ids;
  for (const auto& e : events) ids.insert(e.event_id);
  return ids;
}

class Backfill : public Outbound {
 protected:
  void SetUp() override {
    Outbound::SetUp();
    matchmaker_row(sibling(), "张红娘", parent());
  }
  // A member row with the given owner, uid and extended profile; its id.
  std::int64_t client(std::optional<std::int64_t> owner, const std::optional<std::string>& uid,
                      const std::optional<std::string>& extra = std::nullopt) {
    exec("INSERT INTO members (name, gender, matchmaker_id, client_uid, extra_profile) "
         "VALUES ('客户', 'female', ?, ?, COALESCE(?, '{}'))",
         owner, uid, extra);
    return *integer("SELECT MAX(id) FROM members");
  }
  std::optional<std::string> marker(const char* key) {
    return text("SELECT value FROM settings WHERE key = ?", std::string(key));
  }
  std::optional<std::string> pending_mark(std::int64_t id) {
    return text("SELECT sensitive_sync_pending FROM members WHERE id = ?", id);
  }
  IpcReply run(const char* command, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r.ok) << r.wire;
    return r;
  }
  std::vector<sync::SyncEvent> parent_events() { return opened_inbox(cloud.base_url(), parent(), admin().token); }
};

// ---- uplink ------------------------------------------------------------------------------------------

TEST_F(Backfill, UplinkSendsEveryOwnClientUnderItsFixedIdAndMarksOnlyACompleteRun) {
  client(me(), "u-1", R"({"note":"老客户"})");
  client(me(), "u-2");
  const auto no_uid = client(me(), std::string());
  client(sibling(), "u-sibling");

  log::Capture capture;
  auto first = run("backfill_client_uplink", {{"force", nullptr}});
  EXPECT_EQ(first.wire, R"({"skipped":false,"published":2,"unreadable":0,"failed":0,"skippedRows":1})");
  const auto to = parent();
  auto up = parent_events();
  EXPECT_EQ(ids_of(up), (std::set<std::string>{fmt::format("uplink-backfill-u-1-{}-v2", to),
                                                fmt::format("uplink-backfill-u-2-{}-v2", to)}));
  for (const auto& e : up) {
    EXPECT_EQ(e.event_type, "member_created");
    EXPECT_EQ(e.sender_id, me());
    EXPECT_EQ(e.data["matchmaker_id"], me());
  }
  EXPECT_EQ(marker("sync_backfill_uplink"), "v2");
  EXPECT_TRUE(capture.contains(fmt::format("[Sync] 上行回填：客户 {} 没有 client_uid，跳过", no_uid)));
  EXPECT_TRUE(capture.contains(fmt::format("[Sync] 上行回填 → {}: 投递 2 条（其中联系方式不可读 0 条），失败 0，跳过 1", to)));

  // The marker matches: nothing is read or sent.
  auto again = run("backfill_client_uplink");
  EXPECT_EQ(again.wire, R"({"skipped":true,"published":0,"unreadable":0,"failed":0,"skippedRows":0})");
  EXPECT_EQ(parent_events().size(), 2u);

  // Contact values now travel opened: the stored "v2" no longer matches, the clients go again in
  // the opened form, and the marker records the form of the run.
  sensitive_v2_sender_gate().store(true);
  auto opened = run("backfill_client_uplink");
  EXPECT_EQ(opened.value["published"], 2);
  auto ids = ids_of(parent_events());
  EXPECT_TRUE(ids.contains(fmt::format("uplink-backfill-u-1-{}-v2-pv2", to)));
  EXPECT_TRUE(ids.contains(fmt::format("uplink-backfill-u-2-{}-v2-pv2", to)));
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(marker("sync_backfill_uplink"), "v2-pv2");
  EXPECT_EQ(run("backfill_client_uplink").value["skipped"], true);
  EXPECT_EQ(run("backfill_client_uplink", {{"force", true}}).value["published"], 2);

  auto wrong = call("backfill_client_uplink", {{"force", "yes"}});
  EXPECT_FALSE(wrong.ok);
}

// The answer to a restore of the parent's device: the account's own clients, to the parent alone,
// under the backfill ids followed by the restore's generation, whatever the marker says; an
// account that is neither the parent nor a subordinate gets nothing.
TEST_F(Backfill, TheAnswerToARestoreSendsTheOwnClientsAgainUnderIdsOfTheRestoresGeneration) {
  client(me(), "r-1");
  client(sibling(), "r-sibling");
  ASSERT_EQ(run("backfill_client_uplink").value["published"], 1);
  const auto to = parent();
  ASSERT_EQ(ids_of(parent_events()), (std::set<std::string>{fmt::format("uplink-backfill-r-1-{}-v2", to)}));

  auto answered = backfill_for_restore(pool(), me(), to, 1766120000123);
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_FALSE(answered->unrelated);
  EXPECT_EQ(answered->published, 1u);
  EXPECT_EQ(answered->failed, 0u);
  EXPECT_EQ(ids_of(parent_events()), (std::set<std::string>{fmt::format("uplink-backfill-r-1-{}-v2", to),
                                                             fmt::format("uplink-backfill-r-1-{}-v2-r1766120000123", to)}));

  auto unrelated = backfill_for_restore(pool(), me(), sibling(), 5);
  ASSERT_TRUE(unrelated) << unrelated.error().to_string();
  EXPECT_TRUE(unrelated->unrelated);
  EXPECT_EQ(unrelated->published, 0u);
  EXPECT_EQ(parent_events().size(), 2u);
}

TEST_F(Backfill, UplinkClientsNotDeliveredNowKeepTheRunOpen) {
  sensitive_v2_sender_gate().store(true);
  const auto partly = client(me(), "u-part", R"({"phone":"not-a-sealed-value","qq":"also-not"})");
  client(me(), "u-plain");

  {
    ScopedEnv offline("CLOUD_PROXY_URL", "http://127.0.0.1:9");  // nothing listens there
    auto r = run("backfill_client_uplink");
    EXPECT_EQ(r.wire, R"({"skipped":false,"published":0,"unreadable":0,"failed":2,"skippedRows":0})");
    EXPECT_EQ(marker("sync_backfill_uplink"), std::nullopt);
  }

  // Values that no key opens are left out and listed; the client is published and stays marked.
  auto r = run("backfill_client_uplink");
  EXPECT_EQ(r.wire, R"({"skipped":false,"published":2,"unreadable":1,"failed":0,"skippedRows":0})");
  EXPECT_EQ(pending_mark(partly), "unreadable");
  for (const auto& e : parent_events()) {
    if (e.event_id != fmt::format("uplink-backfill-u-part-{}-v2-pv2", parent())) continue;
    EXPECT_EQ(e.data["sensitive_fields_unavailable"], nlohmann::json::array({"phone", "qq"}));
    EXPECT_EQ(e.data["sensitive_fields_encoding"], "plaintext_v2");
  }
  EXPECT_EQ(marker("sync_backfill_uplink"), "v2-pv2");

  // Without the cloud salt a sealed value cannot be judged: that client is held back and marked.
  auto sealed = encrypt_sensitive_value("13912345678", me());
  ASSERT_TRUE(sealed);
  const auto held = client(me(), "u-held", nlohmann::json{{"phone", *sealed}}.dump());
  drop_salt();
  auto later = run("backfill_client_uplink", {{"force", true}});
  EXPECT_EQ(later.value["published"], 1);
  EXPECT_EQ(later.value["failed"], 2);
  EXPECT_EQ(pending_mark(held), "key_unavailable");
  EXPECT_EQ(pending_mark(partly), "key_unavailable");
  EXPECT_EQ(marker("sync_backfill_uplink"), "v2-pv2");  // left as the last complete run wrote it
}

TEST_F(Backfill, UplinkWithoutAParentSendsNothingAndKeepsNoMarker) {
  client(me(), "u-1");
  for (std::optional<std::int64_t> parent_id : {std::optional<std::int64_t>(), std::optional<std::int64_t>(me())}) {
    exec("UPDATE matchmakers SET parent_matchmaker_id = ? WHERE id = ?", parent_id, me());
    auto r = run("backfill_client_uplink");
    EXPECT_EQ(r.wire, R"({"skipped":false,"published":0,"unreadable":0,"failed":0,"skippedRows":0})");
    EXPECT_EQ(marker("sync_backfill_uplink"), std::nullopt);
  }
  // A parent linked later gets the clients at the next ordinary run.
  exec("UPDATE matchmakers SET parent_matchmaker_id = ? WHERE id = ?", parent(), me());
  EXPECT_EQ(run("backfill_client_uplink").value["published"], 1);
  EXPECT_EQ(parent_events().size(), 1u);
}

// ---- downlink ----------------------------------------------------------------------------------------

class DownlinkBackfill : public Backfill {
 protected:
  void SetUp() override {
    Backfill::SetUp();
    (void)close_user_db(*app.shared_pool, *app.polling_state);
    login_admin();
    matchmaker_row(parent(), "王管理", std::nullopt);
    matchmaker_row(me(), "李红娘", parent());
    matchmaker_row(sibling(), "张红娘", parent());  // never logged in: no published keys
    matchmaker_row(kGrandchild, "下下级", me());
  }
  static constexpr std::int64_t kGrandchild = 31337;

  std::vector<sync::SyncEvent> staff_events() { return opened_inbox(cloud.base_url(), me(), staff().token); }
  std::string own_label_phone() {
    auto sealed = encrypt_sensitive_value("13912345678", parent());
    EXPECT_TRUE(sealed);
    return nlohmann::json{{"phone", sealed.value_or("")}, {"note", "x"}}.dump();
  }
  std::optional<std::string> stored_phone(std::int64_t id) {
    auto profile = extra_profile(id);
    return profile.contains("phone") ? std::optional(profile["phone"].get<std::string>()) : std::nullopt;
  }
  std::int64_t revision(std::int64_t id) {
    return *integer("SELECT sensitive_revision FROM members WHERE id = ?", id);
  }
};

TEST_F(DownlinkBackfill, SendsEachSubordinatesClientWithItsGenerationAndCommitsLabelRepairsOnlyAfterDelivery) {
  const auto repaired = client(me(), "d-repair", own_label_phone());
  client(me(), "d-plain");
  const auto undelivered = client(sibling(), "d-sibling", own_label_phone());
  const auto deeper = client(kGrandchild, "d-deeper");
  client(parent(), "d-own");
  custody_mark("d-plain", 4);
  const auto undelivered_profile = text("SELECT extra_profile FROM members WHERE id = ?", undelivered);
  const auto undelivered_revision = revision(undelivered);
  const auto before = revision(repaired);

  log::Capture capture;
  auto r = run("backfill_client_downsync", {{"force", nullptr}});
  EXPECT_EQ(r.wire,
            R"({"skipped":false,"published":2,"rekeyed":2,"unreadable":0,"failed":1,"skippedRows":1,"targets":2})");

  const auto to = me();
  auto down = staff_events();
  EXPECT_EQ(ids_of(down), (std::set<std::string>{fmt::format("backfill-d-repair-{}-v2", to),
                                                  fmt::format("backfill-d-plain-{}-v2", to)}));
  for (const auto& e : down) {
    EXPECT_TRUE(sync::parse_backfill_event_id(e.event_id)) << e.event_id;
    EXPECT_EQ(e.sender_id, parent());
    EXPECT_EQ(e.data["backfill_version"], e.data["client_uid"] == "d-plain" ? 4 : 0);
    if (e.data["client_uid"] != "d-repair") continue;
    // The event carries the value sealed for the owner, and the row keeps it now.
    auto sent = nlohmann::json::parse(e.data["extra_profile"].get<std::string>())["phone"].get<std::string>();
    EXPECT_EQ(decrypt_sensitive_value(sent, me()).value_or("?"), "13912345678");
    EXPECT_EQ(stored_phone(repaired), sent);
  }
  EXPECT_EQ(revision(repaired), before + 1);
  EXPECT_TRUE(capture.contains(fmt::format("[Sync] 客户 {} 的字段标签修复已提交（投递成功之后）", repaired)));
  EXPECT_TRUE(capture.contains(
      fmt::format("[Sync] 客户 {} 的所有者 {} 不在本设备的下级列表中，跳过回填", deeper, kGrandchild)));
  // Not delivered: the row keeps its ciphertext, its revision, and the run keeps no marker.
  EXPECT_EQ(text("SELECT extra_profile FROM members WHERE id = ?", undelivered), undelivered_profile);
  EXPECT_EQ(revision(undelivered), undelivered_revision);
  EXPECT_EQ(marker("sync_backfill_downlink"), std::nullopt);

  // The next run repeats the same ids; the repaired row needs no repair any more, the other still
  // does. Once nothing fails the run is marked and later ones return at once.
  auto again = run("backfill_client_downsync");
  EXPECT_EQ(again.value["rekeyed"], 1);
  EXPECT_EQ(again.value["failed"], 1);
  EXPECT_EQ(revision(repaired), before + 1);
  EXPECT_EQ(staff_events().size(), 2u);
  exec("DELETE FROM members WHERE id = ?", undelivered);
  EXPECT_EQ(run("backfill_client_downsync").value["failed"], 0);
  EXPECT_EQ(marker("sync_backfill_downlink"), "v2");
  EXPECT_EQ(run("backfill_client_downsync").wire,
            R"({"skipped":true,"published":0,"rekeyed":0,"unreadable":0,"failed":0,"skippedRows":0,"targets":0})");
}

// The answer to a restore of a subordinate's device: that subordinate's clients alone, with their
// custody generation and their labels repaired for it, under ids of the restore's generation.
TEST_F(DownlinkBackfill, TheAnswerToASubordinatesRestoreSendsItsClientsAloneWithTheirGeneration) {
  const auto repaired = client(me(), "d-repair", own_label_phone());
  client(me(), "d-plain");
  client(sibling(), "d-sibling");
  client(parent(), "d-own");
  custody_mark("d-plain", 4);
  const auto before = revision(repaired);

  auto answered = backfill_for_restore(pool(), parent(), me(), 9);
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->published, 2u);
  EXPECT_EQ(answered->failed, 0u);
  const auto to = me();
  auto down = staff_events();
  EXPECT_EQ(ids_of(down), (std::set<std::string>{fmt::format("backfill-d-repair-{}-v2-r9", to),
                                                  fmt::format("backfill-d-plain-{}-v2-r9", to)}));
  for (const auto& e : down) {
    EXPECT_TRUE(sync::parse_backfill_event_id(e.event_id)) << e.event_id;
    EXPECT_EQ(e.data["backfill_version"], e.data["client_uid"] == "d-plain" ? 4 : 0);
  }
  EXPECT_EQ(revision(repaired), before + 1);
  EXPECT_EQ(marker("sync_backfill_downlink"), std::nullopt);
}

TEST_F(DownlinkBackfill, WithoutSubordinatesNothingIsReadAndNoMarkerIsKept) {
  exec("UPDATE matchmakers SET parent_matchmaker_id = NULL WHERE id != ?", parent());
  client(me(), "d-1");
  auto r = run("backfill_client_downsync");
  EXPECT_EQ(r.wire,
            R"({"skipped":false,"published":0,"rekeyed":0,"unreadable":0,"failed":0,"skippedRows":0,"targets":0})");
  EXPECT_EQ(marker("sync_backfill_downlink"), std::nullopt);
  // A subordinate linked later gets its clients at the next ordinary run.
  matchmaker_row(me(), "李红娘", parent());
  EXPECT_EQ(run("backfill_client_downsync").value["published"], 1);
}

// ---- republish command ------------------------------------------------------------------------------

TEST_F(Backfill, RepublishCommandRunsTheRoutineForTheLoggedInAccount) {
  exec("INSERT INTO members (name, matchmaker_id, client_uid, sensitive_revision, sensitive_sync_pending) "
       "VALUES ('客户', ?, 'u-pending', 2, 'key_unavailable')",
       me());
  auto r = run("republish_pending_sensitive");
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(ids_of(parent_events()), (std::set<std::string>{fmt::format("republish-u-pending-{}-2-all", parent())}));
  EXPECT_EQ(run("republish_pending_sensitive").value, 0);

  (void)close_user_db(*app.shared_pool, *app.polling_state);
  auto closed = call("republish_pending_sensitive");
  ASSERT_FALSE(closed.ok);
  EXPECT_EQ(closed.wire, R"({"error":"CONFIG_ERROR","message":"配置错误: 数据库未初始化，请先登录"})");
}

// ---- two devices ------------------------------------------------------------------------------------

// The administrator on this process, a staff account on a `corvalen --serve` device of its own.
class BackfillBetweenDevices : public Agency {
 protected:
  void SetUp() override {
    Agency::SetUp();
    login_admin();
    matchmaker_row(admin().matcher_db_id, "王管理", std::nullopt);
    matchmaker_row(staff_id(), "李红娘", admin().matcher_db_id);
    auto identity = crypto::ed25519_generate();
    auto ephemeral = crypto::x25519_generate();
    ASSERT_TRUE(sync::store_private_key("identity", admin().matcher_db_id, identity.private_key.view()));
    ASSERT_TRUE(sync::store_private_key("ephemeral", admin().matcher_db_id, ephemeral.private_key.view()));
    {
      ScopedEnv as("SYNC_JWT_TOKEN", admin().token);
      ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, admin().matcher_db_id));
    }
    device = std::make_unique<ServedDevice>(cloud);
    device->ipc("set_auth_token", {{"token", staff().token}, {"matcherDbId", staff_id()}});
    device->ipc("init_user_db", {{"userId", staff_id()}, {"parentMatcherDbId", admin().matcher_db_id}});
    device->ipc("init_sync_keys", {{"matchmakerId", staff_id()}});
  }
  void TearDown() override {
    device.reset();
    Agency::TearDown();
  }
  std::int64_t staff_id() const { return staff().matcher_db_id; }

  // A connection of the test's own to the staff device's open database.
  db::Connection device_db() {
    auto c = db::Connection::open(user_db_path(device->data_dir(), staff_id()));
    EXPECT_TRUE(c);
    c->set_busy_timeout_ms(5000);
    return std::move(*c);
  }
  std::int64_t on_device(const std::string& sql) { return device_db().query_int(sql)->value_or(-1); }

  std::unique_ptr<ServedDevice> device;
};

TEST_F(BackfillBetweenDevices, EachSideAppliesTheOthersBackfillOnceAndTheReceiverAdvancesItsCustodyMarks) {
  const auto me = admin().matcher_db_id;
  // Clients the staff device held before sync existed.
  {
    auto conn = device_db();
    for (const char* uid : {"s-1", "s-2"})
      ASSERT_TRUE(conn.execute("INSERT INTO members (name, gender, matchmaker_id, client_uid) VALUES ('老客户', "
                               "'female', ?, ?)",
                               staff_id(), uid));
  }
  auto up = device->ipc("backfill_client_uplink");
  EXPECT_EQ(up, nlohmann::json::parse(R"({"skipped":false,"published":2,"unreadable":0,"failed":0,"skippedRows":0})"));

  std::vector<nlohmann::json> heard;
  int listener = app.add_listener([&](std::string_view event, const nlohmann::json& payload) {
    if (event == "sync-events-applied") heard.push_back(payload);
  });
  auto applied = call("trigger_manual_sync", {{"matchmakerId", me}});
  app.remove_listener(listener);
  ASSERT_TRUE(applied.ok) << applied.wire;
  EXPECT_EQ(applied.value, 2);
  EXPECT_EQ(heard, (std::vector<nlohmann::json>{{{"applied", 2}}}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM applied_sync_events WHERE event_id IN (?, ?)",
                    fmt::format("uplink-backfill-s-1-{}-v2", me), fmt::format("uplink-backfill-s-2-{}-v2", me)),
            2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE matchmaker_id = ? AND client_uid IN ('s-1', 's-2')",
                    staff_id()),
            2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_log WHERE event_type = 'sync.manual_trigger'"), 1);
  EXPECT_EQ(device->ipc("backfill_client_uplink")["skipped"], true);

  // Down again: the administrator's generation of one client travels with it, and the staff
  // device's round records it as the backfill it is.
  exec("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('s-1', 5)");
  auto down = call("backfill_client_downsync");
  ASSERT_TRUE(down.ok) << down.wire;
  EXPECT_EQ(down.value["published"], 2);
  EXPECT_EQ(down.value["targets"], 1);
  auto round = device->ipc("trigger_manual_sync", {{"matchmakerId", staff_id()}});
  EXPECT_EQ(round, 2);
  EXPECT_EQ(on_device("SELECT backfill_version FROM client_backfill_marks WHERE client_uid = 's-1'"), 5);
  EXPECT_EQ(on_device("SELECT backfill_version FROM client_backfill_marks WHERE client_uid = 's-2'"), 0);
  EXPECT_EQ(on_device(fmt::format("SELECT COUNT(*) FROM applied_sync_events WHERE event_id IN ('backfill-s-1-{0}-v2', "
                                  "'backfill-s-2-{0}-v2')",
                                  staff_id())),
            2);
  EXPECT_EQ(on_device("SELECT COUNT(*) FROM members WHERE client_uid IN ('s-1', 's-2')"), 2);

  // A repeated run sends the same ids: the receiver drops them.
  ASSERT_TRUE(call("backfill_client_downsync", {{"force", true}}).ok);
  EXPECT_EQ(device->ipc("trigger_manual_sync", {{"matchmakerId", staff_id()}}), 0);
}

}  // namespace
}  // namespace corvalen::test
