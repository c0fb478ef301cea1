// What init_user_db does with each way the at-rest file can fail to open (the key lost, a file
// held, a damaged file, a failure that may pass) and with a pool or migration that fails, on real
// files in a private home; file steps that must fail go through a file system that refuses them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commands/db_lifecycle/db_lifecycle.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "keys/master_key.hpp"
#include "keys/sealed_file.hpp"
#include "platform/credential_store.hpp"
#include "support/faulty_file_system.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "sync/polling_state.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;

// Refuses to remove or move the account's plain file, as when another program holds it open.
struct HeldPlainFile : test::FaultyFileSystem {
  // A name matches only when it ends in ".db", so the side files, which end in ".enc", ".tmp" or
  // ".corrupt", can still be removed and renamed. The tests below depend on that: only the plain
  // file's own name is held.
  static bool is_plain(const fs::path& p) { return p.filename().string().ends_with(".db"); }
  std::error_code remove(const fs::path& p) override {
    if (is_plain(p)) return std::make_error_code(std::errc::device_or_resource_busy);
    return FaultyFileSystem::remove(p);
  }
  // Only the source of the move is checked. Moving another file onto the plain name goes through
  // to the base class, so an open fails here because the old plain file cannot be moved out of the
  // way.
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (is_plain(from)) return std::make_error_code(std::errc::device_or_resource_busy);
    return FaultyFileSystem::rename(from, to);
  }
};

// Each test gets its own home, app and account 7, drives init_user_db through login(), then looks
// at the files, the settings table, the events and the dialogs. The at-rest file is made by a real
// login and close, so the tests start from what the program itself writes.
class OpenAtLogin : public ::testing::Test {
 protected:
  static constexpr std::int64_t kAccount = 7;

  void SetUp() override {
    // The account this login verified, as set_auth_token leaves it after the cloud confirmed it.
    set_verified_identity(VerifiedIdentity{kAccount, "staff"});
    // The listener stores names under the mutex because an event may be emitted from a thread
    // other than the test's; seen_events() copies the list under the same lock.
    app.add_listener([this](std::string_view event, const nlohmann::json&) {
      std::lock_guard lock(mutex);
      events.emplace_back(event);
    });
  }
  void TearDown() override {
    (void)close_user_db(*app.shared_pool, *app.polling_state);
    // The verified identity is not a member of this fixture, so it has to be cleared or it would
    // still be set when the next test in the process starts.
    clear_identity_cache();
  }

  // Tests that need a failing file step pass a context whose second member is the refusing file
  // system; the default context leaves both members empty.
  AppResult<void> login(crypto::SealingContext at_rest = {}) {
    return init_user_db(app, kAccount, std::nullopt, at_rest);
  }
  void put(const std::string& key, const std::string& value) {
    auto conn = (*get_pool(*app.shared_pool))->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value));
  }
  // No pool, a failed query, a missing row and a NULL value all come back as nullopt. A test
  // expecting nullopt should therefore first assert that the login succeeded, so that the missing
  // pool is ruled out.
  std::optional<std::string> get(const std::string& key) {
    auto pool = get_pool(*app.shared_pool);
    if (!pool) return std::nullopt;
    auto conn = (*pool)->acquire();
    auto v = (*conn)->query_text("SELECT value FROM settings WHERE key = ?", key);
    return v ? *v : std::nullopt;
  }
  // A logged-out account whose at-rest file holds one setting.
  void sealed_account() {
    // The first login creates the database, and it is the close that seals it. The two file checks
    // pin the state the tests start from: the at-rest file present and the plain file gone.
    ASSERT_TRUE(login());
    put("note", "sealed");
    ASSERT_TRUE(close_user_db(*app.shared_pool, *app.polling_state));
    ASSERT_TRUE(fs::exists(sealed));
    ASSERT_FALSE(fs::exists(plain));
  }
  // The plain file of a run that ended without sealing, beside an at-rest file that is still the
  // current copy (as old as it), holding one more setting than the at-rest file.
  void unsealed_plain_file() {
    sealed_account();
    ASSERT_TRUE(login());
    put("note", "plain");
    // Taking the pool out and closing it bypasses close_user_db, so nothing is sealed and the
    // plain file stays. The wait ensures no connection is still writing when the file's time is
    // set below.
    app.shared_pool->take()->close_and_wait();
    // The second login and its write leave the plain file newer than the at-rest file. Copying the
    // time over makes them equally old, so the login still turns to the at-rest file and meets the
    // failure the test prepared.
    fs::last_write_time(plain, fs::last_write_time(sealed));
  }
  // The key is held in three places: the credential store, a cache file in the data folder and the
  // caches in memory. All of them are cleared, since a copy left in one could still open the
  // at-rest file and the loss would not be seen.
  void lose_master_key() {
    auto entry = platform::credential_store().entry(crypto::kCredentialService, crypto::kMasterKeyEntry);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->delete_credential());
    fs::remove(data / crypto::kMasterKeyCacheFile);
    crypto::clear_key_caches();
  }
  std::vector<std::string> seen_events() {
    std::lock_guard lock(mutex);
    return events;
  }

  // The order of these members matters: the home comes first because the paths below are computed
  // from it, and as members are destroyed in reverse it also outlives the app that uses its files.
  test::IsolatedHome home;
  test::ScopedEnv cloud{"CLOUD_PROXY_URL", "http://127.0.0.1:9"};  // nothing listens: uploads just fail
  test::TestApp app;
  fs::path data = home.app_data_dir();
  fs::path plain = user_db_path(data, kAccount);
  fs::path sealed = db_side_file(plain, "db.enc");
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(OpenAtLogin, ALostKeyWithoutAPlainFileAsksThePageForRecoveryAndTouchesNothing) {
  sealed_account();
  std::string before = test::read_file(sealed);
  lose_master_key();
  auto r = login();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "CRYPTO_ERROR");
  EXPECT_TRUE(r.error().to_string().find("[NEEDS_CLOUD_RECOVERY]") != std::string::npos) << r.error().to_string();
  // Comparing the whole list also proves that the event came exactly once and that no other event
  // went with it. The page is asked through this event, which is why no dialog is expected.
  EXPECT_EQ(seen_events(), std::vector<std::string>{"master-key-needs-recovery"});
  EXPECT_TRUE(app.dialogs().empty());
  EXPECT_FALSE(app.shared_pool->has_pool());
  EXPECT_EQ(test::read_file(sealed), before);
}

