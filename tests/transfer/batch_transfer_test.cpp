// The administrator's batch transfer of clients, driven through the dispatcher as the page calls
// it, on three accounts of one agency with their own databases and the stand-in relay: the
// administrator moves a subordinate's client to the other subordinate, whose device receives it
// readable, while the losing device is told and the live work order follows. Refusals, a recall to
// the administrator, a commit that fails and a transaction SQLite ends by itself write nothing
// that outlives them.
#include <map>

#include "domain/sensitive.hpp"
#include "domain/identity.hpp"
#include "runtime/task_owner.hpp"
#include "support/eventually.hpp"
#include "support/sync_device.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "work_order_sync/work_order_sync_fixture.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

constexpr std::string_view kPhone = "13800000001";
constexpr std::string_view kWechat = "lin_xiaoyu";

class BatchTransfer : public WorkOrderSync {
 protected:
  void SetUp() override {
    WorkOrderSync::SetUp();
    on(admin());
  }

  void keys_for(const CloudAccount& a) {
    auto identity = crypto::ed25519_generate();
    auto ephemeral = crypto::x25519_generate();
    ASSERT_TRUE(sync::store_private_key("identity", a.matcher_db_id, identity.private_key.view()));
    ASSERT_TRUE(sync::store_private_key("ephemeral", a.matcher_db_id, ephemeral.private_key.view()));
    // The login's background work (the key warm-up) reads the environment, and getenv beside the
    // setenv below is a race: it ends first.
    ASSERT_TRUE(runtime::account_tasks().wait_idle(std::chrono::seconds(60)));
    ScopedEnv as(std::string("SYNC_JWT_TOKEN"), a.token);
    ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, a.matcher_db_id));
  }
  void all_keys() {
    for (const CloudAccount* a : {&admin(), &staff(0), &staff(1)}) keys_for(*a);
  }

  // Switches this process to the account's device: its own database, logged in as it.
  void on(const CloudAccount& a) {
    (void)close_user_db(*app.shared_pool, *app.polling_state);
    login(a);
    current = a.matcher_db_id;
    tree();
  }

  // A client of `owner` whose phone and WeChat id are sealed under the owner's label.
  std::int64_t sealed_client(const std::string& uid, std::int64_t owner, const std::string& name = "林晓雨") {
    auto phone = encrypt_sensitive_value(kPhone, owner);
    auto wechat = encrypt_sensitive_value(kWechat, owner);
    EXPECT_TRUE(phone && wechat);
    const json profile = {{"phone", phone.value_or("")}, {"wechat", wechat.value_or("")}, {"hobby", "读书"}};
    exec("INSERT INTO members (matchmaker_id, name, gender, client_uid, extra_profile, phone_hash, wechat_hash) "
         "VALUES (?, ?, 'female', ?, ?, 'old-phone-hash', 'old-wechat-hash')",
         owner, name, uid, profile.dump());
    return integer("SELECT id FROM members WHERE client_uid = ?", uid).value_or(0);
  }
  // The plaintext of a stored contact value under its row's owner.
  std::string opened(std::int64_t id, std::string_view key) {
    auto owner = integer("SELECT matchmaker_id FROM members WHERE id = ?", id).value_or(0);
    auto value = extra_profile(id).value(std::string(key), std::string());
    auto plain = decrypt_sensitive_value(value, owner);
    return plain ? *plain : "<unreadable: " + plain.error().to_string() + ">";
  }

  IpcReply transfer(const json& ids, std::int64_t target) {
    return call("batch_transfer_clients", {{"clientIds", ids}, {"targetMatchmakerId", target}, {"operatorName", "王管理"}});
  }
  std::uint64_t drain() { return drain_queue(pool(), current); }
  std::uint64_t pull() { return pull_and_apply(pool(), current); }
  // What a failed or refused transfer must not leave: a fingerprint of every table it writes.
  std::string written_state() {
    return text("SELECT (SELECT group_concat(id || ':' || coalesce(matchmaker_id, '-') || ':' || sensitive_revision || ':' "
                "|| coalesce(extra_profile, '') || ':' || coalesce(sensitive_sync_pending, ''), ';') FROM members) || '|' || "
                "(SELECT COUNT(*) FROM sync_deferred_events) || '|' || (SELECT COUNT(*) FROM client_delivery_states) || "
                "'|' || (SELECT COUNT(*) FROM client_backfill_marks) || '|' || "
                "(SELECT COALESCE(SUM(lamport_clock), 0) FROM sync_metadata) || '|' || "
                "(SELECT COUNT(*) FROM audit_log WHERE event_type IN ('admin.client.batch_transfer', "
                "'sync.transfer.publish'))")
        .value_or("<none>");
  }

  std::int64_t current = 0;
};

