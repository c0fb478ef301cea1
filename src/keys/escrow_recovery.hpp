// Taking back the master key that the cloud's escrow returned to a device that lost both its
// credential entry and its local backup: the key is checked against the digest the cloud keeps
// with it, then written to the credential store and the backup file. The request itself belongs
// to the caller (the recovery command). Blocking; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "keys/master_key.hpp"

namespace corvalen::crypto {

// Keeps the recovered key given as hex text with the SHA-256 hex of its 32 bytes. Fails with
// "恢复的 master key 格式错误: {}", "恢复的密钥完整性校验失败，数据可能被篡改", or, when neither
// the credential store nor the backup file took it, the text naming both failures. `key_hex` is
// wiped.
std::expected<void, std::string> adopt_recovered_master_key(std::string& key_hex, std::string_view key_hash,
                                                            const std::filesystem::path& data_dir);

// The key given as hex text, checked against the SHA-256 hex of its 32 bytes; the first two
// failure texts above. `key_hex` is wiped. Nothing is kept anywhere.
std::expected<Key32, std::string> check_recovered_master_key(std::string& key_hex, std::string_view key_hash);

// A custody of its own around a key that is not this installation's (the escrowed key of the
// installation a backup came from): it derives that key's field keys, reads and writes no
// credential store entry and no file, and leaves the process's custody untouched.
class ForeignKeyCustody {
 public:
  explicit ForeignKeyCustody(const Key32& key);
  ~ForeignKeyCustody();
  ForeignKeyCustody(const ForeignKeyCustody&) = delete;
  ForeignKeyCustody& operator=(const ForeignKeyCustody&) = delete;
  KeyCustody& custody() { return *custody_; }

 private:
  class Store;
  std::unique_ptr<Store> store_;
  std::unique_ptr<KeyCustody> custody_;
};

}  // namespace corvalen::crypto
