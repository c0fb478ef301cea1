// The master-key escrow from the page's side: upload and status, recovery on a device that lost the
// key (with every refusal of the cloud), and the warm-up of derived field keys.
#include <gtest/gtest.h>

#include <optional>

#include "commands/cloud_salt/escrow.hpp"
#include "commands/rbac/rbac.hpp"
#include "domain/pool.hpp"
#include "domain/identity.hpp"
#include "domain/salt.hpp"
#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "keys/master_key.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

class Escrow : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    crypto::set_crypto_data_dir(db.data_dir());
    tenant = cloud.create_tenant("王老板");
    auto c = db.connect();
    ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO settings(key, value) VALUES ('proxy_base_url', ?)", cloud.base_url()));
  }
  void TearDown() override { reset(); }
  // Runs before and after each test because these three states belong to the process and would
  // otherwise leak into the next test.
  static void reset() {
    clear_identity_cache();
    unbind_salt_account();
    crypto::clear_crypto_data_dir();
  }

  const std::string& token() const { return tenant.admin.token; }
  IpcReply upload() {
    return invoke(app, "upload_master_key_escrow",
                  {{"apiBaseUrl", cloud.base_url()}, {"authToken", token()}, {"matcherDbId", tenant.admin.matcher_db_id}});
  }
  // The suffix is glued to the base address, which lets a test ask with a base that ends in a
  // slash.
  IpcReply status(const std::string& suffix = "") {
    return invoke(app, "check_escrow_status", {{"apiBaseUrl", cloud.base_url() + suffix}, {"authToken", token()}});
  }
  IpcReply recover() { return invoke(app, "recover_master_key", {{"authToken", token()}}); }
  crypto::Key32 master_key() { return crypto::get_or_restore_master_key(db.data_dir()).value(); }
  // Reads the credential store directly, past the in-memory caches. An absent entry and a store
  // that cannot answer both come back as nullopt.
  std::optional<std::string> stored_key_hex() {
    auto r = platform::credential_store().entry(crypto::kCredentialService, crypto::kMasterKeyEntry)->get_password();
    return r ? std::optional<std::string>(*r) : std::nullopt;
  }
  // Forgets the key everywhere on this device.
  void lose_key() {
    (void)platform::credential_store().entry(crypto::kCredentialService, crypto::kMasterKeyEntry)->delete_credential();
    // The backup and the in-memory caches must go along with the store entry: if either stayed,
    // finding the key later would not prove that it came from the cloud.
    std::filesystem::remove(db.data_dir() / crypto::kMasterKeyCacheFile);
    crypto::clear_key_caches();
  }
  // Takes key and hash separately so that a case can pair a valid key with a hash that does not
  // fit it.
  std::string reply_with_key(const std::string& hex, const std::string& hash) {
    return nlohmann::json{{"master_key", hex}, {"master_key_hash", hash}}.dump();
  }

  // Members are built in this order and destroyed in reverse: the isolated home exists before the
  // rest and outlives it, and `db` needs a finished `app`.
  IsolatedHome home;
  CloudStandIn cloud;
  TestApp app;
  AccountDb db{app, 1};
  CloudTenant tenant;
};

TEST_F(Escrow, AnUploadedKeyIsReportedAndComesBackAfterItWasLost) {
  EXPECT_EQ(status().value, (ReplyJson{{"escrowed", false}}));
  // The device is registered first because the recovery further down is asked for by this device,
  // and the cloud's 403 answer stands for an unregistered one.
  ASSERT_TRUE(invoke(app, "register_device", {{"apiBaseUrl", cloud.base_url()}, {"authToken", token()}}).ok);
  auto key = master_key();
  auto up = upload();
  ASSERT_TRUE(up.ok) << up.value;
  auto reported = status();
  ASSERT_TRUE(reported.ok) << reported.value;
  EXPECT_EQ(reported.value["escrowed"], true);
  // The reported hash is SHA-256 over the 32 raw key bytes, not over their hex text.
  EXPECT_EQ(reported.value["master_key_hash"], crypto::hex_encode(crypto::sha256(key.view())));

  lose_key();
  log::Capture capture;
  auto r = recover();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(capture.contains("[CVDB] Master key 恢复成功，已写入 keychain 和本地备份"));
  EXPECT_EQ(stored_key_hex(), crypto::hex_encode(key.view()));
  EXPECT_TRUE(std::filesystem::exists(db.data_dir() / crypto::kMasterKeyCacheFile));
  // With the caches emptied, the next call has to load the key from what the recovery wrote, not
  // from memory.
  crypto::clear_key_caches();
  EXPECT_EQ(master_key(), key);
}