TEST_F(BatchTransfer, MovesResealsDeliversTellsTheLoserAndTopsUpTheWorkOrder) {
  all_keys();
  switch_to("1");
  const std::int64_t x = sealed_client("x", staff_id(0));
  sealed_client("y", staff_id(1), "陈志远");
  order("w-1", "x", "y");
  const std::string sealed_before = extra_profile(x)["phone"];
  on(staff(1));
  client("y", staff_id(1), "陈志远");
  on(staff(0));
  sealed_client("x", staff_id(0));
  on(admin());

  auto r = transfer(json::array({x, 987654, x}), staff_id(1));
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, json::parse(fmt::format(
                         R"([{{"clientId":{0},"clientUid":"x","receiverId":{1},"state":"delivered","reason":null,"diagnostic":null}},
                             {{"clientId":987654,"clientUid":null,"receiverId":{1},"state":"unknown","reason":null,"diagnostic":null}},
                             {{"clientId":{0},"clientUid":"x","receiverId":{1},"state":"unknown","reason":null,"diagnostic":null}}])",
                         x, staff_id(1))));

  // Here: moved, re-sealed for the new owner with the same plaintext, hashes and revision renewed,
  // the custody generation raised.
  EXPECT_EQ(integer("SELECT matchmaker_id FROM members WHERE id = ?", x), staff_id(1));
  EXPECT_NE(extra_profile(x)["phone"], sealed_before);
  EXPECT_EQ(opened(x, "phone"), kPhone);
  EXPECT_EQ(opened(x, "wechat"), kWechat);
  EXPECT_EQ(extra_profile(x)["hobby"], "读书");
  EXPECT_EQ(integer("SELECT sensitive_revision FROM members WHERE id = ?", x), 1);
  EXPECT_NE(text("SELECT phone_hash FROM members WHERE id = ?", x), "old-phone-hash");
  EXPECT_NE(text("SELECT wechat_hash FROM members WHERE id = ?", x), "old-wechat-hash");
  EXPECT_EQ(integer("SELECT backfill_version FROM client_backfill_marks WHERE client_uid = 'x'"), 1);
  EXPECT_EQ(audits("admin.client.batch_transfer"),
            std::vector<std::string>{fmt::format(R"({}|-|{{"client_count":3,"operator":"王管理"}})", staff_id(1))});
  EXPECT_TRUE(eventually([&] { return audits("sync.transfer.publish").size() == 1; }));
  EXPECT_EQ(audits("sync.transfer.publish").at(0),
            fmt::format(R"({}|-|{{"delivered":1,"failed":0,"pending":0,"receiver_id":{},"total":1,"unknown":0}})",
                        admin_id(), staff_id(1)));
  // Whatever the command's own drain left (the notice waits for the new owner's receipt) goes now.
  drain();
  EXPECT_TRUE(queue().empty());

  // The new owner's device: the client arrives readable, and the work order under the new generation.
  on(staff(1));
  EXPECT_EQ(pull(), 2u);
  const std::int64_t there = integer("SELECT id FROM members WHERE client_uid = 'x'").value_or(0);
  EXPECT_EQ(integer("SELECT matchmaker_id FROM members WHERE id = ?", there), staff_id(1));
  EXPECT_EQ(opened(there, "phone"), kPhone);
  auto detail = call("get_member_by_id", {{"id", there}, {"matchmakerId", staff_id(1)}});
  ASSERT_TRUE(detail.ok) << detail.wire;
  EXPECT_EQ(detail.value["wechat"], kWechat);
  EXPECT_EQ(text("SELECT initiator_client_uid || '>' || target_client_uid FROM match_work_orders WHERE work_order_uid = 'w-1'"),
            "x>y");

  // The losing device hands the client over and keeps only the work order's tombstone.
  on(staff(0));
  EXPECT_EQ(pull(), 1u);
  EXPECT_EQ(integer("SELECT matchmaker_id FROM members WHERE client_uid = 'x'"), staff_id(1));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM notifications WHERE matchmaker_id = ?", staff_id(0)), 1);
}

