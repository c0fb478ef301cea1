// The sync-key commands driven through the dispatcher as the page calls them, against the relay of
// corvalen-cloud, for an account logged in through set_auth_token and init_user_db.
#include <gtest/gtest.h>

#include "clients/clients_fixture.hpp"
#include "platform/credential_store.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

// Checks both the reply of each sync-key command and the state it leaves behind. The ensure and
// rotation tests compare the ephemeral key the relay hands out with the one stored on the device,
// and the rotation tests also read the sync_metadata row. ensure_sync_keys is the centre: its
// status tells whether it created keys (initialized), found them in order (already_present),
// published them again (repaired) or met a foreign key on the relay (diverged). Commands need a
// logged-in account, so tests call login_admin before expecting success, then disturb one side and
// run ensure again.
class KeyCommands : public Agency {
 protected:
  std::int64_t me() const { return admin().matcher_db_id; }
  IpcReply keys(std::string_view command, std::int64_t id) { return call(command, {{"matchmakerId", id}}); }
  crypto::Bytes published_ephemeral(std::int64_t id) {
    auto keys = sync::fetch_public_keys(id);
    EXPECT_TRUE(keys) << keys.error().message;
    return keys ? keys->ephemeral_public_key : crypto::Bytes{};
  }
  // An absent key gives empty bytes without failing the test. Comparing with published_ephemeral
  // still cannot pass unnoticed on two empty values after a failed fetch, because that helper
  // records the failure itself.
  crypto::Bytes local_ephemeral(std::int64_t id) {
    auto pub = sync::load_ephemeral_keypair(id);
    return pub ? crypto::Bytes(pub->begin(), pub->end()) : crypto::Bytes{};
  }
};

TEST_F(KeyCommands, EnsureInitializesThenFindsKeysThenRepairsKeysTheRelayForgot) {
  login_admin();
  auto first = keys("ensure_sync_keys", me());
  ASSERT_TRUE(first.ok) << first.wire;
  EXPECT_EQ(first.value["status"], "initialized");
  std::string fingerprint = first.value["fingerprint"];
  // The raw reply is compared as text because ordered_json keeps insertion order: status must come
  // before fingerprint, which a comparison of parsed objects would not notice.
  EXPECT_EQ(first.wire, nlohmann::ordered_json({{"status", "initialized"}, {"fingerprint", fingerprint}}).dump());
  EXPECT_EQ(published_ephemeral(me()), local_ephemeral(me()));

  for (int i = 0; i < 2; ++i) {
    auto again = keys("ensure_sync_keys", me());
    EXPECT_EQ(again.value["status"], "already_present") << again.wire;
    EXPECT_EQ(again.value["fingerprint"], fingerprint);
  }
  EXPECT_EQ(keys("get_own_key_fingerprint", me()).value, fingerprint);

  // Only the relay's entry goes; the device keeps its pairs. The failing fetch proves the entry is
  // gone before ensure runs, and the last call shows that "repaired" is reported once and then
  // gives way to "already_present".
  cloud.forget_sync_keys(me());
  EXPECT_FALSE(sync::fetch_public_keys(me()));
  auto repaired = keys("ensure_sync_keys", me());
  EXPECT_EQ(repaired.value["status"], "repaired") << repaired.wire;
  EXPECT_EQ(published_ephemeral(me()), local_ephemeral(me()));
  EXPECT_EQ(keys("ensure_sync_keys", me()).value["status"], "already_present");
}

