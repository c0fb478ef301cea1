/*
 * Checks the encrypted backup format in memory: what seal_backup writes, what open_backup accepts
 * or refuses, and the digest of a file. Whether a cloud salt is given decides the version, 2
 * without one and 3 with one, and the same salt and password are needed to open the file again.
 * The helpers build inputs and turn an outcome into text, so that errors can be compared word for
 * word. The last test hands files to a separate Python reader, which would notice a change that
 * sealing and opening made together.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "commands/backup/backup_file.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace corvalen::backup {
namespace {

using crypto::Bytes;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A salt of 32 equal bytes; two different fill values therefore give two different salts.
CloudSalt salt_of(std::uint8_t fill) { return CloudSalt(Bytes(32, fill)); }

// An unexpected success becomes "(opened)", which equals none of the expected errors, so it fails
// the comparison instead of passing unnoticed.
std::string message_of(const AppResult<Bytes>& r) { return r ? "(opened)" : r.error().to_json().dump(); }

std::string app_error(std::string_view code, std::string_view prefix, std::string_view message) {
  // Errors are compared as dumped text, so the keys must keep the order they are written in here;
  // ordered_json does that, while plain json would sort them.
  return nlohmann::ordered_json{{"error", code}, {"message", std::string(prefix) + ": " + std::string(message)}}.dump();
}

TEST(BackupFile, BothVersionsRoundTripAndKeepTheLayout) {
  const auto plain = bytes_of("SQLite format 3\0 and the rest of a database");
  for (std::optional<CloudSalt> salt : {std::optional<CloudSalt>{}, std::optional(salt_of(7))}) {
    auto file = seal_backup(plain, "密码 pw", salt);
    ASSERT_TRUE(file) << file.error().to_string();
    // The 49 bytes are a 33-byte header (4 magic, 1 version, 16 salt, 12 nonce) and 16 more beyond
    // the plaintext, so 4 bytes of data make a file of 53.
    ASSERT_EQ(file->size(), 49 + plain.size());
    EXPECT_EQ(std::string(file->begin(), file->begin() + 4), "QVXK");
    EXPECT_EQ((*file)[4], salt ? 3 : 2);
    auto back = open_backup(*file, "密码 pw", salt);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, plain);
  }
}

TEST(BackupFile, TwoExportsShareNothingAfterTheVersionByte) {
  const auto plain = bytes_of("same database, same password");
  auto a = seal_backup(plain, "", std::nullopt);
  auto b = seal_backup(plain, "", std::nullopt);
  ASSERT_TRUE(a && b);
  // True if at least one byte in the half-open range [from, to) differs. Both files come from the
  // same plaintext, so they are equally long and the range fits either one.
  auto differs = [&](std::size_t from, std::size_t to) {
    return !std::equal(a->begin() + from, a->begin() + to, b->begin() + from);
  };
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 5, b->begin()));
  EXPECT_TRUE(differs(5, 21));   // salt
  EXPECT_TRUE(differs(21, 33));  // nonce
  EXPECT_TRUE(differs(33, a->size()));
  EXPECT_TRUE(open_backup(*a, "", std::nullopt));  // the empty password is a password like any other
}

TEST(BackupFile, EachDamageOrMismatchGivesItsOwnMessage) {
  auto v2 = *seal_backup(bytes_of("data"), "right", std::nullopt);
  auto v3 = *seal_backup(bytes_of("data"), "right", salt_of(1));
  // A file of the given size with valid magic and version and zeros after them; size must be at
  // least 5.
  auto header = [](std::uint8_t version, std::size_t size) {
    Bytes b(size, 0);
    std::copy_n("QVXK", 4, b.begin());
    b[4] = version;
    return b;
  };
  auto truncated = v2;
  // Going from 53 to 52 bytes leaves the header complete, so the failure comes from decryption and
  // not from a length check.
  truncated.pop_back();
  const std::string v1_text =
      "此备份文件使用旧版加密格式（V1 SHA-256），已不再支持。\n请使用旧版本应用解密后重新导出，或联系技术支持。";
  // The rows also pin the order of the checks: four correct magic bytes are still reported as too
  // short. A header of 32 bytes is one short and called incomplete, while 33 passes that check and
  // fails in decryption. A wrong password and a truncated file give the same message, and with
  // version 3 it mentions the seed as well.
  struct Case {
    const char* name;
    Bytes file;
    std::string password;
    std::optional<CloudSalt> salt;
    std::string expected;
  } cases[] = {
      {"four magic bytes", bytes_of("QVXK"), "right", {}, app_error("UNKNOWN_ERROR", "错误", "备份文件损坏或格式不正确（文件过短）")},
      {"other magic", bytes_of("SQLite format 3"), "right", {}, app_error("UNKNOWN_ERROR", "错误", "不是有效的 QVX 加密备份文件（魔数校验失败）")},
      {"version 1", header(1, 80), "right", {}, app_error("UNKNOWN_ERROR", "错误", v1_text)},
      {"version 4", header(4, 80), "right", {}, app_error("UNKNOWN_ERROR", "错误", "不支持的备份文件版本: 4")},
      {"v2 header cut", header(2, 32), "right", {}, app_error("UNKNOWN_ERROR", "错误", "V2 备份文件损坏（头部不完整）")},
      {"v3 header cut", header(3, 32), "right", salt_of(1), app_error("UNKNOWN_ERROR", "错误", "V3 备份文件损坏（头部不完整）")},
      {"v2 header only", header(2, 33), "right", {}, app_error("CRYPTO_ERROR", "加密错误", "解密失败，请检查密码是否正确")},
      {"v2 wrong password", v2, "wrong", {}, app_error("CRYPTO_ERROR", "加密错误", "解密失败，请检查密码是否正确")},
      {"v2 truncated", truncated, "right", {}, app_error("CRYPTO_ERROR", "加密错误", "解密失败，请检查密码是否正确")},
      {"v3 without salt", v3, "right", {}, app_error("UNKNOWN_ERROR", "错误", "此备份文件需要联网获取安全种子才能解密")},
      {"v3 other salt", v3, "right", salt_of(2), app_error("CRYPTO_ERROR", "加密错误", "解密失败，请检查密码是否正确及安全种子是否有效")},
      {"v3 wrong password", v3, "wrong", salt_of(1), app_error("CRYPTO_ERROR", "加密错误", "解密失败，请检查密码是否正确及安全种子是否有效")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(open_backup(c.file, c.password, c.salt)), c.expected) << c.name;
  }
}

TEST(BackupFile, DigestIsLowerCaseSha256OfTheWholeFile) {
  EXPECT_EQ(backup_digest(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A reader written from the byte layout alone, in Python over Debian's python3-cryptography.
TEST(BackupFile, AnIndependentReaderOpensWhatTheProgramWrote) {
  test::TempDir dir;
  Bytes plain(70000);
  // A pattern that wraps at 256: indexes 0, 1, 8 and 9 give 7, 38, 255 and 30, so shifted or
  // swapped bytes would show.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const auto script = test::source_dir() / "tests/commands/tools/read_qvx_backup.py";
  struct Case {
    std::optional<CloudSalt> salt;
    // The reader gets the salt as one more argument, in hex, for version 3; for version 2 nothing
    // is added.
    std::vector<std::string> extra;
  } cases[] = {{std::nullopt, {}}, {salt_of(0xA5), {crypto::hex_encode(salt_of(0xA5).view())}}};
  for (const auto& c : cases) {
    auto file = seal_backup(plain, "口令-2", c.salt);
    ASSERT_TRUE(file);
    test::write_file(dir.path() / "b.qvx_bak", crypto::as_string(*file));
    std::vector<std::string> args{script.string(), (dir.path() / "b.qvx_bak").string(), "口令-2",
                                  (dir.path() / "out.db").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    test::ChildProcess reader("/usr/bin/python3", args);
    // Both rounds write to the same out.db, so without this check a reader that failed in the
    // second round could pass on the output of the first.
    ASSERT_EQ(reader.wait(std::chrono::seconds(60)), 0) << reader.stderr_text();
    EXPECT_EQ(test::read_file(dir.path() / "out.db"), crypto::as_string(plain));
  }
}

}  // namespace
}  // namespace corvalen::backup
