// The key-escrow credential file ".escrow_key" written next to a backup whose password was escrowed:
// 21 lines of UTF-8 text, a human-readable block and the machine-readable ESCROW-ID / BACKUP-HASH
// lines that recovery reads (layout in docs/formats.md). Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvalen::backup {

struct EscrowCredential {
  std::string save_path;    // the backup path exactly as the export received it
  std::string digest;       // backup_digest of the encrypted file
  std::string fingerprint;  // the escrow public key's fingerprint, whole
  std::string escrow_id;
};

// The file's text, with the local and the UTC time of `now`.
std::string format_escrow_credential(const EscrowCredential& c,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The value after "KEY:" on the first line (trimmed) that starts with it; none when no line does.
std::optional<std::string> parse_escrow_credential(std::string_view text, std::string_view key);
// `save_path` with its last extension replaced by "escrow_key" (added when it has none).
std::filesystem::path escrow_credential_path(const std::string& save_path);

}  // namespace corvalen::backup
