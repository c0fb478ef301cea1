/*
 * Tests the credential commands and the keyed hash behind them, using a credential file in a
 * temporary folder. One fixture goes through the app by command name and looks at the same file
 * through a second store object; the other drives a PepperKeeper directly. Both clear the pepper
 * variable first, since a value there takes precedence over the stored one. The rule running
 * through the tests is that a pepper, once stored, is kept: a store that cannot be read gives an
 * error and is left unchanged, because a new pepper would make existing hashes useless.
 */
#include "commands/security.hpp"
#include "domain/pepper.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/ipc.hpp"
#include "support/test_support.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using test::invoke;
using test::ScopedEnv;

// The page's view: commands through the dispatcher against the file store of a fresh data folder.
struct CredentialCommandsTest : ::testing::Test {
  // Declaration order matters here: the folder must exist before its path goes into the
  // environment, and the variables must be set before `app` is built.
  test::TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
  ScopedEnv backend{"CORVALEN_CREDENTIAL_STORE", "file"};
  ScopedEnv no_env_pepper{"DETERMINISTIC_HASH_PEPPER", std::nullopt};
  test::TestApp app;
  std::filesystem::path store_file = dir.path() / "com.vantlor.engine" / "credentials.json";
  // A second view of the file the commands write to, so a test can inspect or prepare entries
  // without going through them.
  platform::FileCredentialStore store{store_file};

  platform::CredentialEntry pepper() { return *store.entry("qvx_ai_match_system", "DETERMINISTIC_HASH_PEPPER"); }
};

TEST_F(CredentialCommandsTest, ThePepperIsPreparedOnceAndThenLeftAlone) {
  auto before = invoke(app, "is_pepper_initialized");
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(before.value, false);

  auto init = invoke(app, "init_encryption_pepper");
  ASSERT_TRUE(init.ok) << init.value;
  EXPECT_TRUE(init.value.is_null());
  std::string stored = *pepper().get_password();
  EXPECT_EQ(stored.size(), 44u);
  EXPECT_EQ(invoke(app, "is_pepper_initialized").value, true);

  // A second call succeeds but must not replace the value, or hashes made under the first pepper
  // would no longer match.
  ASSERT_TRUE(invoke(app, "init_encryption_pepper").ok);
  EXPECT_EQ(*pepper().get_password(), stored);

  // An empty entry is not a pepper: reported as missing and replaced.
  ASSERT_TRUE(pepper().set_password(""));
  EXPECT_EQ(invoke(app, "is_pepper_initialized").value, false);
  ASSERT_TRUE(invoke(app, "init_encryption_pepper").ok);
  EXPECT_EQ(pepper().get_password()->size(), 44u);

  ScopedEnv empty_env("DETERMINISTIC_HASH_PEPPER", "");
  EXPECT_EQ(invoke(app, "is_pepper_initialized").value, true);
}

TEST_F(CredentialCommandsTest, AnUnavailableStoreIsNeverTakenForAMissingPepper) {
  // This is not valid JSON, so the store fails to load, which differs from having no entry. The
  // status command can answer just true or false, so the difference shows in the log; preparing a
  // pepper has to fail outright.
  test::write_file(store_file, "{damaged");
  log::Capture logs;
  EXPECT_EQ(invoke(app, "is_pepper_initialized").value, false);
  EXPECT_TRUE(logs.contains("[加密] 读取 pepper 失败（非 NoEntry）: "));
  auto init = invoke(app, "init_encryption_pepper");
  ASSERT_FALSE(init.ok);
  EXPECT_EQ(init.value["error"], "UNKNOWN_ERROR");
  std::string message = init.value["message"];
  EXPECT_TRUE(message.starts_with("错误: 系统密钥链临时不可用（")) << message;
  EXPECT_TRUE(message.ends_with("），无法检查 Pepper 状态。请重启应用。")) << message;
  // The damaged file must stay byte for byte as it was; writing a fresh pepper would overwrite
  // whatever could still be recovered from it.
  EXPECT_EQ(test::read_file(store_file), "{damaged");
}

