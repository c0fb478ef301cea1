// A stored field value: the Base64 blob under the fixed key, the raw nonce ‖ ciphertext ‖ tag form,
// the plain-text tolerance of contact fields, and a deferred sync payload ("q1:") under the queue
// key of the fuzz custody.
#include "fuzz_support.hpp"
#include "keys/field_crypto.hpp"
#include "utils/crypto.hpp"

namespace crypto = corvalen::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  const auto& key = corvalen::fuzz::fixed_key();
  (void)crypto::decrypt_from_base64(text, key);
  (void)crypto::aes_gcm_decrypt(key, corvalen::fuzz::as_bytes(data, size));
  for (std::string_view field : {"phone", "wechat", "qq", "otherSocialMedia"})
    (void)crypto::is_plaintext_sensitive_value(field, text);
  (void)crypto::is_phone_like(text);
  (void)crypto::decrypt_queue_payload(corvalen::fuzz::custody(), text);
  return 0;
}
