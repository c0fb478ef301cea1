// Two devices of one agency through the stand-in relay: the administrator's device and the device
// of a direct subordinate, each with its own data folder and credential store (switched by
// environment, as two installations would have them), exchanging sealed and signed events.
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "domain/http.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/served_device.hpp"
#include "sync/envelope.hpp"
#include "sync/envelope_opening.hpp"
#include "sync/event_upload.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::test {
namespace {

using sync::OpenError;

// One installation: its folders and credential store, and the account logged in on it.
class Device {
 public:
  explicit Device(CloudAccount account) : account_(std::move(account)) {}

  struct InUse {
    ScopedEnv data, config, store, token;
  };
  // Makes this device's folders, credential store and token the current ones until the scope ends.
  std::unique_ptr<InUse> use() const {
    return std::unique_ptr<InUse>(new InUse{{"XDG_DATA_HOME", (home_.path() / "data").string()},
                                            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                            {"CORVALEN_CREDENTIAL_STORE", "file"},
                                            {"SYNC_JWT_TOKEN", account_.token}});
  }
  std::int64_t id() const { return account_.matcher_db_id; }

  // New identity and ephemeral keys in this device's store, published in the directory.
  void make_keys() const {
    auto on = use();
    auto identity = crypto::ed25519_generate();
    auto ephemeral = sync::generate_key_pair();
    ASSERT_TRUE(sync::store_private_key("identity", id(), identity.private_key.view()));
    ASSERT_TRUE(sync::store_private_key("ephemeral", id(), ephemeral.private_key.view()));
    ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, id()));
  }

  // A new ephemeral key, the old one kept as the previous generation, the new public key published.
  void rotate() const {
    auto on = use();
    ASSERT_TRUE(sync::archive_ephemeral_key(id()));
    auto ephemeral = sync::generate_key_pair();
    ASSERT_TRUE(sync::store_private_key("ephemeral", id(), ephemeral.private_key.view()));
    auto identity = sync::load_identity_keypair(id());
    ASSERT_TRUE(identity);
    ASSERT_TRUE(sync::upload_public_keys(identity->public_key, ephemeral.public_key, id()));
  }

  // Stamps, seals for `receiver` with the receiver's published keys and uploads; the envelope sent.
  sync::EncryptedSyncEvent send(sync::SyncEvent event, std::int64_t receiver) const {
    auto on = use();
    event.lamport_clock = ++clock_;
    auto plaintext = sync::serialize_sync_event(event);
    EXPECT_TRUE(plaintext);
    return send_plaintext(event.event_id, *plaintext, receiver);
  }

  sync::EncryptedSyncEvent send_plaintext(const std::string& event_id, const std::string& plaintext,
                                          std::int64_t receiver) const {
    auto on = use();
    auto keys = sync::fetch_receiver_public_keys(receiver);
    EXPECT_TRUE(keys) << keys.error();
    auto own = sync::load_private_key("ephemeral", id());
    auto identity = sync::load_private_key("identity", id());
    EXPECT_TRUE(own && *own && identity && *identity);
    auto sealed = sync::seal_payload(plaintext, (*own)->view(), keys->ephemeral_public_key, (*identity)->view());
    EXPECT_TRUE(sealed) << sealed.error();
    auto envelope = sync::make_envelope(event_id, id(), receiver, *sealed);
    upload(envelope);
    return envelope;
  }

  void upload(const sync::EncryptedSyncEvent& envelope) const {
    auto on = use();
    auto blob = crypto::hex_decode(envelope.encrypted_payload);
    auto signature = crypto::hex_decode(envelope.signature);
    auto r = sync::upload_encrypted_event(envelope.event_id, envelope.sender_id, envelope.receiver_id, *blob,
                                          *signature, 3);
    EXPECT_TRUE(r) << r.error().message;
  }

  // The pending envelopes addressed to this device's account, oldest first.
  std::vector<sync::EncryptedSyncEvent> pull() const {
    auto on = use();
    auto reply = send_relay_request(
        "GET", "/api/sync/events?receiver_id=" + std::to_string(id()) + "&processed=false&limit=50&page=1");
    EXPECT_TRUE(reply && reply->ok());
    std::vector<sync::EncryptedSyncEvent> out;
    if (!reply) return out;
    auto page = nlohmann::json::parse(reply->body);
    for (const auto& e : page["events"]) {
      auto envelope = sync::EncryptedSyncEvent::from_json(e);
      EXPECT_TRUE(envelope) << envelope.error();
      if (envelope) out.push_back(*envelope);
    }
    return out;
  }

  // Verifies, opens and parses an envelope with the sender's keys as the directory gives them now.
  std::expected<sync::SyncEvent, OpenError> open(const sync::EncryptedSyncEvent& envelope) const {
    auto on = use();
    auto sender = sync::fetch_receiver_public_keys(envelope.sender_id);
    EXPECT_TRUE(sender) << sender.error();
    return sync::open_received_envelope(id(), envelope, sender->identity_public_key, sender->ephemeral_public_key);
  }

  void acknowledge(const std::vector<std::string>& ids) const {
    auto on = use();
    auto reply = send_relay_request("PATCH", "/api/sync/events/batch", nlohmann::json{{"event_ids", ids}}.dump());
    EXPECT_TRUE(reply && reply->ok());
  }

 private:
  TempDir home_;
  CloudAccount account_;
  mutable std::int64_t clock_ = 0;
};

