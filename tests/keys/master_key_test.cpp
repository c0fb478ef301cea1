/*
 * Exercises the lookup of the master key, which asks the memo first, then the credential store,
 * then the backup file in the data folder, and generates a key only when none of them has one and
 * no sealed database exists. A test usually obtains a key, empties the memo, damages the store or
 * the files and looks the key up again. The result, the log, the store entry, the backup and the
 * recovery marker then show which way was taken. The remaining tests cover the atomic JSON writer
 * and the encryption of the key for escrow.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "custody_fixture.hpp"
#include "keys/field_crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::crypto {
namespace {

using test::CustodyFixture;

// Both files lie in the data folder: the first is the sealed backup of the key, the second records
// when the key was last restored because the store had no entry.
struct MasterKeyTest : CustodyFixture {
  std::filesystem::path cache_file() { return data / "master_key_cache.json"; }
  std::filesystem::path marker_file() { return data / "master_key_recovery.json"; }
  // Acts as a restart: the store and the files stay, but the next lookup can no longer answer from
  // memory. Without it, damage done to the store would go unnoticed.
  void forget() { custody.clear_key_caches(); }
};

TEST_F(MasterKeyTest, FreshInstallationGeneratesStoresAndBacksUpTheKey) {
  log::Capture logs;
  Key32 key = master();
  // The store holds the key as hex text, 64 characters for 32 bytes.
  auto stored = master_entry().get_password();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, hex_encode(key.view()));
  EXPECT_EQ(stored->size(), 64u);
  EXPECT_TRUE(logs.contains("[加密] 首次运行，已生成并保存主密钥到系统 Keychain"));

  auto cache = nlohmann::json::parse(test::read_file(cache_file()));
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache["encrypted_key"].get<std::string>().size(), 124u);
  // Parsing and dumping again gives the same bytes, so the file has no spaces or line breaks of
  // its own.
  EXPECT_EQ(test::read_file(cache_file()), cache.dump());  // compact

  // The second lookup is the memo: even a broken store is not asked.
  test::write_file(store_file, "broken");
  EXPECT_EQ(master(), key);
}

TEST_F(MasterKeyTest, ADeletedEntryIsRestoredFromTheBackupAndTheMarkerTracksRepeats) {
  Key32 key = master();
  forget();
  ASSERT_TRUE(master_entry().delete_credential());
  {
    log::Capture logs;
    // The same key comes back, so the backup was used. No marker existed yet, hence no warning
    // about a repeat.
    EXPECT_EQ(master(), key);
    EXPECT_TRUE(logs.contains("[CVDB] Keychain 无条目，从本地备份恢复 master key 并回写"));
    EXPECT_FALSE(logs.contains("连续两次启动"));
  }
  // The restored key is written back to the store, so the next start does not depend on the
  // backup.
  EXPECT_EQ(*master_entry().get_password(), hex_encode(key.view()));
  // The marker holds the fixture's clock in seconds. The next restore compares its own time with
  // this value.
  EXPECT_EQ(test::read_file(marker_file()), R"({"last_recovery_ts":1700000000})");

  forget();
  ASSERT_TRUE(master_entry().delete_credential());
  // One hour after the first restore is well within the three days in which a second one is taken
  // as a sign that the store does not keep its entries.
  now += 3600;
  {
    log::Capture logs;
    EXPECT_EQ(master(), key);
    EXPECT_TRUE(logs.contains(
        "[CVDB] 连续两次启动均从本地备份恢复 master key，keychain 持久化疑似失效（请检查凭据管理器/杀软/组策略）"));
  }

  // Found in the store again: the marker goes.
  forget();
  EXPECT_EQ(master(), key);
  EXPECT_FALSE(std::filesystem::exists(marker_file()));
}

TEST_F(MasterKeyTest, AMarkerInTheFutureOrOlderThanThreeDaysGivesNoWarning) {
  Key32 key = master();
  // The two times lie just outside the window: 100 seconds ahead of the clock, and 259200 seconds
  // back, which is exactly 3 x 86400. An age of exactly three days therefore no longer warns.
  for (std::uint64_t ts : {now + 100, now - 259200}) {
    forget();
    // Needed in each round, because the restore of the round before has written the entry back.
    ASSERT_TRUE(master_entry().delete_credential());
    // The additional field shows that a marker with unknown content beside the time is still read.
    test::write_file(marker_file(), nlohmann::json{{"last_recovery_ts", ts}, {"other", 1}}.dump());
    log::Capture logs;
    EXPECT_EQ(master(), key);
    EXPECT_FALSE(logs.contains("连续两次启动")) << ts;
  }
}

TEST_F(MasterKeyTest, NoEntryNoBackupAndASealedDatabaseNeedsCloudRecovery) {
  // The sealed file means that data exists which a newly generated key could not open. Its
  // presence alone turns a first start into a refusal.
  test::write_file(data / "pb_data" / "matchmaker_7.db.enc", "sealed");
  log::Capture logs;
  // Called directly, since master() expects a key and would record a failure.
  auto k = custody.get_or_restore_master_key(data);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().kind, MasterKeyError::Kind::NeedsCloudRecovery);
  EXPECT_EQ(k.error().to_string(), "[NEEDS_CLOUD_RECOVERY]主密钥丢失，需要从服务端恢复");
  EXPECT_TRUE(logs.contains("[CVDB] Keychain 无条目且无本地备份，存在加密数据库文件，需要服务端恢复"));
  EXPECT_TRUE(master_entry().get_password().error().no_entry());  // no key was made

  // Without a registered folder the lookup checks the application data folder, and refuses too.
  auto unregistered = custody.get_or_restore_master_key(std::nullopt);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().kind, MasterKeyError::Kind::NeedsCloudRecovery);
  // A field key is derived from the master key, so the refusal comes through here as its text,
  // with the tag that tells this case apart.
  auto field = custody.derive_field_key_cached({1, 2, 3}, 1000);
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error(), "[NEEDS_CLOUD_RECOVERY]主密钥丢失，需要从服务端恢复");
}

TEST_F(MasterKeyTest, AnUnusableEntryOrStoreRestoresFromTheBackupOrFails) {
  Key32 key = master();
  // `damage` is a function because it is applied twice in each case. `store_error` is the start of
  // the store's own message, which has to appear both in the log and in the final error.
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* store_error;
  };
  // The entry is not hex, is hex but only 2 bytes long, or cannot be read because the store file
  // is broken. All three differ from a missing entry, which would allow a new key.
  Case cases[] = {
      {"bad hex", [&] { ASSERT_TRUE(master_entry().set_password("not hex")); }, "密钥格式错误: "},
      {"short key", [&] { ASSERT_TRUE(master_entry().set_password("00ff")); }, "密钥格式错误: expected 32 bytes, got 2"},
      {"store unreadable", [&] { test::write_file(store_file, "{broken"); }, "Keychain 临时不可用: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the backup: restored, written back where the store takes it, and no marker.
    forget();
    c.damage();
    {
      log::Capture logs;
      EXPECT_EQ(master(), key);
      EXPECT_TRUE(logs.contains("[CVDB] Keychain 不可用，从本地备份恢复 master key"));
      EXPECT_TRUE(logs.contains(std::string("[ERROR] [CVDB] Keychain 临时不可用: ") + c.store_error));
    }
    // An unusable store leaves no marker: the warning about repeated restores is about entries
    // that vanish.
    EXPECT_FALSE(std::filesystem::exists(marker_file()));
    // The broken store file cannot take the key back, so there is no entry to compare in that
    // case.
    if (std::string_view(c.name) != "store unreadable") {
      EXPECT_EQ(*master_entry().get_password(), hex_encode(key.view()));  // the bad entry is overwritten
    }

    // Without it: the store's trouble is reported, and nothing is generated.
    std::filesystem::rename(cache_file(), tmp.path() / "cache.bak");
    forget();
    // Applied again because the restore above has overwritten the bad entry with the good key.
    c.damage();
    auto k = custody.get_or_restore_master_key(data);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind, MasterKeyError::Kind::KeychainUnavailable);
    EXPECT_TRUE(k.error().message.starts_with(std::string("系统密钥链临时不可用（") + c.store_error)) << k.error().message;
    EXPECT_TRUE(k.error().message.ends_with("），无法获取主密钥。请重启应用或检查系统设置。"));
    std::filesystem::rename(tmp.path() / "cache.bak", cache_file());
    // Leaves a sound state for the next case: the possibly broken store file goes first, then the
    // key is saved into a new one.
    std::filesystem::remove(store_file);
    ASSERT_TRUE(custody.save_master_key_to_keychain(key));
  }
}

TEST_F(MasterKeyTest, TheBackupOpensOnlyUnderItsDeviceId) {
  Key32 key = master();
  // The result has two layers: the outer one fails when a backup exists but cannot be used, the
  // inner one is empty when there is nothing to read. Both must be tested before the key is taken.
  auto back = custody.read_master_key_cache(data);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, key);

  device = "another-device";
  auto other = custody.read_master_key_cache(data);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "master key 缓存解密失败（device_id 可能已变更）");

  // Without a device id no backup can be opened or sealed. That counts as having no backup, not as
  // a failure, so the lookup can still go on.
  device.reset();
  auto none = custody.read_master_key_cache(data);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(custody.write_master_key_cache(data, key));  // skipped, reported as success

  // The right id again, so the failures below come from the content of the file.
  device = "3f0c2a1e-8d4b-4c6a-9e2f-5b7d1a0c9e8f";
  struct Damage {
    std::string content;
    std::string error_start;
  } damages[] = {
      {"{", "解析 master key 缓存失败: "},
      {R"({"encrypted_key": "%%"})", "master key 缓存 Base64 解码失败: "},
      {R"({"encrypted_key": "AAAA"})", "master key 缓存数据过短"},
  };
  for (const auto& d : damages) {
    test::write_file(cache_file(), d.content);
    auto r = custody.read_master_key_cache(data);
    ASSERT_FALSE(r) << d.content;
    EXPECT_TRUE(r.error().starts_with(d.error_start)) << r.error();
  }
  // A missing file is an empty result, while the damaged ones above are errors.
  std::filesystem::remove(cache_file());
  EXPECT_FALSE(*custody.read_master_key_cache(data));
}

// The same folder again (an open account logging in once more) keeps both memos; another folder,
// or forgetting the folder, empties them, and the next lookup reads the key again (its backup, which
// already holds it, stays as it is).
TEST_F(MasterKeyTest, RegisteringAnotherFolderClearsTheMemosAndTheSameFolderKeepsThem) {
  custody.set_crypto_data_dir(data);
  Key32 key = *custody.master_key_text_error();
  // Puts one key into the field key memo, so that its size tells below whether the memo was kept.
  ASSERT_TRUE(custody.derive_field_key_cached(label_salt_material(7), 1000));
  EXPECT_EQ(custody.get_crypto_data_dir(), data);
  // The file is later compared byte for byte with this copy to see whether a lookup has rewritten
  // it.
  const std::string first = test::read_file(cache_file());

  custody.set_crypto_data_dir(data);
  EXPECT_EQ(custody.field_key_memo_size(), 1u);
  EXPECT_EQ(*custody.master_key_text_error(), key);
  EXPECT_EQ(test::read_file(cache_file()), first);  // the memo answered: no lookup, no rewrite

  test::TempDir other;
  custody.set_crypto_data_dir(other.path());
  EXPECT_EQ(custody.field_key_memo_size(), 0u);
  // Coming back also counts as a change of folder, because the other one is registered at this
  // point.
  custody.set_crypto_data_dir(data);
  EXPECT_EQ(*custody.master_key_text_error(), key);
  EXPECT_EQ(test::read_file(cache_file()), first);  // looked up again, the backup left as it was

  // The memo is empty since the change of folder. It is filled again so that the 0 after
  // forgetting the folder means something.
  ASSERT_TRUE(custody.derive_field_key_cached(label_salt_material(7), 1000));
  custody.clear_crypto_data_dir();
  EXPECT_FALSE(custody.get_crypto_data_dir());
  EXPECT_EQ(custody.field_key_memo_size(), 0u);
}

// A lookup that finds the key in the store writes the backup only when the file does not already
// hold that key for this device: missing, damaged, of another device, or of another key.
TEST_F(MasterKeyTest, TheBackupIsRewrittenOnlyWhenItDoesNotHoldTheKey) {
  const Key32 key = master();
  const std::string written = test::read_file(cache_file());
  // The store keeps the right key throughout this test, so each lookup succeeds there and the
  // backup is merely checked against it.
  auto look_up_again = [&] {
    forget();
    EXPECT_EQ(master(), key);
  };
  look_up_again();
  EXPECT_EQ(test::read_file(cache_file()), written);

  // Seals the right key under another device id and returns the bytes of the file. The own id is
  // put back before the lookups, so this content can no longer be opened.
  const std::string foreign_device = [&] {
    const auto own = device;
    device = "another-device";
    EXPECT_TRUE(custody.write_master_key_cache(data, key));
    device = own;
    return test::read_file(cache_file());
  }();
  // This content opens under the own device id but holds a different key, so opening the backup is
  // not enough: the key inside has to be compared.
  const std::string other_key = [&] {
    EXPECT_TRUE(custody.write_master_key_cache(data, random_key()));
    return test::read_file(cache_file());
  }();
  // The empty optional stands for a removed file, and "{" for one that does not parse.
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional<std::string>("{"), std::optional(foreign_device),
        std::optional(other_key)}) {
    if (before) test::write_file(cache_file(), *before);
    else std::filesystem::remove(cache_file());
    look_up_again();
    auto back = custody.read_master_key_cache(data);
    ASSERT_TRUE(back && *back) << before.value_or("(none)");
    EXPECT_EQ(**back, key) << before.value_or("(none)");
    // For the removed file the comparison is with an empty text, so it shows that a file was
    // written at all.
    EXPECT_NE(test::read_file(cache_file()), before.value_or("")) << "rewritten";
  }
}

TEST_F(MasterKeyTest, AtomicJsonWriteNeverLeavesAHalfTarget) {
  auto target = data / "master_key_recovery.json";
  test::write_file(target, "old");
  std::string fresh = R"({"last_recovery_ts":42})";
  // Zero fails no step. This run succeeds and counts the steps that the loop below then fails one
  // by one.
  fs.fail_at(0);
  ASSERT_TRUE(write_json_atomically(target, as_bytes(fresh), fs));
  int total = fs.steps();
  EXPECT_EQ(total, 5);  // create, write, sync, close, rename
  // Indexed by the failing step less one. Sync and close share a text, so the third and fourth
  // entries are the same.
  const char* texts[] = {"创建临时文件失败: ", "写入临时文件失败: ", "同步临时文件失败: ", "同步临时文件失败: ",
                         "重命名目标文件失败: "};
  // The target must keep its old content whichever step fails, the rename included, because the
  // new content goes to a temporary file first.
  for (int n = 1; n <= total; ++n) {
    test::write_file(target, "old");
    fs.fail_at(n);
    auto r = write_json_atomically(target, as_bytes(fresh), fs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(texts[n - 1])) << n << " " << r.error();
    EXPECT_EQ(test::read_file(target), "old") << n;
  }
  EXPECT_FALSE(std::filesystem::exists(data / "master_key_recovery.json.tmp"));  // removed after a failed rename
}

TEST_F(MasterKeyTest, ConcurrentAtomicJsonWritesEachLandWhole) {
  auto target = data / "salt_cache.json";
  std::vector<std::string> bodies;
  // Every body is filled with a single letter and is over 256 KiB long, so a file mixed from two
  // writers would equal none of them.
  for (char c = 'a'; c < 'a' + 6; ++c) bodies.push_back(nlohmann::json{{"fill", std::string(256 * 1024, c)}}.dump());
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (const auto& body : bodies) {
    writers.emplace_back([&, body] {
      for (int i = 0; i < 10; ++i) {
        // Failures are counted here and checked after all threads have joined. Six writers with
        // ten rounds each make 60 writes, and all of them must succeed.
        if (!write_json_atomically(target, as_bytes(body))) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Which writer comes last is open, so any one of the six bodies is accepted, but it has to match
  // in full.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), test::read_file(target)), bodies.end()) << "mixed bytes";
}

TEST(MasterKeyEscrow, EncryptsForTheEscrowKeyWithItsLabel) {
  auto kp = rsa_generate(2048);
  ASSERT_TRUE(kp);
  std::string hex(64, 'a');
  auto c = escrow_encrypt_master_key(kp->public_pem, as_bytes(hex));
  ASSERT_TRUE(c);
  // A 2048-bit RSA key gives 256 bytes, whatever the length of the text.
  EXPECT_EQ(c->size(), 256u);
  // OAEP binds the label to the ciphertext, so whoever opens it must give the same label. What is
  // escrowed is the hex text of the key, not its raw bytes.
  EXPECT_EQ(as_string(*rsa_oaep_sha256_decrypt(kp->private_pem, *c, as_bytes("master-key-escrow"))), hex);
  auto bad = escrow_encrypt_master_key("not a key", as_bytes(hex));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("解析 RSA 公钥失败: "));

  MasterKeyEscrowBody body{"c", "h", "f", 7};
  // The comparison fixes the order of the fields as well. An ordinary nlohmann object would sort
  // them and put "matcher_db_id" before "rsa_public_key_fingerprint".
  EXPECT_EQ(body.to_json().dump(),
            R"({"encrypted_master_key":"c","master_key_hash":"h","rsa_public_key_fingerprint":"f","matcher_db_id":7})");
  EXPECT_EQ(RecoverRequestBody{"lost"}.to_json().dump(), R"({"reason":"lost"})");
}

}  // namespace
}  // namespace corvalen::crypto
