/*
 * Signs messages with one OpenSSL key object, which make loads from the raw private key and each
 * sign call reuses with a fresh digest context.
 */
#include "utils/ed25519_signer.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace corvalen::crypto {

void Ed25519Signer::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

std::optional<Ed25519Signer> Ed25519Signer::make(const Key32& private_key) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size());
  if (!key) {
    // Empties this thread's OpenSSL error queue, so that a later failure does not report this
    // one's text.
    ERR_clear_error();
    return std::nullopt;
  }
  return Ed25519Signer(key);
}

std::expected<std::array<std::uint8_t, 64>, std::string> Ed25519Signer::sign(ByteView message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest name stays null. It needs the whole message at
  // once, hence EVP_DigestSign without update calls.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    std::string text = "Ed25519 signing failed";
    if (unsigned long code = ERR_get_error(); code != 0) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
    ERR_clear_error();
    return std::unexpected(std::move(text));
  }
  return sig;
}

}  // namespace corvalen::crypto
