/*
 * Builds and opens the encrypted backup format: magic, version byte, salt and nonce as a plain
 * header, then AES-256-GCM ciphertext ending in its tag. Sealing picks the version by whether a
 * cloud salt is at hand, derives the key from the password and a fresh salt, and writes the file
 * in one buffer. Opening runs in a fixed order: the header is checked and sliced, the key is
 * derived from its salt, and the ciphertext is then decrypted either whole or block by block. Both
 * ways end at the tag, which alone proves the password and the content.
 */
#include "commands/backup/backup_file.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "domain/salt.hpp"

namespace corvalen::backup {

// The iteration count is not stored in the file, so changing kPbkdf2Iterations would leave
// existing backups unopenable.
std::expected<crypto::Key32, std::string> derive_backup_key_v2(std::string_view password, crypto::ByteView salt) {
  return crypto::pbkdf2_hmac_sha256_key(crypto::as_bytes(password), salt, kPbkdf2Iterations);
}

// Runs the version 2 derivation first, then mixes the cloud salt into its result through HKDF, so
// the password alone does not give the key.
std::expected<crypto::Key32, std::string> derive_backup_key_v3(std::string_view password, crypto::ByteView salt,
                                                               const CloudSalt& cloud_salt) {
  auto stretched = derive_backup_key_v2(password, salt);
  if (!stretched) return stretched;
  return crypto::hkdf_sha256_key(stretched->view(), cloud_salt.view(), crypto::as_bytes(kHkdfInfo));
}

AppResult<crypto::Bytes> seal_backup_with_key(crypto::ByteView plain, std::uint8_t version, crypto::ByteView salt,
                                              const crypto::Key32& key) {
  // The salt is copied into a fixed slot just before the nonce; a longer one would run over the
  // following fields.
  if (salt.size() != kSaltSize) return fail(AppError::crypto("初始化加密器失败: 盐长度错误"));
  // Drawn anew for each call, because GCM must not see the same nonce twice under one key.
  auto nonce = crypto::random_bytes(crypto::kAeadNonceSize);
  // Sized once for everything: 100 plain bytes give 33 + 100 + 16 = 149.
  crypto::Bytes file(kCiphertextOffset + plain.size() + crypto::kAeadTagSize);
  std::copy(kMagic.begin(), kMagic.end(), file.begin());
  file[4] = version;
  std::copy(salt.begin(), salt.end(), file.begin() + kSaltOffset);
  std::copy(nonce.begin(), nonce.end(), file.begin() + kNonceOffset);
  auto sealed = crypto::aead_seal_into(crypto::Aead::Aes256Gcm, key, nonce, plain,
                                       std::span(file).subspan(kCiphertextOffset));
  if (!sealed) {
    if (sealed.error().kind == crypto::AeadError::Kind::Init) {
      return fail(AppError::crypto(fmt::format("初始化加密器失败: {}", sealed.error().detail)));
    }
    return fail(AppError::crypto("加密失败"));
  }
  return file;
}

AppResult<crypto::Bytes> seal_backup(crypto::ByteView plain, std::string_view password,
                                     const std::optional<CloudSalt>& cloud_salt) {
  auto salt = crypto::random_bytes(kSaltSize);
  // The version byte records which derivation was used, and the opening side relies on it to
  // choose the same one.
  const std::uint8_t version = cloud_salt ? kVersionCloudSalt : kVersionPasswordOnly;
  auto key = cloud_salt ? derive_backup_key_v3(password, salt, *cloud_salt) : derive_backup_key_v2(password, salt);
  if (!key) return fail(AppError::crypto(fmt::format("初始化加密器失败: {}", key.error())));
  return seal_backup_with_key(plain, version, salt, *key);
}

// The slices returned point into `file`, which must outlive the header. Passing just the first 33
// bytes is enough for the streamed path; `sealed` is then empty.
AppResult<BackupHeader> read_backup_header(crypto::ByteView file, bool have_cloud_salt) {
  // Guarantees that the magic and the version byte at index 4 can be read.
  if (file.size() <= 4) return fail(AppError::unknown("备份文件损坏或格式不正确（文件过短）"));
  if (!std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
    return fail(AppError::unknown("不是有效的 QVX 加密备份文件（魔数校验失败）"));
  }
  const std::uint8_t version = file[4];
  if (version == 1) {
    return fail(AppError::unknown(
        "此备份文件使用旧版加密格式（V1 SHA-256），已不再支持。\n请使用旧版本应用解密后重新导出，或联系技术支持。"));
  }
  if (version != kVersionPasswordOnly && version != kVersionCloudSalt) {
    return fail(AppError::unknown(fmt::format("不支持的备份文件版本: {}", version)));
  }
  // 32 bytes are refused here and 33 pass, with nothing sealed behind them. The version is judged
  // first, so a short file of an old version still gets the message about its version.
  if (file.size() <= kCiphertextOffset - 1) {
    return fail(AppError::unknown(fmt::format("V{} 备份文件损坏（头部不完整）", version)));
  }
  if (version == kVersionCloudSalt && !have_cloud_salt) {
    return fail(AppError::unknown("此备份文件需要联网获取安全种子才能解密"));
  }
  return BackupHeader{version, file.subspan(kSaltOffset, kSaltSize), file.subspan(kNonceOffset, crypto::kAeadNonceSize),
                      file.subspan(kCiphertextOffset)};
}

AppResult<crypto::Bytes> open_backup_with_key(const BackupHeader& header, const crypto::Key32& key) {
  const char* wrong_password = header.version == kVersionCloudSalt
                                   ? "解密失败，请检查密码是否正确及安全种子是否有效"
                                   : "解密失败，请检查密码是否正确";
  // A file cut inside the tag cannot authenticate: the same answer as a wrong password.
  if (header.sealed.size() < crypto::kAeadTagSize) return fail(AppError::crypto(wrong_password));
  auto plain = crypto::aead_open(crypto::Aead::Aes256Gcm, key, header.nonce, header.sealed);
  if (!plain) {
    if (plain.error().kind == crypto::AeadError::Kind::Init) {
      return fail(AppError::crypto(fmt::format("初始化解密器失败: {}", plain.error().detail)));
    }
    return fail(AppError::crypto(wrong_password));
  }
  return std::move(*plain);
}

AppResult<crypto::Key32> derive_backup_key(const BackupHeader& header, std::string_view password,
                                           const std::optional<CloudSalt>& cloud_salt) {
  // A password-only file ignores a cloud salt that happens to be present. A version 3 file without
  // one has already been refused by read_backup_header, given the matching flag.
  auto key = header.version == kVersionCloudSalt && cloud_salt ? derive_backup_key_v3(password, header.salt, *cloud_salt)
                                                               : derive_backup_key_v2(password, header.salt);
  if (!key) return fail(AppError::crypto(fmt::format("初始化解密器失败: {}", key.error())));
  return std::move(*key);
}

AppResult<crypto::Bytes> open_backup(crypto::ByteView file, std::string_view password,
                                     const std::optional<CloudSalt>& cloud_salt) {
  auto header = read_backup_header(file, cloud_salt.has_value());
  if (!header) return fail(header.error());
  auto key = derive_backup_key(*header, password, cloud_salt);
  if (!key) return fail(key.error());
  return open_backup_with_key(*header, *key);
}

// Uses buffers that last for this one call; the overload below lets the caller supply them.
AppResult<std::uint64_t> open_backup_streamed(const BackupHeader& header, const crypto::Key32& key,
                                              const ReadSealed& read, const WritePlain& write) {
  StreamBuffers buffers;
  return open_backup_streamed(header, key, read, write, buffers);
}

// Takes the ciphertext from `read`, not from header.sealed, so the source must stand just past the
// header. `write` receives plaintext before the tag is checked: the caller must discard it all if
// this fails, as restore_from does by not committing. Returns the number of plain bytes.
AppResult<std::uint64_t> open_backup_streamed(const BackupHeader& header, const crypto::Key32& key,
                                              const ReadSealed& read, const WritePlain& write,
                                              StreamBuffers& buffers) {
  const char* wrong_password = header.version == kVersionCloudSalt
                                   ? "解密失败，请检查密码是否正确及安全种子是否有效"
                                   : "解密失败，请检查密码是否正确";
  auto stream = crypto::AeadOpenStream::begin(crypto::Aead::Aes256Gcm, key, header.nonce);
  if (!stream) return fail(AppError::crypto(fmt::format("初始化解密器失败: {}", stream.error().detail)));
  // `held` bytes wait at the front of `in`: never decrypted before more follow, since the last 16
  // of the file are the tag.
  auto& in = buffers.sealed;
  auto& plain = buffers.plain;
  // At most a tag's length is held when a read starts, so a full block always fits behind it.
  in.resize(kStreamBlock + crypto::kAeadTagSize);
  plain.bytes().resize(kStreamBlock + crypto::kAeadTagSize);
  std::size_t held = 0;
  std::uint64_t total = 0;
  for (;;) {
    auto n = read(std::span(in).subspan(held, kStreamBlock));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    held += *n;
    // Sixteen bytes or fewer could all be tag, so nothing can be decrypted yet.
    if (held <= crypto::kAeadTagSize) continue;
    const std::size_t ready = held - crypto::kAeadTagSize;
    auto out = std::span(plain.bytes()).first(ready);
    if (auto r = stream->update(crypto::ByteView(in).first(ready), out); !r)
      return fail(AppError::crypto(wrong_password));
    if (auto w = write(out); !w) return fail(w.error());
    // The ranges overlap when fewer than 16 bytes were ready. With 20 sealed bytes read at once, 4
    // are decrypted and bytes 4 to 19 move to the front; the next read returns 0 and those 16 are
    // checked as the tag.
    std::memmove(in.data(), in.data() + ready, crypto::kAeadTagSize);
    held = crypto::kAeadTagSize;
    total += ready;
  }
  // A file cut inside the tag cannot authenticate: the same answer as a wrong password.
  if (held < crypto::kAeadTagSize || !stream->finish(crypto::ByteView(in).first(held)))
    return fail(AppError::crypto(wrong_password));
  return total;
}

// Drops the reason a salt is unavailable: sealing then falls back to the password-only version,
// and opening refuses a version 3 file.
std::optional<CloudSalt> usable_cloud_salt() {
  auto salt = current_cloud_salt();
  if (!salt) return std::nullopt;
  return *salt;
}

AppResult<crypto::Bytes> encrypt_backup_file(crypto::ByteView plain, std::string_view password) {
  return seal_backup(plain, password, usable_cloud_salt());
}

AppResult<crypto::Bytes> decrypt_backup_file(crypto::ByteView file, std::string_view password) {
  // open_backup looks at the salt only for a version 3 file, after the header checks.
  return open_backup(file, password, usable_cloud_salt());
}

// Taken over the encrypted file, header included. Recovery compares it as text with the result of
// file_digest, so both must keep the same hex form.
std::string backup_digest(crypto::ByteView bytes) { return crypto::hex_encode(crypto::sha256(bytes)); }

}  // namespace corvalen::backup
