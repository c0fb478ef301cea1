#include "keys/sealed_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <thread>

#include "custody_fixture.hpp"
#include "domain/pool.hpp"
#include "utils/log.hpp"

namespace corvalen::crypto {
namespace {

using test::read_file;
using test::write_file;

struct SealedFileTest : test::CustodyFixture {
  std::int64_t account = 7;
  std::filesystem::path db = user_db_path(data, account);
  std::filesystem::path enc = db_side_file(db, "db.enc");
  SealingContext ctx{&custody, &fs};
  test::FaultyFileSystem setup_fs;  // never fails, never sleeps: for preparing files
  SealingContext setup{&custody, &setup_fs};

  std::string random_text(std::size_t n) { return as_string(random_bytes(n)); }
  std::expected<std::filesystem::path, std::string> seal() { return encrypt_database_file(db, account, ctx); }
  std::expected<std::filesystem::path, OpenError> open(std::int64_t id = 7) {
    return decrypt_database_file(enc, id, ctx);
  }
  // A sealed file built by hand from the layout, for the header checks.
  std::string sealed_bytes(std::string_view plain, std::uint8_t version = 1) {
    Key32 key = *derive_db_key(master(), account);
    Bytes nonce = random_bytes(12);
    Bytes body = *aead_seal(Aead::Aes256Gcm, key, nonce, as_bytes(plain));
    std::string out = "CVDB";
    out += static_cast<char>(version);
    out += as_string(nonce) + as_string(body);
    return out;
  }
};

TEST_F(SealedFileTest, ASealedFileRoundTripsAndTheLayoutIsExact) {
  std::string content = random_text(100'000);
  write_file(db, content);
  write_file(db_side_file(db, "db-wal"), "wal");
  write_file(db_side_file(db, "db-shm"), "shm");
  log::Capture logs;
  auto sealed = seal();
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(*sealed, enc);
  EXPECT_TRUE(logs.contains("[CVDB] 数据库已加密: " + enc.string()));
  for (auto ext : {"db", "db-wal", "db-shm", "db.enc.tmp"}) EXPECT_FALSE(std::filesystem::exists(db_side_file(db, ext))) << ext;

  // The header and the payload leave in one write, from the one buffer the file was sealed in.
  const auto steps = fs.log();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "write " + enc.filename().string() + ".tmp"), 1);
  std::string bytes = read_file(enc);
  ASSERT_EQ(bytes.size(), 17 + content.size() + 16);
  EXPECT_EQ(bytes.substr(0, 5), std::string("CVDB\x01", 5));
  // The key is HKDF of the master key with the account id as big-endian info.
  Key32 key = *hkdf_sha256_key(master().view(), as_bytes("rlqd-v7"), be64(account));
  auto plain = aead_open(Aead::Aes256Gcm, key, as_bytes(bytes).subspan(5, 12), as_bytes(bytes).subspan(17));
  ASSERT_TRUE(plain);
  EXPECT_EQ(as_string(*plain), content);

  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, db);
  EXPECT_EQ(read_file(db), content);
  EXPECT_EQ(read_file(enc), bytes);  // opening leaves the sealed file as it was
  EXPECT_TRUE(logs.contains("[CVDB] 数据库已解密: " + db.string()));
  EXPECT_FALSE(std::filesystem::exists(db_side_file(db, "db.tmp")));
}

TEST_F(SealedFileTest, TwoSealingsOfOneDatabaseDifferButOpenAlike) {
  write_file(db, "same content");
  ASSERT_TRUE(seal());
  std::string first = read_file(enc);
  ASSERT_TRUE(open());
  ASSERT_TRUE(seal());
  EXPECT_NE(read_file(enc), first);
  ASSERT_TRUE(open());
  EXPECT_EQ(read_file(db), "same content");
}

TEST_F(SealedFileTest, AnEmptyDatabaseSealsToThirtyThreeBytesAndOpensEmpty) {
  write_file(db, "");
  ASSERT_TRUE(seal());
  EXPECT_EQ(read_file(enc).size(), 33u);
  ASSERT_TRUE(open());
  EXPECT_TRUE(std::filesystem::exists(db));
  EXPECT_EQ(read_file(db), "");
}

