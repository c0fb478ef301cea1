// A backup taken on another installation of the account and restored here: its contact values are
// sealed under that installation's master key, which this one does not have. The escrowed key opens
// them once, they are sealed again under this installation's key, and the local key stays as it was.
#include "clients_fixture.hpp"
#include "support/eventually.hpp"
#include "support/short_pauses.hpp"

#include "commands/cloud_salt/device_id.hpp"
#include "commands/db_lifecycle/escrow_upload.hpp"
#include "keys/escrow_recovery.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

class RestoredContacts : public test::Agency {
 protected:
  void SetUp() override {
    Agency::SetUp();
    log::Capture capture;
    login_admin();
    // The login's own escrow upload is refused (the device is not registered yet) and gives up;
    // waiting for that keeps it from landing on the cloud after the escrow a test puts there.
    // (Its waits are the process's: the fast ones below when this test is the first to log in.)
    ASSERT_TRUE(test::eventually([&] { return capture.contains("[CVDB] 后台托管上传失败"); }, std::chrono::seconds(60)));
    data_dir = crypto::get_crypto_data_dir().value();
    local_key = crypto::get_or_restore_master_key(data_dir).value();
  }

  // `plain` as the other installation sealed it: its key, the same cloud salt, the owner's label.
  static std::string sealed_by(crypto::ForeignKeyCustody& other, std::string_view plain, std::int64_t owner) {
    crypto::CloudSalt salt;
    salt.fill(0x42);
    auto key = other.custody().derive_field_key_cached(crypto::cloud_salt_material(owner, salt),
                                                       crypto::kFieldKeyIterations);
    return crypto::encrypt_to_base64(key.value(), crypto::as_bytes(plain)).value();
  }
  static crypto::Key32 random_key() {
    crypto::Key32 k;
    crypto::random_fill(std::span(k.data(), crypto::Key32::kSize));
    return k;
  }
  std::int64_t restored_client(crypto::ForeignKeyCustody& sealer, const std::string& phone, const std::string& wechat) {
    const auto owner = admin().matcher_db_id;
    const auto id = add(owner);
    json profile = extra_profile(id);
    profile["phone"] = sealed_by(sealer, phone, owner);
    profile["wechat"] = sealed_by(sealer, wechat, owner);
    exec("UPDATE members SET extra_profile = ? WHERE id = ?", profile.dump(), id);
    return id;
  }
  void escrow(const crypto::Key32& key) {
    ASSERT_TRUE(call("register_device", {{"apiBaseUrl", cloud.base_url()}, {"authToken", admin().token}}).ok);
    auto device = device_id_or_create();
    ASSERT_TRUE(device);
    auto up = upload_master_key_to_escrow(cloud.base_url(), admin().token, *device, key, admin().matcher_db_id);
    ASSERT_TRUE(up) << up.error();
  }
  json detail(std::int64_t id) {
    auto r = call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}});
    EXPECT_TRUE(r.ok) << r.wire;
    return r.value;
  }
  test::IpcReply reseal() { return call("reseal_restored_contacts", {{"authToken", admin().token}}); }
  std::optional<std::string> stored_key_hex() {
    auto r = platform::credential_store().entry(crypto::kCredentialService, crypto::kMasterKeyEntry)->get_password();
    return r ? std::optional<std::string>(*r) : std::nullopt;
  }

  test::ShortPauses pauses;
  std::filesystem::path data_dir;
  crypto::Key32 local_key;
};

