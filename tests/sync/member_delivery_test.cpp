// A client created and edited on a staff device (a `corvalen --serve` process) reaches the
// administrator's account through the stand-in relay as sealed "member_created" events: with its
// attachment entries, each preview once per receiver and content, the delivery receipt and the
// hook's audit records on the staff device.
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "domain/http.hpp"
#include "domain/pool.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/pictures.hpp"
#include "support/isolated_home.hpp"
#include "support/served_device.hpp"
#include "sync/envelope_opening.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "utils/crypto.hpp"

namespace corvalen::test {
namespace {

// The administrator's side, played by the test process itself (its own private home and
// credential store, its token as the sync token): keys published on the relay, and the events the
// relay holds for it, verified, opened and acknowledged.
class AdministratorSide {
 public:
  explicit AdministratorSide(const CloudAccount& account)
      : account_(account), token_("SYNC_JWT_TOKEN", account.token) {
    auto identity = crypto::ed25519_generate();
    auto ephemeral = sync::generate_key_pair();
    EXPECT_TRUE(sync::store_private_key("identity", id(), identity.private_key.view()));
    EXPECT_TRUE(sync::store_private_key("ephemeral", id(), ephemeral.private_key.view()));
    EXPECT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, id()));
  }
  std::int64_t id() const { return account_.matcher_db_id; }

  // Every pending envelope for this account, opened and acknowledged, oldest first.
  std::vector<sync::SyncEvent> take() const {
    std::vector<sync::SyncEvent> out;
    auto reply = send_relay_request(
        "GET", "/api/sync/events?receiver_id=" + std::to_string(id()) + "&processed=false&limit=50&page=1");
    EXPECT_TRUE(reply && reply->ok()) << (reply ? reply->body : reply.error().message);
    if (!reply || !reply->ok()) return out;
    std::vector<std::string> ids;
    const auto page = nlohmann::json::parse(reply->body);
    for (const auto& e : page["events"]) {
      auto envelope = sync::EncryptedSyncEvent::from_json(e);
      EXPECT_TRUE(envelope) << envelope.error();
      if (!envelope) continue;
      auto sender = sync::fetch_receiver_public_keys(envelope->sender_id);
      EXPECT_TRUE(sender) << sender.error();
      if (!sender) continue;
      auto opened = sync::open_received_envelope(id(), *envelope, sender->identity_public_key,
                                                 sender->ephemeral_public_key);
      EXPECT_TRUE(opened) << opened.error().message;
      if (opened) out.push_back(*opened);
      ids.push_back(envelope->event_id);
    }
    if (!ids.empty()) {
      auto ack = send_relay_request("PATCH", "/api/sync/events/batch", nlohmann::json{{"event_ids", ids}}.dump());
      EXPECT_TRUE(ack && ack->ok());
    }
    return out;
  }

 private:
  IsolatedHome home_;
  CloudAccount account_;
  ScopedEnv token_;
};

class MemberDelivery : public ::testing::Test {
 protected:
  MemberDelivery()
      : tenant(cloud.create_tenant("王老板", {"李红娘"})),
        proxy("CLOUD_PROXY_URL", cloud.base_url()),
        admin(tenant.admin),
        staff_device(cloud) {
    const auto& staff = tenant.staff.at(0);
    staff_device.ipc("set_auth_token", {{"token", staff.token}, {"matcherDbId", staff.matcher_db_id}});
    staff_device.ipc("init_user_db", {{"userId", staff.matcher_db_id}, {"parentMatcherDbId", admin.id()}});
    staff_device.ipc("init_sync_keys", {{"matchmakerId", staff.matcher_db_id}});
  }
  std::int64_t staff_id() const { return tenant.staff.at(0).matcher_db_id; }