TEST_F(SealedFileTest, DamagedOrForeignFilesGiveTheirTextsAndTheDamagedKind) {
  std::string good = sealed_bytes("payload");
  std::string flipped = good;
  flipped.back() ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t open_as;
    std::string error;
  } cases[] = {
      {"32 bytes with the magic", std::string("CVDB\x01", 5) + std::string(27, '\0'), 7, "加密文件过短或损坏"},
      {"33 bytes reach the key check", std::string("CVDB\x01", 5) + std::string(28, '\0'), 7,
       "数据库文件解密失败（密钥不匹配或文件已损坏）"},
      {"wrong magic", "CVDA" + good.substr(4), 7, "不是有效的 CVDB 加密文件（魔数校验失败）"},
      {"version 2", sealed_bytes("payload", 2), 7, "不支持的 CVDB 版本: 2"},
      {"another account's key", good, 8, "数据库文件解密失败（密钥不匹配或文件已损坏）"},
      {"damaged tag", flipped, 7, "数据库文件解密失败（密钥不匹配或文件已损坏）"},
  };
  for (const auto& c : cases) {
    write_file(enc, c.bytes);
    auto r = open(c.open_as);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(r.error().kind, OpenError::Kind::Damaged) << c.name;
    EXPECT_FALSE(std::filesystem::exists(db)) << c.name;
  }
  // Failures that may pass are not the file's fault: the caller must leave it alone.
  std::filesystem::remove(enc);
  auto unreadable = open();
  EXPECT_TRUE(unreadable.error().message.starts_with("读取加密文件失败: "));
  EXPECT_EQ(unreadable.error().kind, OpenError::Kind::Transient);

  auto odd = data / "pb_data" / "matchmaker_7.sealed";
  write_file(odd, good);
  auto r = decrypt_database_file(odd, account, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "无法从加密文件路径推导数据库路径");
  EXPECT_EQ(r.error().kind, OpenError::Kind::Transient);
}

// The process's own file system seals and opens a block at a time (1 MiB blocks, the header at
// the start of the first, the tag after the last byte): sizes around the block edges give the same
// file as sealing in memory, and a damaged block anywhere leaves neither a plain nor a temporary
// plain file behind.
TEST_F(SealedFileTest, BlockBySealingOnTheRealFileSystemMatchesTheLayoutAtEveryBlockEdge) {
  const SealingContext real{&custody, nullptr};
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const std::size_t sizes[] = {0, 1, kBlock - 17 - 16, kBlock - 17 - 10, kBlock - 17, kBlock, 2 * kBlock + 4321};
  for (std::size_t n : sizes) {
    const std::string content = random_text(n);
    write_file(db, content);
    ASSERT_TRUE(encrypt_database_file(db, account, real)) << n;
    EXPECT_FALSE(std::filesystem::exists(db)) << n;
    const std::string bytes = read_file(enc);
    ASSERT_EQ(bytes.size(), 17 + n + 16) << n;
    EXPECT_EQ(bytes.substr(0, 5), std::string("CVDB\x01", 5)) << n;
    // Opened in memory through the injected file system, and by blocks through the real one.
    ASSERT_TRUE(open()) << n;
    EXPECT_EQ(read_file(db), content) << n;
    std::filesystem::remove(db);
    auto opened = decrypt_database_file(enc, account, real);
    ASSERT_TRUE(opened) << n << ": " << opened.error().message;
    EXPECT_EQ(read_file(db), content) << n;
    EXPECT_FALSE(std::filesystem::exists(db_side_file(db, "db.tmp"))) << n;
  }

  // One flipped byte in the second block, or in the tag, or the other account's key.
  const std::string good = read_file(enc);
  std::string middle = good;
  middle[17 + kBlock + 100] ^= 1;
  std::string tag = good;
  tag.back() ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t open_as;
  } cases[] = {{"a byte of the second block", middle, 7}, {"the tag", tag, 7}, {"another account's key", good, 8}};
  for (const auto& c : cases) {
    std::filesystem::remove(db);
    write_file(enc, c.bytes);
    auto r = decrypt_database_file(enc, c.open_as, real);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, OpenError::Kind::Damaged) << c.name;
    EXPECT_EQ(r.error().message, "数据库文件解密失败（密钥不匹配或文件已损坏）") << c.name;
    EXPECT_FALSE(std::filesystem::exists(db)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(db_side_file(db, "db.tmp"))) << c.name;
  }
  // A wrong name is told after the decryption, as in memory; a damaged file under it as damaged.
  auto odd = data / "pb_data" / "matchmaker_7.sealed";
  write_file(odd, good);
  auto named = decrypt_database_file(odd, account, real);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "无法从加密文件路径推导数据库路径");
  write_file(odd, tag);
  EXPECT_EQ(decrypt_database_file(odd, account, real).error().kind, OpenError::Kind::Damaged);
}