TEST_F(Escrow, RecoveryBeforeAnyDatabaseIsOpenGoesToTheCloudTheCoreRunsAgainst) {
  ASSERT_TRUE(invoke(app, "register_device", {{"apiBaseUrl", cloud.base_url()}, {"authToken", token()}}).ok);
  auto key = master_key();
  ASSERT_TRUE(upload().ok);
  lose_key();
  // An empty pool puts the app in the state before a database is open. The pool is held here and
  // put back ahead of the assertions, since a failing ASSERT leaves the test at once.
  auto pool = app.shared_pool->take();
  // With no database to read `proxy_base_url` from, the address comes from this variable.
  ScopedEnv proxy("CLOUD_PROXY_URL", cloud.base_url());
  log::Capture capture;
  auto r = recover();
  app.shared_pool->replace(pool);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(capture.contains("[CVDB] DB 未就绪，使用默认代理地址: " + cloud.base_url()));
  EXPECT_EQ(stored_key_hex(), crypto::hex_encode(key.view()));
}

// The refusals the page acts on carry their reason beside the text; the text holds no code.
TEST_F(Escrow, EachRefusalOfTheRecoveryHasItsTextAndTheOnesThePageActsOnTheirReason) {
  // Nothing escrowed: three attempts an hour are answered, the fourth is refused.
  for (int i = 0; i < 3; ++i) {
    // Attempts that find nothing still count, so these three use up the hour's quota and the next
    // call is refused for its frequency.
    auto r = recover();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, (ReplyJson{{"error", "CRYPTO_ERROR"},
                                  {"message", "加密错误: 服务端未找到密钥托管记录，无法从服务器恢复。"
                                              "请尝试重新登录或联系技术支持。"},
                                  {"reason", "escrow_not_found"}}));
  }
  EXPECT_EQ(recover().value, (ReplyJson{{"error", "CRYPTO_ERROR"},
                                        {"message", "加密错误: 恢复请求过于频繁，请稍后再试（限制：每小时 3 次）"},
                                        {"reason", "rate_limited"}}));

  // This key never reaches the cloud; it appears only in the planted answers below.
  auto key = crypto::random_key();
  std::string hex = crypto::hex_encode(key.view());
  std::string hash = crypto::hex_encode(crypto::sha256(key.view()));
  std::string upper_hash = hash;
  // The cast to unsigned char is required because `toupper` is undefined for negative char values.
  for (auto& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each case is one cloud answer. Dropping two digits leaves 62, which is 31 bytes; the "g" keeps
  // the length at 64 but is no hex digit. The upper-case hash spells the right value and is still
  // refused, as the hashes are compared as text. A reason of nullopt means that the reply must
  // carry none.
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::optional<std::string> reason;
  } cases[] = {
      {403, R"({"code":"X"})", "设备验证失败，请先注册当前设备", "device_forbidden"},
      {409, "busy", "恢复 master key 失败 (409 Conflict): busy", std::nullopt},
      {200, R"({"master_key":"ab"})", "解析恢复响应失败: missing field `master_key_hash`", std::nullopt},
      {200, reply_with_key(hex.substr(2), hash), "恢复的 master key 格式错误: ", std::nullopt},
      {200, reply_with_key("g" + hex.substr(1), hash), "恢复的 master key 格式错误: ", std::nullopt},
      {200, reply_with_key(hex, upper_hash), "恢复的密钥完整性校验失败，数据可能被篡改", std::nullopt},
      {200, reply_with_key(hex, std::string(64, '0')), "恢复的密钥完整性校验失败，数据可能被篡改", std::nullopt},
  };
  const std::string path = "/api/v1/escrow/master-key/recover";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The planted answer replaces the cloud's own for one request, so the quota spent above does
    // not get in the way.
    cloud.fault(path, c.status, c.body, 1);
    log::Capture capture;
    auto r = recover();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["error"], "CRYPTO_ERROR");
    // `rfind(text, 0) == 0` is a prefix test. It is needed because some messages end in a detail
    // from the decoder that the table leaves open.
    EXPECT_EQ(r.value["message"].get<std::string>().rfind("加密错误: " + c.message, 0), 0u) << r.value;
    // A missing field becomes nullopt, so one comparison covers both an unexpected reason and a
    // missing one.
    EXPECT_EQ(r.value.contains("reason") ? std::optional(r.value["reason"].get<std::string>()) : std::nullopt, c.reason)
        << r.value;
    if (c.message.starts_with("恢复的密钥完整性")) {
      EXPECT_TRUE(capture.contains("[CVDB] 恢复的 master key 完整性校验失败！可能被篡改"));
    }
    EXPECT_EQ(stored_key_hex(), std::nullopt);  // nothing written
  }

  // Upper-case digits are a well-formed key.
  std::string upper_hex = hex;
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cloud.fault(path, 200, reply_with_key(upper_hex, hash), 1);
  ASSERT_TRUE(recover().ok);
  // The stored form is lower-case whichever case the cloud used, so the stored text equals `hex`
  // and not `upper_hex`.
  EXPECT_EQ(stored_key_hex(), hex);
}