TEST_F(RestoredContacts, TheEscrowedKeyOfTheOtherInstallationResealsThemUnderThisOne) {
  const auto other_key = random_key();
  crypto::ForeignKeyCustody other(other_key);
  const auto id = restored_client(other, "13812345678", "wx_lin01");
  crypto::ForeignKeyCustody third(random_key());
  const auto lost = restored_client(third, "13900000000", "wx_gone9");
  EXPECT_EQ(detail(id)["phone"], "«unreadable»");
  // The other installation escrowed its key at a login; this one's later login escrowed its own,
  // which is the account's current escrow now.
  escrow(other_key);
  escrow(local_key);

  auto r = reseal();
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, (json{{"outcome", "resealed"}, {"resealed", 2}, {"stillUnreadable", 2}, {"reindexed", 1}}));
  json view = detail(id);
  EXPECT_EQ(view["phone"], "13812345678");
  EXPECT_EQ(view["wechat"], "wx_lin01");
  EXPECT_EQ(detail(lost)["phone"], "«unreadable»");
  // The phone's blind index follows the value, so the duplicate check finds the restored client.
  auto dup = call("check_duplicate_contact", {{"phone", "13812345678"}, {"matchmakerId", admin().matcher_db_id}});
  ASSERT_TRUE(dup.ok && dup.value.is_string()) << dup.wire;
  EXPECT_EQ(dup.value.get<std::string>().rfind("该手机号已存在", 0), 0u) << dup.wire;

  // The local key is untouched: the credential entry, the key lookup, and the account database,
  // sealed at logout and opened again with it, whose contacts now read under it.
  EXPECT_EQ(stored_key_hex(), crypto::hex_encode(local_key.view()));
  crypto::clear_key_caches();
  EXPECT_EQ(crypto::get_or_restore_master_key(data_dir).value(), local_key);
  ASSERT_TRUE(call("close_user_db").ok);
  login_admin();
  EXPECT_EQ(detail(id)["phone"], "13812345678");

  // A second run finds nothing more to open.
  auto again = reseal();
  ASSERT_TRUE(again.ok) << again.wire;
  EXPECT_EQ(again.value["resealed"], 0);
}

TEST_F(RestoredContacts, AnEscrowThatCannotOpenThemIsNamedByItsOutcome) {
  crypto::ForeignKeyCustody other(random_key());
  const auto id = restored_client(other, "13812345678", "wx_lin01");

  auto none = reseal();
  ASSERT_TRUE(none.ok) << none.wire;
  EXPECT_EQ(none.value["outcome"], "no_escrow");

  // The escrow was replaced by this installation's own key (escrowed at its login).
  escrow(local_key);
  auto own = reseal();
  ASSERT_TRUE(own.ok) << own.wire;
  EXPECT_EQ(own.value, (json{{"outcome", "escrow_is_this_installation"}, {"resealed", 0}, {"stillUnreadable", 2},
                             {"reindexed", 0}}));
  EXPECT_EQ(detail(id)["phone"], "«unreadable»");
  EXPECT_EQ(stored_key_hex(), crypto::hex_encode(local_key.view()));
}

// A backup whose values this installation opens (the same master key) still carries the hashes of
// the computer that made it, under that computer's pepper: they are made again, and nothing is
// asked of the cloud.
TEST_F(RestoredContacts, ValuesThatOpenHereAreHashedAgainWithoutAskingTheCloud) {
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"phone", "13812345678"}, {"wechat", "wx_lin01"}});
  const std::string other_pepper(64, 'f');
  exec("UPDATE members SET phone_hash = ?, wechat_hash = ? WHERE id = ?", other_pepper, other_pepper, id);
  auto missed = call("check_duplicate_contact", {{"phone", "13812345678"}, {"matchmakerId", owner}});
  ASSERT_TRUE(missed.ok && missed.value.is_null()) << missed.wire;

  auto r = reseal();
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, (json{{"outcome", "resealed"}, {"resealed", 0}, {"stillUnreadable", 0}, {"reindexed", 1}}));
  EXPECT_EQ(cloud.requests("POST", "/api/v1/escrow/master-key/recover-all"), 0u);
  for (auto [key, value] : {std::pair{"phone", "138 1234 5678"}, std::pair{"wechat", "wx_lin01"}}) {
    auto dup = call("check_duplicate_contact", {{key, value}, {"matchmakerId", owner}});
    ASSERT_TRUE(dup.ok && dup.value.is_string()) << key << ": " << dup.wire;
  }
}

}  // namespace
}  // namespace corvalen