TEST_F(BatchTransfer, QueuesOneCopyPerLiveWorkOrderUnderItsLargestGeneration) {
  all_keys();
  switch_to("1");
  const std::int64_t x = sealed_client("x", staff_id(0));
  const std::int64_t y = sealed_client("y", staff_id(0), "陈志远");
  exec("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('x', 3), ('y', 5)");
  order("w-both", "x", "y");
  order("w-dead", "x", "y");
  exec("UPDATE match_work_orders SET tombstoned_at = '2025-01-02 00:00:00' WHERE work_order_uid = 'w-dead'");
  // A work order whose other side never had a uid is read with the side found and passed over by
  // its snapshot; it does not cost the others their top-up.
  exec("INSERT INTO match_work_orders (batch_id, status, created_at, updated_at, work_order_uid, initiator_client_uid) "
       "VALUES ('b', '待双方确认', '2025-01-01', '2025-01-01', 'w-half', 'x')");
  exec("INSERT INTO match_work_orders (batch_id, status, created_at, updated_at, work_order_uid, initiator_client_uid, "
       "target_client_uid) VALUES ('b', '待双方确认', '2025-01-01', '2025-01-01', '', 'x', 'y')");

  // The relay cannot hand out the new owner's keys: the transfer goes ahead and every leg stays
  // queued for a look.
  cloud.fault(fmt::format("/api/sync/public-keys/{}", staff_id(1)), 503);
  auto r = transfer(json::array({y, x}), staff_id(1));
  ASSERT_TRUE(r.ok) << r.wire;
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0]["clientId"], y);
  EXPECT_EQ(r.value[0]["state"], "pending");
  EXPECT_EQ(r.value[1]["clientId"], x);
  EXPECT_EQ(integer("SELECT backfill_version FROM client_backfill_marks WHERE client_uid = 'x'"), 4);
  EXPECT_EQ(integer("SELECT backfill_version FROM client_backfill_marks WHERE client_uid = 'y'"), 6);

  std::vector<std::string> upserts, members;
  for (const auto& leg : queue()) {
    if (leg.event.event_type == "work_order_upsert") upserts.push_back(leg.event_id);
    if (leg.event.event_type == "member_created") members.push_back(leg.event_id);
  }
  ASSERT_EQ(upserts.size(), 1u) << fmt::format("{}", fmt::join(upserts, ", "));
  EXPECT_TRUE(upserts[0].starts_with("w-both:")) << upserts[0];
  EXPECT_TRUE(upserts[0].ends_with(fmt::format("-bf6@{}", staff_id(1)))) << upserts[0];
  EXPECT_EQ(members, (std::vector<std::string>{fmt::format("x-bf4@{}", staff_id(1)), fmt::format("y-bf6@{}", staff_id(1))}));
}

TEST_F(BatchTransfer, RefusalsWriteNothing) {
  keys_for(admin());
  keys_for(staff(0));  // staff(1) never logged in on a desktop: no keys in the directory
  const std::int64_t x = sealed_client("x", staff_id(0));
  matchmaker_row(9001, "孙红娘", staff_id(0));  // below a subordinate, not below this account
  exec("INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES (9002, '新红娘', '红娘', '未激活', ?), "
       "(9003, '周红娘', '红娘', '已离职', ?), (9004, '吴红娘', '红娘', '休假', ?)",
       admin_id(), admin_id(), admin_id());
  exec("UPDATE matchmakers SET status = '在职' WHERE id IN (?, ?, 9001)", staff_id(0), staff_id(1));
  const std::string before = written_state();

  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {424242, "UNKNOWN_ERROR|错误: 目标红娘不存在"},
      {9002, "UNKNOWN_ERROR|错误: 未激活（待红娘首次登录后可分配）"},
      {9003, "UNKNOWN_ERROR|错误: 该红娘已离职，不可分配"},
      {9004, "UNKNOWN_ERROR|错误: 该红娘已离职，不可分配"},
      {9001, "UNKNOWN_ERROR|错误: 该红娘的归属关系尚未建立：请重新登录后重试"},
      {staff_id(1), "UNKNOWN_ERROR|错误: 该红娘还没登录过桌面端，登录后即可分配"},
  };
  for (const auto& [target, refusal] : cases) {
    EXPECT_EQ(app_error(transfer(json::array({x}), target)), refusal) << target;
  }
  EXPECT_EQ(written_state(), before);

  // An empty list answers at once, without a look at the target and without an audit.
  auto empty = transfer(json::array(), 424242);
  ASSERT_TRUE(empty.ok) << empty.wire;
  EXPECT_EQ(empty.value, json::array());

  on(staff(0));
  sealed_client("z", staff_id(0));
  const std::string staff_before = written_state();
  EXPECT_EQ(app_error(transfer(json::array({1}), staff_id(0))),
            "UNKNOWN_ERROR|错误: 权限不足：操作 '批量转移客户' 需要管理员权限，当前角色为 Staff");
  EXPECT_EQ(written_state(), staff_before);
}