TEST_F(Escrow, ARecoveredKeyThatCanBeKeptNowhereIsAFailure) {
  auto key = crypto::random_key();
  auto body = reply_with_key(crypto::hex_encode(key.view()), crypto::hex_encode(crypto::sha256(key.view())));
  const std::string path = "/api/v1/escrow/master-key/recover";
  // The credential store of the isolated home lives in this file; unreadable content makes it fail
  // while the backup beside it can still be written.
  write_file(db.data_dir() / "credentials.json", "damaged");  // the store cannot answer

  cloud.fault(path, 200, body, 1);
  {
    log::Capture capture;
    ASSERT_TRUE(recover().ok);  // the backup alone keeps it
    EXPECT_TRUE(capture.contains("[CVDB] 恢复后写入 keychain 失败: "));
  }
  // The result is nested: the outer level says whether reading worked, the inner whether a key was
  // there. Both are checked before the double dereference.
  auto backup = crypto::read_master_key_cache(db.data_dir());
  ASSERT_TRUE(backup && *backup);
  EXPECT_EQ(**backup, key);

  // The backup's place taken by a folder: neither write can succeed.
  std::filesystem::remove(db.data_dir() / crypto::kMasterKeyCacheFile);
  // A file inside keeps the folder from being empty, so it cannot simply be replaced by the backup
  // file.
  write_file(db.data_dir() / crypto::kMasterKeyCacheFile / "blocker", "x");
  cloud.fault(path, 200, body, 1);
  auto r = recover();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["error"], "CRYPTO_ERROR");
  // Only the start is compared, because the store's own error text follows it.
  EXPECT_EQ(r.value["message"].get<std::string>().rfind("加密错误: 恢复的 master key 无法保存到本机（keychain: ", 0), 0u)
      << r.value;
}

