/*
 * Builds the credential text from one record and one instant, reads a single value back out of
 * such text, and derives the file's path. Labels in the readable block end in a full-width colon;
 * the machine lines use an ASCII one, the only form the parser accepts. Reading or writing the
 * file is left to the caller.
 */
#include "commands/backup/escrow_credential.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvalen::backup {
namespace {

// The first `n` characters (code points) of a UTF-8 text; the whole text when it is shorter.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    // Steps over the lead byte, then its continuation bytes (10xxxxxx), so the cut never splits a
    // character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace

std::string format_escrow_credential(const EscrowCredential& c, std::chrono::system_clock::time_point now) {
  const std::string heavy(52, '=');
  const std::string light(53, '-');
  std::string out;
  auto line = [&](std::string_view l) {
    out += l;
    out += '\n';
  };
  line(heavy);
  line("【QVX AI 匹配引擎 — 密钥托管凭证】");
  line(heavy);
  line(fmt::format("备份文件：{}", c.save_path));
  line(fmt::format("备份文件摘要：{}", c.digest));
  line(fmt::format("生成时间：{}", timefmt::local_db_time(now)));
  line("凭证版本：v2 (RSA-2048)");
  // Shortened for display; the RSA-FINGERPRINT line below carries the whole value.
  line(fmt::format("RSA 公钥指纹：{}", first_chars(c.fingerprint, 16)));
  line(fmt::format("托管记录 ID：{}", c.escrow_id));
  line(light);
  line("");
  line(fmt::format("ESCROW-ID: {}", c.escrow_id));
  line(fmt::format("BACKUP-HASH: {}", c.digest));
  line(fmt::format("RSA-FINGERPRINT: {}", c.fingerprint));
  line(fmt::format("CREATED-AT: {}", timefmt::rfc3339_utc(now)));
  line("");
  line(light);
  line("此文件配合 .qvx_bak 备份文件可用于数据恢复。");
  line("如需恢复，请联系管理员通过官方微信进行真人核验。");
  line("请将此文件与 .qvx_bak 分开妥善保管。");
  line(heavy);
  return out;
}

std::optional<std::string> parse_escrow_credential(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline `end` is npos, and `end + 1` would wrap to 0 and loop forever on the
    // same text.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    // The size test keeps the index in range; the colon test stops "BACKUP" from matching
    // "BACKUP-HASH: x". An empty value gives an empty string, not none.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::string(text::trim(line.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

std::filesystem::path escrow_credential_path(const std::string& save_path) {
  std::filesystem::path p(save_path);
  // The dot is added by the call: "a.qvx_bak" becomes "a.escrow_key".
  p.replace_extension("escrow_key");
  return p;
}

}  // namespace corvalen::backup