const std::string kName = "张晓梅";
const std::string kPhone = "13912345678";

nlohmann::json member_data() {
  return {{"client_uid", "c-1"}, {"name", kName}, {"phone", kPhone}, {"gender", "female"}};
}

class TwoDevicesTest : public ::testing::Test {
 protected:
  TwoDevicesTest()
      : tenant(cloud.create_tenant("王老板", {"李红娘"})),
        proxy("CLOUD_PROXY_URL", cloud.base_url()),
        admin(tenant.admin),
        staff(tenant.staff.at(0)) {
    admin.make_keys();
    staff.make_keys();
  }

  std::expected<sync::SyncEvent, OpenError> only_pending(const Device& device) {
    auto pending = device.pull();
    EXPECT_EQ(pending.size(), 1u);
    if (pending.empty()) return std::unexpected(OpenError{OpenError::Kind::Malformed, "nothing pending"});
    device.acknowledge({pending[0].event_id});
    return device.open(pending[0]);
  }

  CloudStandIn cloud;
  CloudTenant tenant;
  ScopedEnv proxy;
  Device admin;
  Device staff;
};

TEST_F(TwoDevicesTest, AnEventSealedOnOneDeviceOpensOnTheOther) {
  auto event = sync::new_sync_event("member_created", member_data(), staff.id());
  staff.send(event, admin.id());

  auto opened = only_pending(admin);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->event_id, event.event_id);
  EXPECT_EQ(opened->event_type, "member_created");
  EXPECT_EQ(opened->sender_id, staff.id());
  EXPECT_EQ(opened->lamport_clock, 1);
  EXPECT_EQ(opened->data, member_data());
  EXPECT_TRUE(admin.pull().empty());

  // And back down from the parent.
  auto reply = sync::new_sync_event("member_updated", {{"client_uid", "c-1"}}, admin.id());
  admin.send(reply, staff.id());
  auto down = only_pending(staff);
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(down->event_id, reply.event_id);

  // The relay's own database holds neither the member's name nor the phone, in any form it keeps.
  auto conn = db::Connection::open(cloud.data_dir() / "cloud.db");
  ASSERT_TRUE(conn);
  auto st = conn->prepare("SELECT event_id, sender_id, receiver_id, encrypted_payload, signature, created_at FROM sync_events");
  ASSERT_TRUE(st);
  int rows = 0;
  for (auto row = st->step(); row && *row; row = st->step()) {
    ++rows;
    for (int i = 0; i < st->column_count(); ++i) {
      std::string value = st->get_text(i);
      EXPECT_EQ(value.find(kName), std::string::npos);
      EXPECT_EQ(value.find(kPhone), std::string::npos);
    }
    auto blob = crypto::hex_decode(st->get_text(3));
    ASSERT_TRUE(blob);
    std::string bytes = crypto::as_string(*blob);
    EXPECT_EQ(bytes.find(kName), std::string::npos);
    EXPECT_EQ(bytes.find(kPhone), std::string::npos);
  }
  EXPECT_EQ(rows, 2);
  std::string file = read_file(cloud.data_dir() / "cloud.db");
  if (std::filesystem::exists(cloud.data_dir() / "cloud.db-wal")) file += read_file(cloud.data_dir() / "cloud.db-wal");
  EXPECT_EQ(file.find(kName), std::string::npos);
  EXPECT_EQ(file.find(kPhone), std::string::npos);
}

