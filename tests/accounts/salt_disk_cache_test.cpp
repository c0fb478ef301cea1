// "salt_cache.json" read back under every condition that must not hand out a salt, and the ones
// that must keep the file for a later try.
#include <gtest/gtest.h>

#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "support/isolated_home.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

// Writes the salt cache file, or plants a handmade record in its place, and reads it back as some
// account. A read ends in one of three ways: a salt, success without a salt (no file, wrong owner,
// expired), or an error for a file that cannot be understood or opened. The salt is stored
// encrypted as hex text under a key derived with the installation's master key, so the crypto
// directory has to be set before any read or write. Only expiry deletes the file.
class SaltDiskCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    crypto::set_crypto_data_dir(dir);
    salt = crypto::Key32(crypto::random_bytes(32));
  }
  void TearDown() override { crypto::clear_crypto_data_dir(); }
  std::filesystem::path file() const { return dir / kSaltCacheFile; }
  // `ordered_json` writes the fields in the order given, as the real file would be laid out by
  // hand.
  void write_record(const nlohmann::ordered_json& j) { write_file(file(), j.dump()); }
  // The file's record with the encrypted text of `plain` under this installation's file key.
  nlohmann::ordered_json record_of(std::int64_t account, const std::string& plain) {
    // Derives the file's key from the device fingerprint just as the reader must, so records made
    // here decrypt and a test reaches the checks that come after decryption.
    auto key = crypto::derive_field_key_cached(crypto::label_salt_material(device_fingerprint()), 600000).value();
    return {{"account_id", account},
            {"device_key", device_fingerprint()},
            {"encrypted_salt", crypto::encrypt_to_base64(key, crypto::as_bytes(plain)).value()},
            {"expires_at", "2099-01-01T00:00:00+00:00"}};
  }

  IsolatedHome home;
  // Initialised from `home`, so it has to be declared after it.
  std::filesystem::path dir = home.app_data_dir();
  crypto::Key32 salt;
  SaltClock::time_point later = SaltClock::now() + std::chrono::hours(1);
};

TEST_F(SaltDiskCache, OnlyTheOwningAccountGetsItsSalt) {
  ASSERT_TRUE(write_salt_disk_cache(dir, salt, later, 5));
  auto own = read_salt_disk_cache(dir, 5);
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  ASSERT_TRUE(own->has_value());
  EXPECT_EQ((*own)->salt, salt);

  // Account 7 is simply someone else; 0 stands for no known account and gets nothing either.
  for (std::int64_t asked : {7, 0}) {
    log::Capture capture;
    EXPECT_FALSE(read_salt_disk_cache(dir, asked).value().has_value());
    EXPECT_TRUE(capture.contains(fmt::format("[salt] 磁盘缓存归属不符（缓存=5，当前账号={}），按无缓存处理", asked)));
  }
  auto unowned = record_of(5, crypto::hex_encode(salt.view()));
  // The salt itself is valid here, so the missing owner is the sole reason for the refusal.
  unowned["account_id"] = nullptr;
  write_record(unowned);
  log::Capture capture;
  EXPECT_FALSE(read_salt_disk_cache(dir, 5).value().has_value());
  EXPECT_TRUE(capture.contains("[salt] 磁盘缓存归属不符（缓存=无，当前账号=5），按无缓存处理"));
  EXPECT_TRUE(std::filesystem::exists(file()));

  // No write for an unknown account.
  std::filesystem::remove(file());
  // Account 0 makes the write succeed without doing anything; a file with no owner could not be
  // handed out later.
  ASSERT_TRUE(write_salt_disk_cache(dir, salt, later, 0));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(read_salt_disk_cache(dir, 5).value().has_value());  // no file at all
}

TEST_F(SaltDiskCache, AnExpiredFileIsDeletedAndDamagedOnesAreKept) {
  // Writing does not look at the expiry; it is the read that notices it and removes the file.
  ASSERT_TRUE(write_salt_disk_cache(dir, salt, SaltClock::now() - std::chrono::seconds(1), 5));
  EXPECT_FALSE(read_salt_disk_cache(dir, 5).value().has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Truncated JSON, a repeated field, a bad date, 62 digits (31 bytes, not 32) and text that is
  // not hex. "zz" also has the wrong length but is reported as a hex failure, so decoding comes
  // before the length check.
  struct Case {
    std::string content;
    std::string message_start;
  } cases[] = {
      {"{\"account_id\":5", "错误: 解析磁盘缓存失败: "},
      {R"({"account_id":5,"account_id":5,"encrypted_salt":"x","expires_at":"2099-01-01T00:00:00Z"})",
       "错误: 解析磁盘缓存失败: duplicate field `account_id`"},
      {R"({"account_id":5,"encrypted_salt":"x","expires_at":"tomorrow"})", "错误: 磁盘缓存 expires_at 解析失败: "},
      {record_of(5, std::string(62, 'a')).dump(), "加密错误: 磁盘缓存数据长度错误（保留文件）"},
      {record_of(5, "zz").dump(), "加密错误: 磁盘缓存 hex 解码失败（保留文件）: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(file(), c.content);
    auto r = read_salt_disk_cache(dir, 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().rfind(c.message_start, 0), 0u) << r.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(file()));
  }
}

TEST_F(SaltDiskCache, AFileUnderAnotherMasterKeyIsNotAFileItCanOpen) {
  ASSERT_TRUE(write_salt_disk_cache(dir, salt, later, 5));
  // Another installation: a different master key (the entry and its backup gone, a new key made).
  ASSERT_TRUE(platform::credential_store().entry(crypto::kCredentialService, crypto::kMasterKeyEntry)->delete_credential());
  std::filesystem::remove(dir / crypto::kMasterKeyCacheFile);
  crypto::clear_key_caches();
  // The wrong key shows up as a hex failure and not as a failed decryption, so that message alone
  // does not prove the file damaged.
  auto r = read_salt_disk_cache(dir, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string().rfind("加密错误: 磁盘缓存 hex 解码失败（保留文件）: ", 0), 0u) << r.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(file()));

  // The credential store cannot answer and no backup opens: the key cannot be had at all.
  write_file(dir / "credentials.json", "damaged");
  // The failed read above made a new master key, so its backup and cached copies have to go before
  // the key is truly out of reach.
  std::filesystem::remove(dir / crypto::kMasterKeyCacheFile);
  crypto::clear_key_caches();
  r = read_salt_disk_cache(dir, 5);
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().to_string();
  // This wording differs from the damaged-file messages because the file may be good and open once
  // the key is back.
  EXPECT_EQ(text.rfind("加密错误: 磁盘缓存解不开（保留文件，可重试）: ", 0), 0u) << text;
  EXPECT_NE(text.find("（多为钥匙串暂不可用或主密钥待恢复）。不是文件损坏"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvalen::test