  // A connection of the test's own to the staff device's open account database.
  db::Connection staff_db() {
    auto c = db::Connection::open(user_db_path(staff_device.data_dir(), staff_id()));
    EXPECT_TRUE(c);
    c->set_busy_timeout_ms(5000);
    return std::move(*c);
  }
  std::int64_t count(const std::string& sql) {
    auto conn = staff_db();
    return conn.query_int(sql)->value_or(-1);
  }
  // Waits until the relay holds `n` events for the administrator, then takes them.
  std::vector<sync::SyncEvent> take(std::size_t n) {
    std::vector<sync::SyncEvent> got;
    EXPECT_TRUE(eventually(
        [&] {
          auto more = admin.take();
          got.insert(got.end(), more.begin(), more.end());
          return got.size() >= n;
        },
        std::chrono::seconds(20)))
        << got.size();
    return got;
  }
  std::int64_t add_client() {
    auto id = staff_device.ipc(
        "add_member", {{"data", {{"matchmakerId", staff_id()}, {"name", "林小姐"}, {"gender", "female"}}}});
    EXPECT_TRUE(id.is_number_integer()) << id.dump();
    return id.is_number_integer() ? id.get<std::int64_t>() : 0;
  }
  void edit_client(std::int64_t id, const std::string& name) {
    staff_device.ipc("update_member",
                     {{"id", id}, {"data", {{"matchmakerId", staff_id()}, {"name", name}, {"gender", "female"}}}});
  }

  CloudStandIn cloud;
  CloudTenant tenant;
  ScopedEnv proxy;
  AdministratorSide admin;
  ServedDevice staff_device;
};

TEST_F(MemberDelivery, ClientReachesTheAdministratorWithAttachmentsAndEachPreviewOnce) {
  std::int64_t id = add_client();
  auto created = take(1);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].event_type, "member_created");
  EXPECT_EQ(created[0].sender_id, staff_id());
  EXPECT_EQ(created[0].data["name"], "林小姐");
  EXPECT_EQ(created[0].data["attachments"], nlohmann::json::array());
  EXPECT_EQ(created[0].data["backfill_version"], 0);
  const std::string client_uid = created[0].data["client_uid"].get<std::string>();

  // A photo with its preview, then two edits: the entry goes both times, the bytes only the first.
  TempDir files;
  write_file(files.path() / "photo.png", picture_bytes(PictureKind::Png, 64, 48));
  auto uploaded = staff_device.ipc(
      "upload_attachment",
      {{"params", {{"entityType", "member"}, {"entityId", id}, {"filePath", (files.path() / "photo.png").string()},
                   {"purpose", "photo"}}}});
  ASSERT_TRUE(uploaded.is_object() && uploaded["thumbnailPath"].is_string()) << uploaded.dump();
  std::string preview = read_file(staff_device.data_dir() / uploaded["thumbnailPath"].get<std::string>());

  edit_client(id, "林小姐二");
  auto first = take(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].data["attachments"].size(), 1u);
  const auto& entry = first[0].data["attachments"][0];
  EXPECT_EQ(entry["file_name"], "photo.png");
  EXPECT_EQ(entry["purpose"], "photo");
  EXPECT_TRUE(entry["attachment_uid"].get<std::string>().starts_with("att-v1-"));
  ASSERT_TRUE(entry.contains("thumbnail"));
  EXPECT_EQ(entry["thumbnail"]["format"], "webp");
  EXPECT_EQ(crypto::as_string(*crypto::base64_decode(entry["thumbnail"]["bytes_b64"].get<std::string>())), preview);

  edit_client(id, "林小姐三");
  auto second = take(1);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(second[0].data["attachments"].size(), 1u);
  EXPECT_EQ(second[0].data["attachments"][0]["attachment_uid"], entry["attachment_uid"]);
  EXPECT_FALSE(second[0].data["attachments"][0].contains("thumbnail"));

  // What the staff device kept: no queue row, a delivered receipt, one sent preview, three audits.
  // The drain settles what the relay holds after the upload, in one transaction (queue row,
  // receipt, preview ledger), so the relay may hand the event out a moment before.
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM sync_deferred_events") == 0; }))
      << count("SELECT COUNT(*) FROM sync_deferred_events") << " rows still queued";
  auto conn = staff_db();
  EXPECT_EQ(*conn.query_text("SELECT state FROM client_delivery_states WHERE client_uid = ? AND receiver_id = ?",
                             client_uid, admin.id()),
            "delivered");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_sync_sent"), 1);
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM audit_log WHERE event_type = 'sync.member_created.success'") == 3;
  }));
  EXPECT_EQ(*conn.query_text("SELECT payload FROM audit_log WHERE event_type = 'sync.member_created.success' LIMIT 1"),
            fmt::format("{{\"receiver_id\":{}}}", admin.id()));
  EXPECT_EQ(*conn.query_int("SELECT matcher_db_id FROM audit_log WHERE event_type = 'sync.member_created.success' "
                            "LIMIT 1"),
            staff_id());
}

