// An Ed25519 private key made ready once for a run of signatures. OpenSSL derives the public half
// whenever a raw private key is loaded, which is about half the cost of a one-off signature
// (crypto::ed25519_sign); a caller that signs many messages with one key (the outbound drain)
// loads it once here. Not copyable; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "utils/crypto.hpp"

struct evp_pkey_st;

namespace corvalen::crypto {

class Ed25519Signer {
 public:
  // None when OpenSSL refuses the key (crypto::ed25519_sign then says why).
  static std::optional<Ed25519Signer> make(const Key32& private_key);
  // The signature of `message`; OpenSSL's error text, or "Ed25519 signing failed".
  std::expected<std::array<std::uint8_t, 64>, std::string> sign(ByteView message) const;

  Ed25519Signer(Ed25519Signer&&) noexcept = default;
  Ed25519Signer& operator=(Ed25519Signer&&) noexcept = default;
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  explicit Ed25519Signer(evp_pkey_st* key) : key_(key) {}
  std::unique_ptr<evp_pkey_st, Free> key_;
};

}  // namespace corvalen::crypto