TEST_F(KeyCommands, EnsureCreatesOnlyTheMissingKeyAndToleratesAnUnreachableRelay) {
  login_admin();
  ASSERT_TRUE(keys("ensure_sync_keys", me()).ok);
  std::string fingerprint = keys("get_own_key_fingerprint", me()).value;
  // Only the ephemeral credential is removed. The fingerprint is a hash of the identity key, so
  // its staying the same below shows that ensure kept the identity pair, although the status is
  // "initialized" as on a first run.
  ASSERT_TRUE(platform::credential_store()
                  .entry("qvx_ai_match_sync_ephemeral", fmt::format("matchmaker_{}", me()))
                  ->delete_credential());
  auto again = keys("ensure_sync_keys", me());
  EXPECT_EQ(again.value["status"], "initialized") << again.wire;
  EXPECT_EQ(again.value["fingerprint"], fingerprint);
  EXPECT_EQ(published_ephemeral(me()), local_ephemeral(me()));

  cloud.stop();
  log::Capture capture;
  // With the relay down, ensure answers from what the device holds and only logs that the
  // published key could not be confirmed, so being offline is not an error for the page.
  auto offline = keys("ensure_sync_keys", me());
  EXPECT_EQ(offline.value["status"], "already_present") << offline.wire;
  EXPECT_TRUE(capture.contains("[Sync] 无法确认云端公钥状态（"));
  cloud.start();
}

TEST_F(KeyCommands, EnsureReportsAnEphemeralKeyRotatedElsewhere) {
  login_admin();
  ASSERT_TRUE(keys("ensure_sync_keys", me()).ok);
  auto identity = sync::load_identity_keypair(me());
  // Stands for a rotation on another device: the identity key stays the same and only the
  // ephemeral key differs. The private half of the new pair is dropped, so this device could not
  // use it.
  ASSERT_TRUE(sync::upload_public_keys(identity->public_key, crypto::x25519_generate().public_key, me()));
  log::Capture capture;
  EXPECT_EQ(keys("ensure_sync_keys", me()).value["status"], "diverged");
  EXPECT_TRUE(capture.contains("[ERROR] [Sync] 本机临时公钥与云端不一致 matchmaker="));
  // Nothing is repaired: the directory keeps the other key.
  EXPECT_NE(published_ephemeral(me()), local_ephemeral(me()));
}

