// Taking back the master key that the cloud's escrow returned to a device that lost both its
// credential entry and its local backup: the key is checked against the digest the cloud keeps
// with it, then written to the credential store and the backup file. The request itself belongs
// to the caller (the recovery command). Blocking; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvalen::crypto {

// Keeps the recovered key given as hex text with the SHA-256 hex of its 32 bytes. Fails with
// "恢复的 master key 格式错误: {}", "恢复的密钥完整性校验失败，数据可能被篡改", or, when neither
// the credential store nor the backup file took it, the text naming both failures. `key_hex` is
// wiped.
std::expected<void, std::string> adopt_recovered_master_key(std::string& key_hex, std::string_view key_hash,
                                                            const std::filesystem::path& data_dir);

}  // namespace corvalen::crypto