// The dialog's choices are the transfer's own target checks: the holder of the whole selection is
// left out, the own account is a recall, and whoever the transfer would refuse (never logged in on
// a desktop, not activated, no parent edge, away) comes with that refusal; the one offered is
// accepted.
TEST_F(BatchTransfer, TheReceiversOfASelectionAreTheTargetsATransferAccepts) {
  keys_for(admin());
  keys_for(staff(0));  // staff(1) never logged in on a desktop
  const std::int64_t x = sealed_client("x", staff_id(0));
  const std::int64_t y = sealed_client("y", staff_id(1), "陈志远");
  matchmaker_row(9001, "孙红娘", staff_id(0));
  exec("INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES (9002, '新红娘', '红娘', '未激活', ?), "
       "(9003, '周红娘', '红娘', '已离职', ?), (9004, '吴红娘', '红娘', '休假', ?)",
       admin_id(), admin_id(), admin_id());
  exec("UPDATE matchmakers SET status = '在职' WHERE id IN (?, ?, 9001)", staff_id(0), staff_id(1));

  auto receivers = [&](const json& ids) {
    auto r = call("list_transfer_receivers", {{"clientIds", ids}});
    EXPECT_TRUE(r.ok) << r.wire;
    std::map<std::int64_t, std::string> out;
    for (const auto& e : r.value) {
      out[e["id"].get<std::int64_t>()] = fmt::format("{}|{}|{}", e["own"].get<bool>() ? "own" : "-",
                                                     e["canReceive"].get<bool>() ? "yes" : "no",
                                                     e["reason"].is_null() ? "" : e["reason"].get<std::string>());
    }
    return out;
  };
  const std::map<std::int64_t, std::string> refused = {
      {admin_id(), "own|yes|"},
      {staff_id(1), "-|no|该红娘还没登录过桌面端，登录后即可分配"},
      {9001, "-|no|该红娘的归属关系尚未建立：请重新登录后重试"},
      {9002, "-|no|未激活（待红娘首次登录后可分配）"},
      {9004, "-|no|该红娘已离职，不可分配"},
  };
  EXPECT_EQ(receivers(json::array({x})), refused);

  // Clients of two holders: neither is left out.
  auto both = receivers(json::array({x, y}));
  EXPECT_EQ(both.at(staff_id(0)), "-|yes|");
  EXPECT_EQ(both.at(staff_id(1)), "-|no|该红娘还没登录过桌面端，登录后即可分配");

  // Once she logged in, she can receive, and the transfer takes her.
  keys_for(staff(1));
  EXPECT_EQ(receivers(json::array({x})).at(staff_id(1)), "-|yes|");
  EXPECT_TRUE(transfer(json::array({x}), staff_id(1)).ok);

  on(staff(0));
  EXPECT_EQ(app_error(call("list_transfer_receivers", {{"clientIds", json::array({x})}})),
            "UNKNOWN_ERROR|错误: 权限不足：操作 '批量转移客户' 需要管理员权限，当前角色为 Staff");
}