TEST_F(KeyCommands, InitReplacesBothPairsAndVerifyComparesThePublishedKey) {
  login_admin();
  auto first = keys("init_sync_keys", me());
  ASSERT_TRUE(first.ok) << first.wire;
  auto second = keys("init_sync_keys", me());
  ASSERT_TRUE(second.ok) << second.wire;
  // Both values are identity fingerprints, so their difference shows that a second init replaces
  // an identity pair that already exists.
  EXPECT_NE(first.value, second.value);
  std::string fingerprint = second.value;
  // A SHA-256 digest has 32 bytes, written as two hex digits each: 64 characters.
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(keys("get_own_key_fingerprint", me()).value, fingerprint);

  std::string upper = fingerprint;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Letter case is ignored but surrounding spaces are not trimmed. A mismatch is a successful
  // reply holding false, not an error.
  struct Case {
    std::string scanned;
    bool matches;
  } cases[] = {{fingerprint, true}, {upper, true}, {" " + fingerprint, false}, {fingerprint + " ", false},
               {std::string(64, '0'), false}};
  for (const auto& c : cases) {
    auto r = call("verify_key_fingerprint", {{"matchmakerId", me()}, {"scannedFingerprint", c.scanned}});
    ASSERT_TRUE(r.ok) << r.wire;
    EXPECT_EQ(r.value, c.matches) << c.scanned;
  }
  // Another account's key may be compared; one without published keys is refused with the tag.
  auto missing = call("verify_key_fingerprint", {{"matchmakerId", staff().matcher_db_id}, {"scannedFingerprint", "x"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, fmt::format("receiver_public_keys_missing: 收件人 {} 尚未注册公钥（HTTP 404）",
                                       staff().matcher_db_id));
}

TEST_F(KeyCommands, KeyCommandsRefuseAnotherAccount) {
  login_admin();
  // The staff member is a real account of the same agency, so the refusal rests on whose keys are
  // asked for, not on an unknown id.
  std::int64_t other = staff().matcher_db_id;
  for (std::string_view command : {"init_sync_keys", "ensure_sync_keys", "get_own_key_fingerprint", "rotate_ephemeral_key"}) {
    auto r = keys(command, other);
    ASSERT_FALSE(r.ok) << command;
    EXPECT_TRUE(r.value.get<std::string>().starts_with("只能操作当前登录账号的同步密钥")) << command << r.wire;
    // The star opens the result of the read; what is tested is whether a key was found inside. A
    // refused command must leave nothing behind, neither here nor on the relay.
    EXPECT_FALSE(*sync::load_private_key("identity", other)) << command;
  }
  EXPECT_FALSE(sync::fetch_public_keys(other));
}

TEST_F(KeyCommands, ManualRotationWithoutMetadataRowArchivesAndPublishes) {
  // Must run before login_admin: this is the case where no user database is open yet.
  auto before_login = keys("rotate_ephemeral_key", me());
  ASSERT_FALSE(before_login.ok);
  EXPECT_EQ(before_login.value, AppError::config("数据库未初始化，请先登录").to_string());
  login_admin();
  ASSERT_TRUE(keys("ensure_sync_keys", me()).ok);
  crypto::Bytes old_public = local_ephemeral(me());
  // Read before the rotation, because afterwards this key is expected in the "ephemeral_prev"
  // slot.
  auto old_private = *sync::load_private_key("ephemeral", me());
  // ensure_sync_keys leaves no metadata row, so the rotation has to create it: no row here,
  // key_version 1 after the first rotation and 2 after the second.
  ASSERT_EQ(integer("SELECT COUNT(*) FROM sync_metadata WHERE matchmaker_id = ?", me()), 0);

  auto r = keys("rotate_ephemeral_key", me());
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, "Ephemeral key rotated successfully");
  EXPECT_EQ(integer("SELECT key_version FROM sync_metadata WHERE matchmaker_id = ?", me()), 1);
  EXPECT_TRUE(text("SELECT key_rotation_at FROM sync_metadata WHERE matchmaker_id = ?", me()).has_value());
  EXPECT_EQ((*sync::load_private_key("ephemeral_prev", me()))->bytes(), old_private->bytes());
  EXPECT_NE(local_ephemeral(me()), old_public);
  EXPECT_EQ(published_ephemeral(me()), local_ephemeral(me()));
  EXPECT_TRUE(*sync::read_key_metadata(me()));

  ASSERT_TRUE(keys("rotate_ephemeral_key", me()).ok);
  EXPECT_EQ(integer("SELECT key_version FROM sync_metadata WHERE matchmaker_id = ?", me()), 2);
}

TEST_F(KeyCommands, RotationWhosePublicationFailedIsPublishedByTheNextEnsure) {
  login_admin();
  ASSERT_TRUE(keys("ensure_sync_keys", me()).ok);
  crypto::Bytes old_public = published_ephemeral(me());
  cloud.fault("/api/sync/public-keys", 403);
  auto r = keys("rotate_ephemeral_key", me());
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.value.get<std::string>().starts_with("Failed to upload public keys: HTTP 403")) << r.wire;
  cloud.clear_faults();
  // The new key is in use here, the relay still offers the old one.
  EXPECT_EQ(integer("SELECT key_version FROM sync_metadata WHERE matchmaker_id = ?", me()), 1);
  EXPECT_EQ(published_ephemeral(me()), old_public);
  // The rotation records the hex of the public key it could not publish. The earlier test with a
  // foreign key on the relay shows the same mismatch ending as "diverged"; here the recorded key
  // equals the local one, and ensure publishes it and clears the record.
  EXPECT_EQ(*sync::read_unpublished_ephemeral_key(me()), crypto::hex_encode(local_ephemeral(me())));

  auto repaired = keys("ensure_sync_keys", me());
  EXPECT_EQ(repaired.value["status"], "repaired") << repaired.wire;
  EXPECT_EQ(published_ephemeral(me()), local_ephemeral(me()));
  EXPECT_EQ(*sync::read_unpublished_ephemeral_key(me()), std::nullopt);
}

}  // namespace
}  // namespace corvalen::test