TEST_F(OpenAtLogin, ALostKeyWithAPlainFileOpensThePlainFile) {
  unsealed_plain_file();
  lose_master_key();
  log::Capture logs;
  ASSERT_TRUE(login());
  // The two copies hold different values for the same key, so "plain" here, rather than "sealed",
  // shows which file was opened.
  EXPECT_EQ(get("note"), "plain");
  EXPECT_TRUE(logs.contains("[CVDB] 主密钥丢失但 .db 明文文件存在，直接使用明文文件（上次关闭时未加密）"));
  EXPECT_TRUE(seen_events().empty());
}

TEST_F(OpenAtLogin, AHeldPlainFileThatIsThereIsUsedAsItIs) {
  unsealed_plain_file();
  HeldPlainFile held;
  log::Capture logs;
  ASSERT_TRUE(login({nullptr, &held}));
  EXPECT_EQ(get("note"), "plain");
  EXPECT_TRUE(logs.contains("[CVDB] 解密失败（文件被占用）但 .db 明文文件存在，直接使用明文文件: 旧数据库文件被占用且无法重命名: "));
  // The decrypted copy could not take the plain file's place, so it must not be left on disk. Its
  // name does not end in ".db", so the held file system does not stand in the way of removing it.
  EXPECT_FALSE(fs::exists(db_side_file(plain, "db.tmp")));
  EXPECT_TRUE(app.dialogs().empty());
}

TEST_F(OpenAtLogin, AHeldFileWithoutAPlainFileShowsTheBoxAndFails) {
  sealed_account();
  std::string before = test::read_file(sealed);
  HeldPlainFile held;  // refuses the plain file's name even though nothing is there
  auto r = login({nullptr, &held});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "CRYPTO_ERROR");
  auto dialogs = app.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "数据库文件被占用");
  // The box must end with the same error text that the caller receives, so the expected ending is
  // built from the returned error instead of being spelled out.
  EXPECT_TRUE(dialogs[0].message.ends_with("\n\n错误: " + std::string(r.error().message()))) << dialogs[0].message;
  EXPECT_FALSE(app.shared_pool->has_pool());
  EXPECT_EQ(test::read_file(sealed), before);
}

TEST_F(OpenAtLogin, ADamagedFileIsSetAsideAndAnEmptyDatabaseOpens) {
  sealed_account();
  // The damaged file is 45 bytes: a five-byte start followed by 40 zero bytes. The explicit length
  // 5 covers the four letters and the byte after them.
  test::write_file(sealed, std::string("CVDB\x01", 5) + std::string(40, '\0'));  // does not authenticate
  ASSERT_TRUE(login());
  EXPECT_EQ(get("note"), std::nullopt);
  EXPECT_FALSE(fs::exists(sealed));
  // The damaged bytes are kept unchanged under the new name, so setting the file aside loses
  // nothing even though the login goes on with an empty database.
  EXPECT_EQ(test::read_file(db_side_file(plain, "db.enc.corrupt")), std::string("CVDB\x01", 5) + std::string(40, '\0'));
  auto dialogs = app.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "数据库恢复");
}

