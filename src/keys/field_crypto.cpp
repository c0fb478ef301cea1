/*
 * Seals and opens single text values with AES-256-GCM, under field keys bound to an account or
 * under one key for queued payloads, all derived from the master key a KeyCustody holds. Reading a
 * field value runs through Base64 decoding, key derivation by way of the custody's memo,
 * authenticated decryption and a UTF-8 check, and moves to the next key when one does not open it.
 * Values that no key opens may still pass as plain text: decrypt_with_legacy_keys tests the
 * field's shape, while tolerant_decrypt returns its input. No state is kept here, and the
 * overloads without a custody pass key_custody() on.
 */
#include "keys/field_crypto.hpp"

#include <fmt/format.h>

#include "keys/master_key.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen::crypto {
namespace {

constexpr const char* kTarget = "corvalen::utils::crypto";
// Both strings feed the HKDF in derive_queue_key. Changing either yields another key, and "q1:"
// rows already stored would then fail as Corrupt.
constexpr std::string_view kQueueSalt = "rlqd-spool-v7";
constexpr std::string_view kQueueInfo = "sync-deferred-payload";

// Callers must judge failure by `error`, since the empty string returned for invalid UTF-8 is also
// the result of an empty plaintext. The decrypted bytes are wiped once copied, and so is the copy
// when it is refused.
std::string utf8_or_error(Bytes&& plain, std::string* error) {
  std::string s(plain.begin(), plain.end());
  wipe(plain);
  if (!is_valid_utf8(s, error)) {
    wipe(s);
    return {};
  }
  return s;
}

// A shape test that needs no key: 28 decoded bytes, or 40 Base64 characters, is the size of a
// sealed empty value, so nothing shorter can be a blob.
bool looks_like_blob(std::string_view text) {
  auto b = base64_decode(text);
  return b && b->size() >= kBlobMinimumSize;
}

// Fixed ASCII ranges keep the locale out of it, and a negative char from a UTF-8 byte is simply
// refused, where std::isalpha would be undefined.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The length test comes first, so v.front() is not reached for an empty value. "a_1234" passes;
// "1abcde" fails on its first character.
bool is_wechat_id(std::string_view v) {
  if (v.size() < 6 || v.size() > 20 || !ascii_alpha(v.front())) return false;
  for (char c : v) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// One recipe for a field key: `cloud` picks the salt material, `iterations` the PBKDF2 cost. Rows
// of kTrialOrder are also picked by index, 2 and 3 being the label keys, so reordering them
// changes derive_all_field_keys and tolerant_decrypt as well.
struct FieldKeyKind {
  bool cloud;
  std::uint32_t iterations;
};
// The trial order of reading: the cloud-salt keys first, the label keys last.
constexpr FieldKeyKind kTrialOrder[] = {
    {true, kFieldKeyIterations}, {true, kLegacyFieldKeyIterations},
    {false, kFieldKeyIterations}, {false, kLegacyFieldKeyIterations}};

// `salt` must point to a value when kind.cloud is true, because it is dereferenced there; label
// kinds do not read it and may pass nullptr.
std::expected<Key32, std::string> derive(KeyCustody& custody, const FieldKeyKind& kind, std::int64_t account_id,
                                         const CloudSalt* salt) {
  return custody.derive_field_key_cached(kind.cloud ? cloud_salt_material(account_id, *salt)
                                                    : label_salt_material(account_id),
                                         kind.iterations);
}

}  // namespace

// ---- blob ---------------------------------------------------------------------------------------------

std::expected<std::string, std::string> encrypt_to_base64(const Key32& key, ByteView plain) {
  Bytes blob(kAeadNonceSize + plain.size() + kAeadTagSize);
  // The random nonce goes into the blob's first 12 bytes before sealing, which reads it from
  // there. It must be new for each call, because reusing one under the same key breaks GCM. A
  // 5-byte value gives 12 + 5 + 16 = 33 bytes, or 44 Base64 characters.
  random_fill(std::span(blob).first(kAeadNonceSize));
  auto r = aead_seal_into(Aead::Aes256Gcm, key, ByteView(blob).first(kAeadNonceSize), plain,
                          std::span(blob).subspan(kAeadNonceSize));
  if (!r) {
    if (r.error().kind == AeadError::Kind::Init) return std::unexpected(fmt::format("初始化加密器失败: {}", r.error().detail));
    return std::unexpected(std::string("加密失败"));
  }
  return base64_encode(blob);
}

std::expected<Bytes, std::string> aes_gcm_decrypt(const Key32& key, ByteView blob) {
  // Has to precede first() and subspan(), which need at least the nonce's bytes to be there. A
  // short blob gets the same text as a wrong key.
  if (blob.size() < kBlobMinimumSize) return std::unexpected(std::string("AES-GCM 认证失败"));
  auto r = aead_open(Aead::Aes256Gcm, key, blob.first(kAeadNonceSize), blob.subspan(kAeadNonceSize));
  if (!r) {
    if (r.error().kind == AeadError::Kind::Init) return std::unexpected(fmt::format("初始化解密器失败: {}", r.error().detail));
    return std::unexpected(std::string("AES-GCM 认证失败"));
  }
  return std::move(*r);
}

std::string BlobDecryptError::to_string() const {
  switch (kind) {
    case Kind::InvalidBase64: return fmt::format("无效 Base64: {}", detail);
    case Kind::TooShort: return fmt::format("数据长度不足: {}", detail);
    case Kind::AuthFailed: return fmt::format("AES-GCM 认证失败: {}", detail);
    case Kind::InvalidUtf8: return fmt::format("无效 UTF-8: {}", detail);
  }
  return detail;
}

std::expected<std::string, BlobDecryptError> decrypt_from_base64(std::string_view text, const Key32& key) {
  using K = BlobDecryptError::Kind;
  if (text.empty()) return std::string();
  auto blob = base64_decode(text);
  if (!blob) return std::unexpected(BlobDecryptError{K::InvalidBase64, blob.error()});
  // Tested here as well as in aes_gcm_decrypt so that a truncated value is reported as TooShort
  // with its size, not as AuthFailed.
  if (blob->size() < kBlobMinimumSize) {
    return std::unexpected(BlobDecryptError{K::TooShort, fmt::format("期望 >=28 字节，实际 {} 字节", blob->size())});
  }
  auto plain = aes_gcm_decrypt(key, *blob);
  if (!plain) return std::unexpected(BlobDecryptError{K::AuthFailed, plain.error()});
  std::string err;
  std::string s = utf8_or_error(std::move(*plain), &err);
  if (!err.empty()) return std::unexpected(BlobDecryptError{K::InvalidUtf8, err});
  return s;
}

// ---- field keys ------------------------------------------------------------------------------------------

Bytes cloud_salt_material(std::int64_t account_id, const CloudSalt& salt) {
  Bytes m(salt.begin(), salt.end());
  auto id = be64(account_id);
  m.insert(m.end(), id.begin(), id.end());
  return m;
}

// Account 42 gives "crvl-fieldkey:42". A 64-bit number takes at most 20 characters, so this stays
// within 34 bytes and cannot equal the 40-byte cloud material.
Bytes label_salt_material(std::int64_t account_id) {
  std::string s = fmt::format("{}{}", kFieldKeyLabel, account_id);
  return Bytes(s.begin(), s.end());
}

std::expected<Key32, std::string> derive_field_key_cached(Bytes salt_material, std::uint32_t iterations) {
  return key_custody().derive_field_key_cached(std::move(salt_material), iterations);
}

std::expected<Key32, std::string> derive_member_field_key(std::int64_t account_id, const CloudSalt& salt) {
  return derive_field_key_cached(cloud_salt_material(account_id, salt), kFieldKeyIterations);
}

std::expected<Key32, std::string> derive_legacy_field_key(std::int64_t account_id) {
  return derive_field_key_cached(label_salt_material(account_id), kLegacyFieldKeyIterations);
}

std::expected<void, std::string> derive_all_field_keys(KeyCustody& custody, std::int64_t account_id,
                                                       const std::optional<CloudSalt>& salt, std::stop_token stop) {
  // Label keys first: they need no cloud salt, so a login without one still warms them.
  for (const FieldKeyKind& kind : {kTrialOrder[2], kTrialOrder[3], kTrialOrder[0], kTrialOrder[1]}) {
    if (kind.cloud && !salt) continue;
    // Each key is up to 600000 rounds: the one under way is finished, no further one begun.
    if (stop.stop_requested()) return std::unexpected(std::string("已停止，其余密钥未派生"));
    // The key itself is dropped: the call is made to fill the custody's memo, so that later reads
    // find the key there.
    auto k = derive(custody, kind, account_id, salt ? &*salt : nullptr);
    if (!k) return std::unexpected(k.error());
  }
  return {};
}

std::expected<void, std::string> derive_all_field_keys(std::int64_t account_id, const std::optional<CloudSalt>& salt,
                                                       std::stop_token stop) {
  return derive_all_field_keys(key_custody(), account_id, salt, std::move(stop));
}

std::expected<std::string, std::string> try_legacy_keys(KeyCustody& custody, std::string_view text,
                                                        std::int64_t account_id, const CloudSalt& salt) {
  if (text.empty()) return std::string();
  for (const FieldKeyKind& kind : kTrialOrder) {
    auto key = derive(custody, kind, account_id, &salt);
    // A failed derivation says nothing about the text, so it ends the trial instead of counting as
    // a key that did not fit.
    if (!key) return std::unexpected(key.error());
    // Any decryption failure, invalid UTF-8 included, moves on to the next key.
    if (auto plain = decrypt_from_base64(text, *key)) return std::move(*plain);
  }
  return std::unexpected(fmt::format("四把密钥均无法解密（matchmaker_id={}, 长度={}）", account_id, text.size()));
}

std::expected<std::string, std::string> try_legacy_keys(std::string_view text, std::int64_t account_id,
                                                        const CloudSalt& salt) {
  return try_legacy_keys(key_custody(), text, account_id, salt);
}

SensitiveDecryptOutcome decrypt_with_legacy_keys(KeyCustody& custody, std::string_view field, std::string_view value,
                                                 const std::vector<std::pair<CloudSalt, std::int64_t>>& pairs) {
  SensitiveDecryptOutcome out;
  // A blank value counts as readable, but `text` stays empty, so its whitespace is not carried
  // over.
  if (text::trim(value).empty()) {
    out.decryptable = true;
    return out;
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto plain = try_legacy_keys(custody, value, pairs[i].second, pairs[i].first);
    // Every failure of a pair leads to the next one, a failed key derivation included, and its
    // error text is not kept in the outcome.
    if (!plain) continue;
    out.decryptable = true;
    out.decrypted = true;
    out.pair_index = i;
    // Has to run before the move below, which empties the plaintext it inspects.
    out.looks_double_encrypted = looks_like_blob(*plain);
    out.text = std::move(*plain);
    return out;
  }
  // The shape is tested on the trimmed value, but the value is handed back untrimmed. `decrypted`
  // stays false and `pair_index` unset, which is how callers tell it from an opened one.
  if (is_plaintext_sensitive_value(field, value)) {
    out.decryptable = true;
    out.text = std::string(value);
  }
  return out;
}

SensitiveDecryptOutcome decrypt_with_legacy_keys(std::string_view field, std::string_view value,
                                                 const std::vector<std::pair<CloudSalt, std::int64_t>>& pairs) {
  return decrypt_with_legacy_keys(key_custody(), field, value, pairs);
}

bool is_phone_like(std::string_view value) {
  std::string digits;
  for (char c : value) {
    if (ascii_digit(c)) {
      digits += c;
    } else if (c != ' ' && c != '(' && c != ')' && c != '+' && c != '-') {
      return false;
    }
  }
  std::size_t count = digits.size();
  // Leaves out the country code: "+86 138 0000 0000" has 13 digits and counts as 11. A bare
  // "8612345" counts as 5 and is refused.
  if (digits.starts_with("86")) count -= 2;
  return count >= 7 && count <= 12;
}

bool is_plaintext_sensitive_value(std::string_view field, std::string_view value) {
  std::string_view v = text::trim(value);
  if (v.empty()) return true;
  bool has_at = v.find('@') != std::string_view::npos;
  bool has_space = v.find(' ') != std::string_view::npos;
  if (field == "phone") return is_phone_like(v);
  if (field == "wechat") return is_phone_like(v) || is_wechat_id(v);
  if (field == "qq") {
    // Accepts a number of 5 to 11 digits or an address with "@" and no space. Above 15 bytes only
    // the address form is left, up to 64 bytes; 12 to 15 bytes without "@" fail the digit length
    // below.
    if (v.size() > 15) return has_at && v.size() <= 64 && !has_space;
    if (has_at) return !has_space;
    if (v.size() < 5 || v.size() > 11) return false;
    for (char c : v) {
      if (!ascii_digit(c)) return false;
    }
    return true;
  }
  // Free-form values have no shape to check, but a sealed value that no key opens must still not
  // pass as someone's handle: it would be shown and sent on as if it were the value.
  if (field == "otherSocialMedia") return !looks_like_blob(v);
  return true;
}

// Only the label keys are tried, as there is no cloud salt to build the others from. The text is
// decoded once and the same bytes go to both keys. Errors come back in two cases only: a key that
// cannot be derived, and an opened value that is not UTF-8.
std::expected<std::string, std::string> tolerant_decrypt(KeyCustody& custody, std::string_view text,
                                                         std::int64_t account_id) {
  if (text.empty()) return std::string();
  auto blob = base64_decode(text);
  if (!blob) {
    log::warn(kTarget, "[解密] 检测到非 Base64 格式数据，按明文处理（兼容模式）");
    return std::string(text);
  }
  if (blob->size() < kBlobMinimumSize) {
    log::warn(kTarget, "[解密] 数据长度不足，按明文处理（兼容模式）");
    return std::string(text);
  }
  for (const FieldKeyKind& kind : {kTrialOrder[2], kTrialOrder[3]}) {
    auto key = derive(custody, kind, account_id, nullptr);
    if (!key) return std::unexpected(key.error());
    if (auto plain = aes_gcm_decrypt(*key, *blob)) {
      std::string err;
      std::string s = utf8_or_error(std::move(*plain), &err);
      // The tag has matched by now, so this was the right key; neither the other key nor the
      // plain-text fallback would give a better answer.
      if (!err.empty()) return std::unexpected(fmt::format("解密后的数据不是有效的 UTF-8: {}", err));
      return s;
    }
  }
  log::warn(kTarget, "[解密] AES-GCM 解密失败，按明文处理（兼容模式）");
  return std::string(text);
}

std::expected<std::string, std::string> tolerant_decrypt(std::string_view text, std::int64_t account_id) {
  return tolerant_decrypt(key_custody(), text, account_id);
}

// ---- queue payloads ----------------------------------------------------------------------------------------

std::expected<Key32, std::string> derive_queue_key(KeyCustody& custody) {
  // HKDF is cheap next to PBKDF2, so the key is derived anew on each call and only the master key
  // comes from the custody.
  auto master = custody.master_key_text_error();
  if (!master) return std::unexpected(master.error());
  auto key = hkdf_sha256_key(master->view(), as_bytes(kQueueSalt), as_bytes(kQueueInfo));
  if (!key) return std::unexpected(fmt::format("HKDF expand 失败: {}", key.error()));
  return key;
}

std::expected<std::string, std::string> encrypt_queue_payload(KeyCustody& custody, std::string_view payload) {
  auto key = derive_queue_key(custody);
  if (!key) return std::unexpected(key.error());
  auto blob = encrypt_to_base64(*key, as_bytes(payload));
  if (!blob) return std::unexpected(blob.error());
  // The prefix is what decrypt_queue_payload recognises a sealed row by. An empty payload still
  // becomes "q1:" and 40 characters, so it differs from an empty row.
  return std::string(kQueuePrefix) + *blob;
}

std::expected<std::string, QueueDecryptError> decrypt_queue_payload(KeyCustody& custody, std::string_view stored) {
  using K = QueueDecryptError::Kind;
  if (stored.empty()) return std::string();
  if (!stored.starts_with(kQueuePrefix)) return std::string(stored);  // rows written before the form existed
  // Derived before the text is decoded, so a missing master key is reported as KeyUnavailable even
  // for a damaged row, and Corrupt is given only once a key was at hand.
  auto key = derive_queue_key(custody);
  if (!key) return std::unexpected(QueueDecryptError{K::KeyUnavailable, key.error()});
  auto blob = base64_decode(stored.substr(kQueuePrefix.size()));
  if (!blob) return std::unexpected(QueueDecryptError{K::Corrupt, fmt::format("非法 Base64: {}", blob.error())});
  // Only the nonce length is tested here. A blob of 12 to 27 bytes gets past and is refused by
  // aes_gcm_decrypt, also as Corrupt but with the authentication text.
  if (blob->size() < kAeadNonceSize) {
    return std::unexpected(QueueDecryptError{K::Corrupt, fmt::format("数据长度不足（{} 字节）", blob->size())});
  }
  auto plain = aes_gcm_decrypt(*key, *blob);
  if (!plain) return std::unexpected(QueueDecryptError{K::Corrupt, plain.error()});
  std::string err;
  std::string s = utf8_or_error(std::move(*plain), &err);
  if (!err.empty()) return std::unexpected(QueueDecryptError{K::Corrupt, fmt::format("解密结果不是有效 UTF-8: {}", err)});
  return s;
}

std::expected<Key32, std::string> derive_queue_key() { return derive_queue_key(key_custody()); }
std::expected<std::string, std::string> encrypt_queue_payload(std::string_view payload) {
  return encrypt_queue_payload(key_custody(), payload);
}
std::expected<std::string, QueueDecryptError> decrypt_queue_payload(std::string_view stored) {
  return decrypt_queue_payload(key_custody(), stored);
}

}  // namespace corvalen::crypto