TEST_F(Escrow, TheCommandsCheckTheirPreconditionsAndPassTheStatusThrough) {
  // Dropping the pool and clearing the directory removes both things the commands rely on, so the
  // order of their checks becomes visible.
  app.shared_pool->take();
  crypto::clear_crypto_data_dir();
  {
    log::Capture capture;
    EXPECT_EQ(recover().value["message"], "错误: app_data_dir 未初始化");
    // The address is chosen before the directory is checked: the fallback is logged although the
    // command then fails.
    EXPECT_TRUE(capture.contains("[CVDB] DB 未就绪，使用默认代理地址: https://"));
  }
  EXPECT_EQ(upload().value["message"], "错误: app_data_dir 未初始化");
  EXPECT_EQ(cloud.security_events().size(), 0u);

  // The status path keeps the base as given: a trailing "/" doubles the slash and misses the path.
  auto doubled = status("/");
  ASSERT_FALSE(doubled.ok);
  EXPECT_EQ(doubled.value["message"].get<std::string>().rfind("HTTP 错误: 查询托管状态失败 (", 0), 0u)
      << doubled.value;
  // An array is no sensible status, yet it comes back unchanged: the command parses the body as
  // JSON but does not check its shape. It also works without database or crypto directory, both
  // still gone here.
  cloud.fault("/api/v1/escrow/master-key/status", 200, "[1,{\"b\":2,\"a\":1}]", 1);
  EXPECT_EQ(status().value, nlohmann::json::parse(R"([1,{"b":2,"a":1}])"));
  // An empty body is not JSON, so it fails in parsing despite the 200.
  cloud.fault("/api/v1/escrow/master-key/status", 200, "", 1);
  EXPECT_EQ(status().value["message"].get<std::string>().rfind("HTTP 错误: 解析托管状态响应失败: ", 0), 0u);

  // An upload the cloud refuses: logged, and an HTTP error.
  crypto::set_crypto_data_dir(db.data_dir());
  cloud.fault("/api/escrow/public-key", 500, "down", 1);
  log::Capture capture;
  auto r = upload();
  EXPECT_EQ(r.value["message"], "HTTP 错误: 获取 RSA 公钥失败 (500 Internal Server Error): down");
  EXPECT_TRUE(capture.contains("[CVDB] Master key 托管上传失败（不影响正常使用）: 获取 RSA 公钥失败"));
}

TEST_F(Escrow, WarmUpDerivesTheLabelKeysAndTheSaltKeysWhenASaltIsBound) {
  // Starts the memo from nothing, so the sizes below count only what the warm-up adds.
  crypto::clear_key_caches();
  auto& custody = crypto::key_custody();
  ASSERT_TRUE(invoke(app, "warmup_derived_keys", {{"matchmakerId", 7}}).ok);
  // With no salt bound the command still succeeds and derives just the two label keys.
  EXPECT_EQ(custody.field_key_memo_size(), 2u);

  // The binding comes first: a salt belongs to the account bound when it is stored, and binding
  // another one later would discard it.
  bind_salt_account(7);
  ASSERT_TRUE(store_cached_salt(crypto::random_key(), SaltClock::now() + std::chrono::hours(1)));
  auto r = invoke(app, "warmup_derived_keys", {{"matchmakerId", 7}});
  ASSERT_TRUE(r.ok) << r.value;
  // The second run adds two salt keys to the two label keys already there, 2 + 2 = 4; the label
  // keys are not entered twice.
  EXPECT_EQ(custody.field_key_memo_size(), 4u);
}

// The answer listing every key the account escrowed is read as strictly as the single one; the
// status answer, or any object without the list, is a failure and not an empty list.
TEST(EscrowReplies, TheListOfEveryEscrowedKeyIsReadStrictly) {
  const std::string key(64, 'a');
  struct Case {
    std::string body;
    std::optional<std::size_t> keys;  // none: a failure
  };
  // In order: no list, an object in place of the list, an entry without its hash, an empty list,
  // and two entries of which the second lacks `escrowed_at`. The last two succeed, so that field
  // is optional and an account with no keys is a valid answer.
  const Case cases[] = {
      {R"({"escrowed":true,"updated_at":"2026-01-02T03:04:05Z"})", std::nullopt},
      {R"({"keys":{}})", std::nullopt},
      {R"({"keys":[{"master_key":")" + key + R"("}]})", std::nullopt},
      {R"({"keys":[]})", 0},
      {R"({"keys":[{"master_key":")" + key + R"(","master_key_hash":"h1","escrowed_at":"t"},)"
       R"({"master_key":")" + key + R"(","master_key_hash":"h2"}]})",
       2},
  };
  for (const Case& c : cases) {
    auto read = parse_recover_all_response(c.body);
    // Tests whether a count is present, not whether it is zero: the empty list expects 0 and goes
    // on to the success checks.
    if (!c.keys) {
      EXPECT_FALSE(read) << c.body;
      continue;
    }
    ASSERT_TRUE(read) << c.body << ": " << read.error();
    EXPECT_EQ(read->size(), *c.keys) << c.body;
  }
}

}  // namespace
}  // namespace corvalen::test