TEST_F(BatchTransfer, ARecallToTheAdministratorAnswersEmptyWithoutADrain) {
  all_keys();
  switch_to("1");
  const std::int64_t x = sealed_client("x", staff_id(0));
  const std::int64_t mine = sealed_client("m", admin_id(), "自己的");

  auto r = transfer(json::array({x, mine}), admin_id());
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, json::array());
  EXPECT_EQ(integer("SELECT matchmaker_id FROM members WHERE id = ?", x), admin_id());
  EXPECT_EQ(opened(x, "phone"), kPhone);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM client_delivery_states"), 0);
  // Only the previous owner other than this account is told, without a hold; the notice is still
  // queued because no drain ran.
  auto legs = queue();
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0].event.event_type, "member_transferred");
  EXPECT_EQ(legs[0].receiver_id, staff_id(0));
  EXPECT_EQ(legs[0].reason, std::nullopt);
  // The notice carries the transfer's version, as kept here for the client with its two holders.
  json data = legs[0].event.data;
  const json carried = data["custody_version"];
  data.erase("custody_version");
  EXPECT_EQ(data, json::parse(fmt::format(R"({{"client_uid":"x","previous_matchmaker_id":{},
      "new_matchmaker_id":{},"new_matchmaker_name":"王管理","backfill_version":1}})",
                                          staff_id(0), admin_id())));
  EXPECT_EQ(text("SELECT json_object('lamport', lamport, 'origin', origin_id, 'time', event_time) || '|' || "
                 "previous_owner || '|' || new_owner || '|' || backfill_version FROM client_custody_changes "
                 "WHERE client_uid = 'x'"),
            carried.dump() + fmt::format("|{}|{}|1", staff_id(0), admin_id()));
  EXPECT_EQ(audits("admin.client.batch_transfer").size(), 1u);
  EXPECT_TRUE(audits("sync.transfer.publish").empty());
}

TEST_F(BatchTransfer, NoticesWaitForTheNewOwnerAndNothingGoesOutWithTheSwitchOff) {
  all_keys();
  const std::int64_t x = sealed_client("x", staff_id(0));
  const std::int64_t z = sealed_client("z", staff_id(0), "周若兰");
  order("w-1", "x", "z");
  cloud.fault(fmt::format("/api/sync/public-keys/{}", staff_id(1)), 503);

  // Off: no notice and no work-order copy; the client itself still travels.
  switch_to("0");
  auto off = transfer(json::array({x}), staff_id(1));
  ASSERT_TRUE(off.ok) << off.wire;
  EXPECT_EQ(off.value[0]["state"], "pending");
  EXPECT_EQ(queued_ids(), std::vector<std::string>{fmt::format("x-bf1@{}", staff_id(1))});

  // On: the losing device's notice waits until the new owner's receipt reads delivered.
  switch_to("1");
  auto on_again = transfer(json::array({z}), staff_id(1));
  ASSERT_TRUE(on_again.ok) << on_again.wire;
  std::vector<std::string> notices;
  for (const auto& leg : queue()) {
    if (leg.event.event_type != "member_transferred") continue;
    notices.push_back(leg.event.data["client_uid"]);
    EXPECT_EQ(leg.receiver_id, staff_id(0));
    EXPECT_EQ(leg.reason, "awaiting_handover");
  }
  EXPECT_EQ(notices, std::vector<std::string>{"z"});
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_deferred_events WHERE awaiting_handover_uid = 'z' AND "
                    "awaiting_handover_receiver_id = ?",
                    staff_id(1)),
            1);
}

