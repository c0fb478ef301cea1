/*
 * Pins the text of the escrow credential from both ends: the formatter's output is compared line
 * by line with a complete expected file, and the parser is run on that output and on small
 * hand-made texts. The rule that derives the credential's path from the backup's is checked by
 * itself. The inputs are strings and a fixed point in time.
 */
#include <gtest/gtest.h>

#include "commands/backup/escrow_credential.hpp"
#include "utils/time.hpp"

namespace corvalen::backup {
namespace {

// A line feed ends a line, so a well-formed text gives no empty last entry. Text after the last
// line feed is not returned, but the check on start reports it.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line must end with a line feed";
  return lines;
}

TEST(EscrowCredential, TheFileHasItsTwentyOneLines) {
  using namespace std::chrono;
  const auto now = sys_days(year(2026) / 3 / 9) + hours(8) + minutes(7) + seconds(6) + milliseconds(250);
  const std::string digest(64, 'a');
  auto text = format_escrow_credential(
      {"/home/u/备份 2026.qvx_bak", digest, "0123456789abcdef0123456789abcdef", "esc-42"}, now);
  auto lines = split_lines(text);
  const std::vector<std::string> expected = {
      std::string(52, '='),
      "【QVX AI 匹配引擎 — 密钥托管凭证】",
      std::string(52, '='),
      "备份文件：/home/u/备份 2026.qvx_bak",
      "备份文件摘要：" + digest,
      "生成时间：" + timefmt::local_db_time(now),
      "凭证版本：v2 (RSA-2048)",
      "RSA 公钥指纹：0123456789abcdef",
      "托管记录 ID：esc-42",
      std::string(53, '-'),
      "",
      "ESCROW-ID: esc-42",
      "BACKUP-HASH: " + digest,
      "RSA-FINGERPRINT: 0123456789abcdef0123456789abcdef",
      "CREATED-AT: 2026-03-09T08:07:06.250+00:00",
      "",
      std::string(53, '-'),
      "此文件配合 .qvx_bak 备份文件可用于数据恢复。",
      "如需恢复，请联系管理员通过官方微信进行真人核验。",
      "请将此文件与 .qvx_bak 分开妥善保管。",
      std::string(52, '='),
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(parse_escrow_credential(text, "ESCROW-ID"), "esc-42");
  EXPECT_EQ(parse_escrow_credential(text, "BACKUP-HASH"), digest);

  // The readable line shows the first 16 characters of a fingerprint, so a shorter one appears
  // whole.
  auto short_fp = split_lines(format_escrow_credential({"p", digest, "ab12", "e"}, now));
  EXPECT_EQ(short_fp[7], "RSA 公钥指纹：ab12");
  // Without a fraction the point goes too: 06.250 becomes 06, not 06.000.
  auto whole_seconds = split_lines(format_escrow_credential({"p", digest, "ab12", "e"}, floor<seconds>(now)));
  EXPECT_EQ(whole_seconds[14], "CREATED-AT: 2026-03-09T08:07:06+00:00");
}

TEST(EscrowCredential, ParsingFindsTheFirstExactKeyAnywhere) {
  struct Case {
    const char* text;
    const char* key;
    // An empty string means the key is there without a value; nullopt means no line has exactly
    // this key.
    std::optional<std::string> value;
  } cases[] = {
      {"ESCROW-ID: a\r\nBACKUP-HASH: b\r\n", "BACKUP-HASH", "b"},
      {"notes of the user\n  ESCROW-ID:   x1  \nmore notes\n", "ESCROW-ID", "x1"},
      {"ESCROW-ID:\n", "ESCROW-ID", ""},
      {"ESCROW-ID: first\nESCROW-ID: second\n", "ESCROW-ID", "first"},
      {"escrow-id: lower\n", "ESCROW-ID", std::nullopt},
      {"ESCROW-IDX: other key\n", "ESCROW-ID", std::nullopt},
      {"托管记录 ID：x\n", "ESCROW-ID", std::nullopt},
      {"ESCROW-ID: no line feed at the end", "ESCROW-ID", "no line feed at the end"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_escrow_credential(c.text, c.key), c.value) << c.text;
}

TEST(EscrowCredential, TheFileSitsBesideTheBackup) {
  // Only the part from the last dot on is replaced; a name without a dot gets the extension added.
  EXPECT_EQ(escrow_credential_path("/d/b.qvx_bak"), "/d/b.escrow_key");
  EXPECT_EQ(escrow_credential_path("/d/backup"), "/d/backup.escrow_key");
  EXPECT_EQ(escrow_credential_path("/d/a.b.c"), "/d/a.b.escrow_key");
}

}  // namespace
}  // namespace corvalen::backup