TEST_F(OpenAtLogin, AFailureThatMayPassFailsTheLoginAndLeavesTheFile) {
  sealed_account();
  std::string before = test::read_file(sealed);
  // Only reads of files with the extension ".enc" fail, with an I/O error. That says nothing about
  // the content, so the login must not treat the file as damaged: the bytes stay the same and no
  // ".corrupt" file appears.
  struct UnreadableSealedFile : test::FaultyFileSystem {
    std::expected<LargeBytes, std::error_code> read_all(const fs::path& p, std::size_t spare, std::size_t lead) override {
      if (p.extension() == ".enc") return std::unexpected(std::make_error_code(std::errc::io_error));
      return FaultyFileSystem::read_all(p, spare, lead);
    }
  } unreadable;
  auto r = login({nullptr, &unreadable});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "CRYPTO_ERROR");
  EXPECT_TRUE(std::string(r.error().message()).starts_with("读取加密文件失败: ")) << r.error().to_string();
  EXPECT_TRUE(app.dialogs().empty());
  EXPECT_EQ(test::read_file(sealed), before);
  EXPECT_FALSE(fs::exists(db_side_file(plain, "db.enc.corrupt")));
  EXPECT_FALSE(app.shared_pool->has_pool());
}

TEST_F(OpenAtLogin, LeftoversOfAnInterruptedSealingOrOpeningAreRemovedFirst) {
  sealed_account();
  // Neither leftover is a usable database or at-rest file, so reading "sealed" after the login
  // proves that the data came from the real at-rest file.
  test::write_file(db_side_file(plain, "db.enc.tmp"), "half a sealed file");
  test::write_file(db_side_file(plain, "db.tmp"), "a plain copy");
  ASSERT_TRUE(login());
  EXPECT_EQ(get("note"), "sealed");
  EXPECT_FALSE(fs::exists(db_side_file(plain, "db.enc.tmp")));
  EXPECT_FALSE(fs::exists(db_side_file(plain, "db.tmp")));
}

TEST_F(OpenAtLogin, APoolThatCannotOpenShowsTheBoxAndFails) {
  // No at-rest file exists in this test, so the login gets as far as opening the pool. The folder
  // has a child, so it is not empty and a plain remove could not clear it away.
  fs::create_directories(plain / "in the way");  // a folder where the database file belongs
  auto r = login();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
  EXPECT_TRUE(std::string(r.error().message()).starts_with("初始化连接池失败: ")) << r.error().to_string();
  auto dialogs = app.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "数据库初始化失败");
  EXPECT_FALSE(app.shared_pool->has_pool());
}

TEST_F(OpenAtLogin, AFailedMigrationShowsTheBoxAndLeavesTheInstalledPool) {
  ASSERT_TRUE(login());
  put("note", "open");
  auto installed = *get_pool(*app.shared_pool);
  {
    // The inner block gives the connection back before the next login. The version,
    // 99990101000000, is recorded as applied but is unknown to this build, which is what makes the
    // migration step fail.
    auto conn = installed->acquire();
    ASSERT_TRUE((*conn)->exec(
        "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (99990101000000, 'from a newer build', 1, x'00', 0)"));
  }
  auto r = login();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
  EXPECT_TRUE(std::string(r.error().message()).starts_with("数据库迁移失败: ")) << r.error().to_string();
  auto dialogs = app.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "数据库迁移失败");
  // This compares handles, so it proves that the very same pool is still installed, not an equal
  // one; the read after it shows that the pool still works.
  EXPECT_EQ(*get_pool(*app.shared_pool), installed);
  EXPECT_EQ(get("note"), "open");
}

// Logging in again replaces the installed pool; commands running meanwhile always find one.
TEST_F(OpenAtLogin, LoggingInAgainNeverLeavesCommandsWithoutAPool) {
  // The first login is finished before the reader starts, so a missing pool can only be counted
  // while one pool is being replaced by another.
  ASSERT_TRUE(login());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, missing{0};
  std::thread reader([&] {
    while (!done) {
      if (!get_pool(*app.shared_pool)) ++missing;
      ++reads;
    }
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(login());
  done = true;
  reader.join();
  // Without at least one read, a count of zero missing pools would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
}  // namespace corvalen