TEST_F(CredentialCommandsTest, TheLoginTokenIsSavedReadBackAndReadAgain) {
  // Nobody has logged in on this device yet: no token, and no failure either.
  auto missing = invoke(app, "get_secure_credential", {{"key", "auth_token"}});
  ASSERT_TRUE(missing.ok) << missing.value;
  EXPECT_TRUE(missing.value.is_null());

  auto saved = invoke(app, "save_secure_credential", {{"key", "auth_token"}, {"secret", "eyJ.token"}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_TRUE(saved.value.is_null());
  auto read = invoke(app, "get_secure_credential", {{"key", "auth_token"}});
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value, "eyJ.token");

  ASSERT_TRUE(invoke(app, "save_secure_credential", {{"key", "auth_token"}, {"secret", ""}}).ok);
  EXPECT_EQ(invoke(app, "get_secure_credential", {{"key", "auth_token"}}).value, "");
}

TEST_F(CredentialCommandsTest, OnlyTheLoginTokenEntryIsReachableAndArgumentsAreChecked) {
  auto w = invoke(app, "save_secure_credential", {{"key", "db_master_key"}, {"secret", "x"}});
  ASSERT_FALSE(w.ok);
  EXPECT_EQ(w.value, (nlohmann::json{{"error", "UNKNOWN_ERROR"}, {"message", "错误: 不允许写入的密钥键: db_master_key"}}));
  // The pepper sits in the same store as the token, so the check on the key name is what keeps
  // this command from returning it.
  auto r = invoke(app, "get_secure_credential", {{"key", "DETERMINISTIC_HASH_PEPPER"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "错误: 不允许读取的密钥键: DETERMINISTIC_HASH_PEPPER");
  EXPECT_FALSE(std::filesystem::exists(store_file));  // refused before touching the store

  // The key is an allowed one, which leaves the absent argument as the sole cause. Such an error
  // arrives as plain text, not as an object with `error` and `message`.
  auto no_secret = invoke(app, "save_secure_credential", {{"key", "auth_token"}});
  ASSERT_FALSE(no_secret.ok);
  EXPECT_EQ(no_secret.value,
            "invalid args `secret` for command `save_secure_credential`: command save_secure_credential missing "
            "required key secret");
}

TEST_F(CredentialCommandsTest, StartUpRemovesOnlyTheDeprecatedEntry) {
  // Both entries share the first name and differ in the second, so this shows that the clean-up
  // goes by the full pair.
  ASSERT_TRUE(store.entry("qvx_ai_match_system", "DASHSCOPE_API_KEY")->set_password("sk-old"));
  ASSERT_TRUE(store.entry("qvx_ai_match_system", "auth_token")->set_password("t"));
  cleanup_deprecated_credentials(store);
  // Asks for the no-entry error in particular, because a store that failed to read would also
  // return an error without anything having been removed.
  EXPECT_TRUE(store.entry("qvx_ai_match_system", "DASHSCOPE_API_KEY")->get_password().error().no_entry());
  EXPECT_EQ(*store.entry("qvx_ai_match_system", "auth_token")->get_password(), "t");
  cleanup_deprecated_credentials(store);  // nothing left to remove: still quiet
}

// ---- deterministic_hash ---------------------------------------------------------------------------

struct PepperTest : ::testing::Test {
  test::TempDir dir;
  ScopedEnv no_env_pepper{"DETERMINISTIC_HASH_PEPPER", std::nullopt};
  std::filesystem::path store_file = dir.path() / "credentials.json";
  platform::FileCredentialStore store{store_file};
  // The stated return type matters: without it the lambda would deduce a FileCredentialStore by
  // value instead of referring to the fixture's own store.
  std::function<platform::CredentialStore&()> store_fn = [this]() -> platform::CredentialStore& { return store; };
  PepperKeeper keeper{store_fn};

  platform::CredentialEntry pepper() { return *store.entry("qvx_ai_match_system", "DETERMINISTIC_HASH_PEPPER"); }
};

TEST_F(PepperTest, HashesTrimUnicodeSpaceAndBlankValuesAreEmptyMarkers) {
  // No pepper has been prepared at this point, so the first hash has to create and store one
  // itself.
  auto bare = keeper.deterministic_hash("13800138000", 1);
  ASSERT_TRUE(bare) << bare.error().to_string();
  // A SHA-256 digest is 32 bytes, written as 64 lowercase hex digits.
  EXPECT_EQ(bare->size(), 64u);
  EXPECT_EQ(bare->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*keeper.deterministic_hash("  13800138000\n", 1), *bare);
  EXPECT_EQ(*keeper.deterministic_hash("\u3000\u00a013800138000\t", 1), *bare);
  // Trimming touches the ends alone: spaces inside the number are part of the hashed text and
  // change the digest.
  EXPECT_NE(*keeper.deterministic_hash("138 0013 8000", 1), *bare);
  EXPECT_NE(*keeper.deterministic_hash("13800138000", 2), *bare);

  // The same pepper in another process gives the same digest.
  PepperKeeper restarted(store_fn);
  EXPECT_EQ(*restarted.deterministic_hash("13800138000", 1), *bare);

  // Blank values never need the pepper, even with a broken store.
  test::write_file(store_file, "broken");
  // A new keeper has not read the pepper yet, so any attempt to fetch it would run into the broken
  // file.
  PepperKeeper broken(store_fn);
  for (const char* blank : {"", "   ", "\u3000\u3000", "\t\r\n"}) EXPECT_EQ(*broken.deterministic_hash(blank, 1), "__EMPTY__");
}

TEST_F(PepperTest, TheEnvironmentPepperWinsAndTheStoreIsNotTouched) {
  {
    ScopedEnv env("DETERMINISTIC_HASH_PEPPER", "fixed pepper");
    // The second argument goes into the salt, here as the 5 in "morel_tuska:5". One pepper
    // therefore gives a different key per number, and digests made under different numbers cannot
    // be compared.
    auto h = keeper.deterministic_hash("wx_id", 5);
    ASSERT_TRUE(h);
    // HMAC-SHA256 under PBKDF2(pepper, "morel_tuska:5", 100000).
    auto key = crypto::pbkdf2_hmac_sha256_key(crypto::as_bytes("fixed pepper"), crypto::as_bytes("morel_tuska:5"), 100000);
    EXPECT_EQ(*h, crypto::hex_encode(crypto::hmac_sha256(key->view(), crypto::as_bytes("wx_id"))));
    EXPECT_FALSE(std::filesystem::exists(store_file));
  }
  ScopedEnv empty("DETERMINISTIC_HASH_PEPPER", "");
  // Starts from a new keeper so that nothing the first one derived can answer for it.
  PepperKeeper fresh(store_fn);
  auto r = fresh.deterministic_hash("wx_id", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::config("环境变量 DETERMINISTIC_HASH_PEPPER 不能为空"));
}

TEST_F(PepperTest, AnEmptyOrUnreadableEntryFailsWithoutMakingANewPepper) {
  ASSERT_TRUE(pepper().set_password(""));
  auto empty = keeper.deterministic_hash("x", 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), AppError::config("系统密钥链中的 Pepper 不能为空"));

  test::write_file(store_file, "broken");
  log::Capture logs;
  // The same keeper is asked again and now reports the unreadable store, so it did not hold on to
  // its earlier failure.
  auto r = keeper.deterministic_hash("x", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Unknown);
  EXPECT_TRUE(r.error().message().ends_with(
      "），无法获取 Pepper。请重启应用或检查系统设置。生成新 Pepper 将导致所有哈希索引永久失效。"));
  EXPECT_TRUE(logs.contains("，拒绝生成新 Pepper"));
  EXPECT_EQ(test::read_file(store_file), "broken");
}

TEST_F(PepperTest, ConcurrentFirstUsesAgreeOnOneStoredPepper) {
  std::vector<std::future<std::string>> hashes;
  std::vector<std::future<AppResult<void>>> inits;
  for (int i = 0; i < 6; ++i) {
    // launch::async forces a separate thread; with the default policy a task could wait until
    // get() and run alone, and the race would not be tried. Hashing and explicit preparation are
    // mixed because either may be the one to create the pepper.
    hashes.push_back(std::async(std::launch::async, [&] { return keeper.deterministic_hash("13800138000", 3).value(); }));
    inits.push_back(std::async(std::launch::async, [&] { return keeper.init_encryption_pepper(); }));
  }
  std::string first = hashes[0].get();
  for (std::size_t i = 1; i < hashes.size(); ++i) EXPECT_EQ(hashes[i].get(), first);
  for (auto& f : inits) EXPECT_TRUE(f.get());
  // The stored pepper is the one the hashes were made with.
  PepperKeeper again(store_fn);
  // A new keeper has to take the pepper from the store, so a match rules out a hash made with a
  // value that was later overwritten.
  EXPECT_EQ(*again.deterministic_hash("13800138000", 3), first);
}

}  // namespace
}  // namespace corvalen
