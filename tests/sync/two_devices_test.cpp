// Two devices of one agency through the stand-in relay: the administrator's device and the device
// of a direct subordinate, each with its own data folder and credential store (switched by
// environment, as two installations would have them), exchanging sealed and signed events.
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "domain/http.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/served_device.hpp"
#include "support/sync_device.hpp"
#include "sync/envelope.hpp"
#include "sync/envelope_opening.hpp"
#include "sync/event_upload.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::test {
namespace {

using sync::OpenError;

using Device = SyncDevice;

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