TEST_F(SealedFileTest, ALostKeyWithoutBackupAsksForCloudRecovery) {
  write_file(db, "content");
  ASSERT_TRUE(seal());
  custody.clear_key_caches();
  ASSERT_TRUE(master_entry().delete_credential());
  std::filesystem::remove(data / "master_key_cache.json");
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "[NEEDS_CLOUD_RECOVERY]主密钥丢失，需要从服务端恢复");
  EXPECT_EQ(r.error().kind, OpenError::Kind::KeyLost);
  EXPECT_TRUE(master_entry().get_password().error().no_entry());

  // An entry that cannot be read as a key, and no backup: the store is unusable, which may pass.
  ASSERT_TRUE(master_entry().set_password("not a key"));
  auto unusable = open();
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().kind, OpenError::Kind::Transient);
  EXPECT_TRUE(unusable.error().message.starts_with("系统密钥链临时不可用（密钥格式错误: ")) << unusable.error().message;
}

TEST_F(SealedFileTest, MissingFilesCostNoPauseAndAnUndeletableSideFileFailsAfterThePauses) {
  write_file(db, "content");
  (void)master();  // the key lookup's own file steps are not part of what is counted
  fs.fail_at(0);
  ASSERT_TRUE(seal());
  // The missing "-wal" and "-shm" count as removed at once.
  EXPECT_TRUE(fs.sleeps_ms().empty()) << testing::PrintToString(fs.sleeps_ms());
  fs.fail_at(0);
  ASSERT_TRUE(open());
  EXPECT_TRUE(fs.sleeps_ms().empty());  // no plain file to delete

  // A "-shm" that cannot be deleted fails after the sealed file is complete and the plain file gone.
  struct StuckShm : test::FaultyFileSystem {
    std::error_code remove(const std::filesystem::path& p) override {
      if (p.string().ends_with("-shm")) return std::make_error_code(std::errc::device_or_resource_busy);
      return FaultyFileSystem::remove(p);
    }
  } stuck;
  write_file(db_side_file(db, "db-shm"), "shm");
  auto r = encrypt_database_file(db, account, {&custody, &stuck});
  ASSERT_FALSE(r);
  auto shm = db_side_file(db, "db-shm");
  EXPECT_TRUE(r.error().starts_with("删除明文文件失败(" + shm.string() + "): ")) << r.error();
  EXPECT_EQ(stuck.sleeps_ms(), (std::vector<int>{100, 300, 800, 1500}));  // it exists, so it is retried
  EXPECT_FALSE(std::filesystem::exists(db));
  ASSERT_TRUE(open());
  EXPECT_EQ(read_file(db), "content");
}

TEST_F(SealedFileTest, APlainFileThatCannotBeDeletedIsMovedAsideWhenOpening) {
  write_file(db, "sealed content");
  ASSERT_TRUE(encrypt_database_file(db, account, setup));
  write_file(db, "held open elsewhere");
  // The old plain file refuses deletion, and so does the stale file it is moved to.
  struct Held : test::FaultyFileSystem {
    std::error_code remove(const std::filesystem::path& p) override {
      auto name = p.filename().string();
      if (name.ends_with(".db") || name.ends_with(".db.stale")) return std::make_error_code(std::errc::device_or_resource_busy);
      return FaultyFileSystem::remove(p);
    }
  } held;
  log::Capture logs;
  auto r = decrypt_database_file(enc, account, {&custody, &held});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(held.sleeps_ms(), (std::vector<int>{100, 300, 800, 1500}));  // the held file is retried
  EXPECT_EQ(read_file(db), "sealed content");
  auto stale = db_side_file(db, "db.stale");
  EXPECT_EQ(read_file(stale), "held open elsewhere");
  EXPECT_TRUE(logs.contains("[WARN] [CVDB] remove_file 多次重试失败，尝试重命名为 .db.stale"));
  EXPECT_TRUE(logs.contains("[WARN] [CVDB] 旧 .db 文件被锁定，已重命名为 .db.stale: " + stale.string()));
  EXPECT_TRUE(logs.contains("[WARN] [CVDB] 清理 .db.stale 失败（非致命）: "));

  // Neither removable nor movable: the opening gives up with the held kind after both retries and
  // leaves no temporary copy behind.
  struct Stuck : Held {
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
      if (from.filename().string().ends_with(".db")) return std::make_error_code(std::errc::device_or_resource_busy);
      return FaultyFileSystem::rename(from, to);
    }
  } stuck;
  std::filesystem::remove(stale);
  write_file(db, "held open elsewhere");
  auto refused = decrypt_database_file(enc, account, {&custody, &stuck});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OpenError::Kind::FileHeld);
  EXPECT_TRUE(refused.error().message.starts_with("旧数据库文件被占用且无法重命名: ")) << refused.error().message;
  EXPECT_EQ(stuck.sleeps_ms(), (std::vector<int>{100, 300, 800, 1500, 100, 300, 800, 1500}));
  EXPECT_EQ(read_file(db), "held open elsewhere");
  EXPECT_FALSE(std::filesystem::exists(db_side_file(db, "db.tmp")));

  // The next opening clears the stale file once it can be deleted.
  write_file(stale, "held open elsewhere");
  log::Capture later;
  ASSERT_TRUE(decrypt_database_file(enc, account, setup));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(later.contains("[CVDB] 已清理残留 .db.stale 文件: " + stale.string()));
}