// An undelivered client: the member stays, the hook audits the failure with the error, and the
// receipt tells what happened. One fresh pair of devices per case.
struct FailureCase {
  std::string label;
  std::string path_of_fault;  // "{}" is the administrator's id
  int status;
  std::string error_start;  // what the audited error begins with ("" for any)
  std::string receipt_state;
  std::optional<std::string> receipt_reason;
  std::int64_t queued;
};

class MemberDeliveryFailure : public MemberDelivery, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MemberDeliveryFailure, IsAuditedAndLeavesItsRecord) {
  const FailureCase& c = GetParam();
  cloud.fault(fmt::format(fmt::runtime(c.path_of_fault), admin.id()), c.status, R"({"code":"FAULT","message":"x"})");
  std::int64_t id = add_client();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM audit_log WHERE event_type = 'sync.member_created.failure'") == 1;
  }, std::chrono::seconds(20)));
  auto conn = staff_db();
  auto payload = nlohmann::json::parse(
      conn.query_text("SELECT payload FROM audit_log WHERE event_type = 'sync.member_created.failure'")->value_or("null"));
  EXPECT_EQ(payload["receiver_id"], admin.id());
  ASSERT_TRUE(payload["error"].is_string()) << payload.dump();
  EXPECT_TRUE(payload["error"].get<std::string>().starts_with(c.error_start)) << payload.dump();
  EXPECT_EQ(payload.size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE event_type = 'sync.member_created.success'"), 0);
  EXPECT_EQ(*conn.query_text("SELECT state FROM client_delivery_states"), c.receipt_state);
  EXPECT_EQ(*conn.query_text("SELECT reason FROM client_delivery_states"), c.receipt_reason);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_deferred_events"), c.queued);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 1);
  EXPECT_TRUE(staff_device.process().stdout_text().find("[Sync Hook] Member created sync failed (non-blocking): ") !=
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemberDeliveryFailure,
    ::testing::Values(FailureCase{"refused", "/api/sync/events", 400, "", "failed", "permanent", 0},
                      FailureCase{"receiver_without_keys", "/api/sync/public-keys/{}", 404,
                                  "receiver_public_keys_missing", "pending", "peer_unregistered", 1}),
    [](const auto& info) { return info.param.label; });

// A delete the relay refuses is audited and logged as what it is: a delete, not a creation.
TEST_F(MemberDelivery, ARefusedDeleteIsAuditedAndLoggedAsADelete) {
  std::int64_t id = add_client();
  ASSERT_GT(id, 0);
  ASSERT_EQ(take(1).size(), 1u);
  cloud.fault("/api/sync/events", 400, R"({"code":"FAULT","message":"x"})");
  EXPECT_TRUE(staff_device.ipc("update_member_status", {{"id", id}, {"status", "已删除"}}).is_null());
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM audit_log WHERE event_type = 'sync.member_deleted.failure'") == 1;
  }, std::chrono::seconds(20)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE event_type = 'sync.member_created.failure'"), 0);
  const std::string out = staff_device.process().stdout_text();
  EXPECT_NE(out.find("[Sync Hook] Member deleted sync failed (non-blocking): "), std::string::npos);
  EXPECT_EQ(out.find("[Sync Hook] Member created sync failed"), std::string::npos);
}

}  // namespace
}  // namespace corvalen::test