TEST_F(TwoDevicesTest, TamperedForgedAndMisattributedEnvelopesAreRefused) {
  // A flipped byte of the sealed payload on the relay.
  auto event = sync::new_sync_event("member_created", member_data(), staff.id());
  auto sent = staff.send(event, admin.id());
  auto tampered = admin.pull().at(0);
  ASSERT_EQ(tampered.encrypted_payload, sent.encrypted_payload);
  auto blob = *crypto::hex_decode(tampered.encrypted_payload);
  blob[20] ^= 0x01;
  tampered.encrypted_payload = crypto::hex_encode(blob);
  auto flipped = admin.open(tampered);
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().kind, OpenError::Kind::BadSignature);
  admin.acknowledge({sent.event_id});

  // A signature by an identity that is not the sender's.
  auto forged = sync::new_sync_event("member_created", member_data(), staff.id());
  auto forged_envelope = staff.send(forged, admin.id());
  auto stranger = crypto::ed25519_generate();
  auto foreign_signature = sync::sign_envelope(*crypto::hex_decode(forged_envelope.encrypted_payload),
                                               stranger.private_key.view());
  ASSERT_TRUE(foreign_signature);
  auto pending = admin.pull().at(0);
  pending.signature = crypto::hex_encode(*foreign_signature);
  auto refused = admin.open(pending);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OpenError::Kind::BadSignature);
  admin.acknowledge({forged.event_id});

  // A plaintext that names another sender than the envelope, sealed and signed by the staff device.
  auto misattributed = sync::new_sync_event("member_created", member_data(), admin.id());
  misattributed.lamport_clock = 5;
  staff.send_plaintext(misattributed.event_id, *sync::serialize_sync_event(misattributed), admin.id());
  auto wrong = only_pending(admin);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, OpenError::Kind::SenderMismatch);
}

TEST_F(TwoDevicesTest, EnvelopesSealedBeforeARotationStillOpen) {
  // The receiver rotates after the envelope was sealed to its old key.
  auto before_receiver = sync::new_sync_event("member_created", member_data(), staff.id());
  staff.send(before_receiver, admin.id());
  admin.rotate();
  auto opened = only_pending(admin);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->event_id, before_receiver.event_id);

  // The sender seals with its old key, rotates, and only then is the envelope opened: the receiver
  // remembered the sender's earlier key from the first envelope.
  auto before_sender = sync::new_sync_event("member_updated", member_data(), staff.id());
  staff.send(before_sender, admin.id());
  staff.rotate();
  auto late = only_pending(admin);
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(late->event_id, before_sender.event_id);

  // After the new keys are in place both directions work again.
  auto after = sync::new_sync_event("member_updated", member_data(), staff.id());
  staff.send(after, admin.id());
  auto fresh = only_pending(admin);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->lamport_clock, 3);
}

// Two `corvalen --serve` processes side by side against one stand-in, logged in as the
// administrator and the direct subordinate: each has its own database, folders and store.
TEST(TwoServedDevices, RunSideBySideLoggedInAsTwoAccountsOfOneAgency) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板", {"李红娘"});
  ServedDevice first(cloud);
  ServedDevice second(cloud);
  first.login(tenant.admin);
  second.login(tenant.staff.at(0));

  auto first_db = first.ipc("get_db_path", {{"matchmakerId", tenant.admin.matcher_db_id}});
  auto second_db = second.ipc("get_db_path", {{"matchmakerId", tenant.staff[0].matcher_db_id}});
  ASSERT_TRUE(first_db.is_string() && second_db.is_string());
  EXPECT_TRUE(std::string(first_db).starts_with(first.data_dir().string())) << first_db;
  EXPECT_TRUE(std::string(second_db).starts_with(second.data_dir().string())) << second_db;

  first.ipc("add_activity_log",
            {{"entityType", "member"}, {"entityId", 9}, {"actionType", "添加记录"}, {"content", "on the first"}});
  auto on_first = first.ipc("get_entity_timeline", {{"entityType", "member"}, {"entityId", 9}});
  auto on_second = second.ipc("get_entity_timeline", {{"entityType", "member"}, {"entityId", 9}});
  ASSERT_TRUE(on_first.is_array() && on_second.is_array());
  EXPECT_EQ(on_first.size(), on_second.size() + 1);
  EXPECT_TRUE(first.process().running());
  EXPECT_TRUE(second.process().running());
}

}  // namespace
}  // namespace corvalen::test