TEST_F(SealedFileTest, ASecondSealingWhileOneRunsIsRefusedAndTouchesNothing) {
  write_file(db, "content");
  (void)master();
  struct Blocking : test::FaultyFileSystem {
    std::latch entered{1};
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::expected<LargeBytes, std::error_code> read_all(const std::filesystem::path& p, std::size_t spare, std::size_t lead) override {
      entered.count_down();
      go.wait();
      return FaultyFileSystem::read_all(p, spare, lead);
    }
  } blocking;
  auto first = std::async(std::launch::async, [&] { return encrypt_database_file(db, account, {&custody, &blocking}); });
  blocking.entered.wait();
  fs.fail_at(0);
  auto second = seal();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "加密互斥锁被占用（另一个加密操作进行中），跳过");
  EXPECT_EQ(fs.steps(), 0);
  EXPECT_TRUE(std::filesystem::exists(db));
  blocking.release.set_value();
  EXPECT_TRUE(first.get());
}

// For every step of sealing, a failure there (alone, or as a crash that fails all later steps)
// never loses the data: a sealed file is always in place and opens completely to the old or the
// new content, and the new content is always either in the plain file or in the sealed file.
TEST_F(SealedFileTest, SealingSurvivesAFailureAtEveryStep) {
  std::string old_content = "old database content", new_content = random_text(5000);
  Key32 key = *derive_db_key(master(), account);
  auto open_sealed = [&]() -> std::optional<std::string> {
    std::string b = read_file(enc);
    if (b.size() < 33) return std::nullopt;
    auto p = aead_open(Aead::Aes256Gcm, key, as_bytes(b).subspan(5, 12), as_bytes(b).subspan(17));
    if (!p) return std::nullopt;
    return as_string(*p);
  };
  auto prepare = [&] {
    std::filesystem::remove_all(data / "pb_data");
    write_file(db, old_content);
    ASSERT_TRUE(encrypt_database_file(db, account, setup));
    write_file(db, new_content);
    write_file(db_side_file(db, "db-wal"), "wal");
  };
  prepare();
  fs.fail_at(0);
  ASSERT_TRUE(seal());
  int total = fs.steps();
  ASSERT_GE(total, 9);  // read, create, one write, sync, close, rename, three removals
  for (bool crash : {false, true}) {
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE(::testing::Message() << (crash ? "crash" : "failure") << " at step " << n << " of " << total);
      prepare();
      fs.fail_at(n, crash);
      auto r = seal();
      bool plain_intact = std::filesystem::exists(db) && read_file(db) == new_content;
      // The new sealed file replaces the old one in one rename: a whole one is always in place.
      ASSERT_TRUE(std::filesystem::exists(enc)) << "no sealed file in place";
      auto content = open_sealed();
      ASSERT_TRUE(content) << "the sealed file is half-written";
      EXPECT_TRUE(*content == old_content || *content == new_content);
      EXPECT_TRUE(plain_intact || *content == new_content) << "the new content is lost";
      if (r) {
        EXPECT_EQ(open_sealed(), new_content);
      }
    }
  }
}

// Opening never changes the sealed file, and the plain file is either the old one or the whole
// opened content, never a part.
TEST_F(SealedFileTest, OpeningSurvivesAFailureAtEveryStep) {
  write_file(db, "sealed content");
  ASSERT_TRUE(encrypt_database_file(db, account, setup));
  std::string sealed = read_file(enc);
  auto prepare = [&] { write_file(db, "stale plain copy"); };
  prepare();
  fs.fail_at(0);
  ASSERT_TRUE(open());
  int total = fs.steps();
  for (bool crash : {false, true}) {
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE(::testing::Message() << (crash ? "crash" : "failure") << " at step " << n << " of " << total);
      prepare();
      fs.fail_at(n, crash);
      auto r = open();
      EXPECT_EQ(read_file(enc), sealed);
      if (std::filesystem::exists(db)) {
        std::string plain = read_file(db);
        EXPECT_TRUE(plain == "stale plain copy" || plain == "sealed content") << plain;
      }
      if (r) {
        EXPECT_EQ(read_file(db), "sealed content");
      }
    }
  }
}

}  // namespace
}  // namespace corvalen::crypto
