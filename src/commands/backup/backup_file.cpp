#include "commands/backup/backup_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/salt.hpp"

namespace corvalen::backup {

std::expected<crypto::Key32, std::string> derive_backup_key_v2(std::string_view password, crypto::ByteView salt) {
  return crypto::pbkdf2_hmac_sha256_key(crypto::as_bytes(password), salt, kPbkdf2Iterations);
}

std::expected<crypto::Key32, std::string> derive_backup_key_v3(std::string_view password, crypto::ByteView salt,
                                                               const CloudSalt& cloud_salt) {
  auto stretched = derive_backup_key_v2(password, salt);
  if (!stretched) return stretched;
  return crypto::hkdf_sha256_key(stretched->view(), cloud_salt.view(), crypto::as_bytes(kHkdfInfo));
}

AppResult<crypto::Bytes> seal_backup_with_key(crypto::ByteView plain, std::uint8_t version, crypto::ByteView salt,
                                              const crypto::Key32& key) {
  if (salt.size() != kSaltSize) return fail(AppError::crypto("初始化加密器失败: 盐长度错误"));
  auto nonce = crypto::random_bytes(crypto::kAeadNonceSize);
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
  const std::uint8_t version = cloud_salt ? kVersionCloudSalt : kVersionPasswordOnly;
  auto key = cloud_salt ? derive_backup_key_v3(password, salt, *cloud_salt) : derive_backup_key_v2(password, salt);
  if (!key) return fail(AppError::crypto(fmt::format("初始化加密器失败: {}", key.error())));
  return seal_backup_with_key(plain, version, salt, *key);
}

AppResult<BackupHeader> read_backup_header(crypto::ByteView file, bool have_cloud_salt) {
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

AppResult<crypto::Bytes> open_backup(crypto::ByteView file, std::string_view password,
                                     const std::optional<CloudSalt>& cloud_salt) {
  auto header = read_backup_header(file, cloud_salt.has_value());
  if (!header) return fail(header.error());
  auto key = header->version == kVersionCloudSalt ? derive_backup_key_v3(password, header->salt, *cloud_salt)
                                                  : derive_backup_key_v2(password, header->salt);
  if (!key) return fail(AppError::crypto(fmt::format("初始化解密器失败: {}", key.error())));
  return open_backup_with_key(*header, *key);
}

namespace {

// The logged-in account's cloud salt when one may be used; every reason for none counts alike.
std::optional<CloudSalt> usable_cloud_salt() {
  auto salt = current_cloud_salt();
  if (!salt) return std::nullopt;
  return *salt;
}

}  // namespace

AppResult<crypto::Bytes> encrypt_backup_file(crypto::ByteView plain, std::string_view password) {
  return seal_backup(plain, password, usable_cloud_salt());
}

AppResult<crypto::Bytes> decrypt_backup_file(crypto::ByteView file, std::string_view password) {
  // open_backup looks at the salt only for a version 3 file, after the header checks.
  return open_backup(file, password, usable_cloud_salt());
}

std::string backup_digest(crypto::ByteView bytes) { return crypto::hex_encode(crypto::sha256(bytes)); }

}  // namespace corvalen::backup