// The relay takes no upload while the administrator moves a client on twice. A move made before the
// previous move's record left tells the loser of that move instead (she still has the client), once,
// and not the colleague who never got it; a move back to that loser tells no one. Once uploads go
// through, the colleague's record is voided as stale and the holder's delivered.
TEST_F(BatchTransfer, AMoveOnBeforeTheLastOnesRecordLeftTellsOnlyWhoHasTheClient) {
  all_keys();
  switch_to("1");
  const std::int64_t x = sealed_client("x", staff_id(0));
  cloud.fault("/api/sync/events", 503);
  auto notices = [&] {
    std::vector<std::string> out;
    for (const auto& leg : queue())
      if (leg.event.event_type == "member_transferred")
        out.push_back(fmt::format("{} told of {}", leg.receiver_id, leg.event.data.value("new_matchmaker_id", std::int64_t{0})));
    return out;
  };
  auto told = [&](std::int64_t who, std::int64_t of) { return std::vector{fmt::format("{} told of {}", who, of)}; };

  auto first = transfer(json::array({x}), staff_id(1));
  ASSERT_TRUE(first.ok) << first.wire;
  EXPECT_EQ(notices(), told(staff_id(0), staff_id(1)));
  auto recall = transfer(json::array({x}), admin_id());
  ASSERT_TRUE(recall.ok) << recall.wire;
  EXPECT_EQ(notices(), told(staff_id(0), admin_id()));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_deferred_events WHERE awaiting_handover_uid IS NOT NULL"), 0);
  auto back = transfer(json::array({x}), staff_id(0));
  ASSERT_TRUE(back.ok) << back.wire;
  EXPECT_EQ(notices(), std::vector<std::string>{});

  cloud.clear_faults();
  sync::make_waiting_rows_due(pool(), current);
  drain();
  EXPECT_EQ(queued_ids(), std::vector<std::string>{});
  auto receipt = [&](std::int64_t receiver) {
    return text("SELECT state || ':' || coalesce(reason, '-') FROM client_delivery_states WHERE client_uid = 'x' AND "
                "receiver_id = ?",
                receiver);
  };
  EXPECT_EQ(receipt(staff_id(1)), "failed:custody_stale");
  EXPECT_EQ(receipt(staff_id(0)), "delivered:-");
}

TEST_F(BatchTransfer, ACommitThatFailsLeavesNoTrace) {
  all_keys();
  switch_to("1");
  const std::int64_t x = sealed_client("x", staff_id(0));
  order("w-1", "x", "x");
  // A deferred foreign key broken by the move: only the COMMIT notices it.
  exec("CREATE TABLE guard_parent (id INTEGER PRIMARY KEY)");
  exec("CREATE TABLE guard_child (parent INTEGER REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)");
  exec("CREATE TRIGGER guard_move AFTER UPDATE OF matchmaker_id ON members BEGIN INSERT INTO guard_child VALUES (-1); END");
  const std::string before = written_state();

  EXPECT_EQ(app_error(transfer(json::array({x}), staff_id(1))), "DATABASE_ERROR|数据库错误: FOREIGN KEY constraint failed");
  EXPECT_EQ(written_state(), before);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM guard_child"), 0);
}

TEST_F(BatchTransfer, ATransactionSqliteEndsByItselfStopsTheTransfer) {
  all_keys();
  switch_to("1");
  const std::int64_t x = sealed_client("x", staff_id(0));
  // As after a full disk: the queue write fails and SQLite rolls the whole transaction back.
  exec("CREATE TRIGGER lost_tx BEFORE INSERT ON sync_deferred_events BEGIN SELECT RAISE(ROLLBACK, 'disk is full'); END");
  const std::string before = written_state();

  auto r = transfer(json::array({x}), staff_id(1));
  EXPECT_EQ(r.ok ? "ok" : r.value["error"].get<std::string>(), "DATABASE_ERROR") << r.wire;
  // Neither the failed receipt nor the notices were written after the rollback.
  EXPECT_EQ(written_state(), before);
}

TEST_F(BatchTransfer, AClientWhoseKeyIsNotReadyIsMarkedAndReportedUnknown) {
  all_keys();
  const std::int64_t x = sealed_client("x", staff_id(0));
  const std::int64_t plain = client("p", staff_id(0), "无联系方式");
  sensitive_v2_sender_gate().store(true);
  drop_salt();
  // The republish started for the held-back client finds no salt either, and keeps the mark.
  cloud.fault("/api/v1/auth/db-salt", 503);

  auto r = transfer(json::array({x, plain}), staff_id(1));
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value[0]["clientId"], x);
  EXPECT_EQ(r.value[0]["state"], "unknown");
  EXPECT_EQ(r.value[0]["clientUid"], "x");
  EXPECT_EQ(r.value[1]["state"], "delivered");
  EXPECT_EQ(text("SELECT sensitive_sync_pending FROM members WHERE id = ?", x), "key_unavailable");
  // Without the salt nothing could be re-sealed: the row moved with its values as they were.
  EXPECT_EQ(integer("SELECT sensitive_revision FROM members WHERE id = ?", x), 0);
  EXPECT_EQ(integer("SELECT matchmaker_id FROM members WHERE id = ?", x), staff_id(1));
  EXPECT_TRUE(eventually([&] { return cloud.requests("GET", "/api/v1/auth/db-salt") > 0; }));
}

}  // namespace
}  // namespace corvalen::test
