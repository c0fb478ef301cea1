#include "sync/envelope.hpp"

#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::envelope";

std::string aead_detail(const crypto::AeadError& e) { return e.detail.empty() ? "aead error" : e.detail; }

template <typename... Args>
std::unexpected<std::string> security_refusal(std::string text, fmt::format_string<Args...> record, Args&&... args) {
  log::error(kLogTarget, record, std::forward<Args>(args)...);
  return std::unexpected(std::move(text));
}

}  // namespace

nlohmann::ordered_json EncryptedSyncEvent::to_upload_json() const {
  nlohmann::ordered_json j;
  j["event_id"] = event_id;
  j["sender_id"] = sender_id;
  j["receiver_id"] = receiver_id;
  j["encrypted_payload"] = encrypted_payload;
  j["signature"] = signature;
  return j;
}

nlohmann::ordered_json EncryptedSyncEvent::to_json() const {
  nlohmann::ordered_json j = to_upload_json();
  if (created_at) j["created_at"] = *created_at;
  return j;
}

std::expected<EncryptedSyncEvent, std::string> EncryptedSyncEvent::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid envelope: not an object"));
  EncryptedSyncEvent out;
  auto text = [&](const char* key, std::string& into) -> bool {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, std::int64_t& into) -> bool {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    into = it->get<std::int64_t>();
    return true;
  };
  if (!text("event_id", out.event_id)) return std::unexpected(std::string("invalid envelope: event_id"));
  if (!integer("sender_id", out.sender_id)) return std::unexpected(std::string("invalid envelope: sender_id"));
  if (!integer("receiver_id", out.receiver_id)) return std::unexpected(std::string("invalid envelope: receiver_id"));
  if (!text("encrypted_payload", out.encrypted_payload))
    return std::unexpected(std::string("invalid envelope: encrypted_payload"));
  if (!text("signature", out.signature)) return std::unexpected(std::string("invalid envelope: signature"));
  if (auto it = value.find("created_at"); it != value.end() && it->is_string()) out.created_at = it->get<std::string>();
  return out;
}

std::expected<crypto::Key32, std::string> compute_shared_secret(crypto::ByteView private_key,
                                                                crypto::ByteView public_key) {
  if (private_key.size() != 32) return std::unexpected(std::string("Invalid sender private key length"));
  if (public_key.size() != 32) return std::unexpected(std::string("Invalid receiver public key length"));
  // The library refuses an all-zero result (a low-order public key): such a secret would make the
  // envelope key public.
  auto shared = crypto::x25519_shared(crypto::Key32(private_key), public_key);
  if (!shared) return std::unexpected("X25519 key agreement failed: " + shared.error());
  return shared;
}

std::expected<crypto::Key32, std::string> derive_envelope_key(crypto::ByteView shared_secret) {
  auto key = crypto::hkdf_sha256_key(shared_secret, crypto::as_bytes(kEnvelopeKeySalt), {});
  if (!key) return std::unexpected("HKDF expansion failed: " + key.error());
  return key;
}

std::expected<crypto::Bytes, std::string> encrypt_payload(crypto::ByteView plaintext, crypto::ByteView key) {
  if (key.size() != 32) return std::unexpected(std::string("Invalid encryption key length"));
  crypto::Bytes blob(plaintext.size() + kEnvelopeOverhead);
  std::span<std::uint8_t> nonce(blob.data(), crypto::kAeadNonceSize);
  crypto::random_fill(nonce);
  auto sealed = crypto::aead_seal_into(crypto::Aead::ChaCha20Poly1305, crypto::Key32(key), nonce, plaintext,
                                       std::span<std::uint8_t>(blob).subspan(crypto::kAeadNonceSize));
  if (!sealed) return std::unexpected("Encryption failed: " + aead_detail(sealed.error()));
  return blob;
}

std::expected<std::array<std::uint8_t, 64>, std::string> sign_envelope(crypto::ByteView message,
                                                                       crypto::ByteView identity_private_key) {
  if (identity_private_key.size() != 32) return std::unexpected(std::string("Invalid identity private key length"));
  return crypto::ed25519_sign(crypto::Key32(identity_private_key), message);
}

std::expected<bool, std::string> verify_envelope_signature(crypto::ByteView message, crypto::ByteView signature,
                                                           crypto::ByteView identity_public_key) {
  if (identity_public_key.size() != 32)
    return security_refusal("Invalid public key length", "[Security] Invalid public key length: {}",
                            identity_public_key.size());
  if (signature.size() != 64)
    return security_refusal("Invalid signature length", "[Security] Invalid signature length: {}", signature.size());
  if (auto point = crypto::ed25519_point_check(identity_public_key); !point) {
    return security_refusal("Invalid public key format: " + point.error(), "[Security] Invalid public key format: {}",
                            point.error());
  }
  if (crypto::ed25519_verify(identity_public_key, message, signature)) {
    log::debug(kLogTarget, "[Security] Signature verification passed");
    return true;
  }
  log::warn(kLogTarget, "[Security] Signature verification FAILED: {}", "signature does not match the message");
  return false;
}

std::expected<std::string, std::string> decrypt_envelope_payload(crypto::ByteView blob,
                                                                 crypto::ByteView own_ephemeral_private_key,
                                                                 crypto::ByteView sender_ephemeral_public_key) {
  if (own_ephemeral_private_key.size() != 32)
    return security_refusal("Invalid receiver private key length", "[Security] Invalid receiver private key length");
  if (sender_ephemeral_public_key.size() != 32)
    return security_refusal("Invalid sender public key length", "[Security] Invalid sender public key length");
  if (blob.size() < kEnvelopeOverhead)
    return security_refusal("Encrypted blob too short", "[Security] Encrypted blob too short: {} bytes", blob.size());
  auto shared = crypto::x25519_shared(crypto::Key32(own_ephemeral_private_key), sender_ephemeral_public_key);
  if (!shared)
    return security_refusal("ECDH key exchange failed: " + shared.error(), "[Security] ECDH key exchange failed: {}",
                            shared.error());
  auto key = derive_envelope_key(shared->view());
  if (!key)
    return security_refusal("Key derivation failed: " + key.error(), "[Security] Key derivation failed: {}",
                            key.error());
  std::string plaintext(blob.size() - kEnvelopeOverhead, '\0');
  auto opened = crypto::aead_open_into(
      crypto::Aead::ChaCha20Poly1305, *key, blob.first(crypto::kAeadNonceSize), blob.subspan(crypto::kAeadNonceSize),
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(plaintext.data()), plaintext.size()));
  if (!opened) {
    std::string cause = aead_detail(opened.error());
    if (opened.error().kind == crypto::AeadError::Kind::Init)
      return security_refusal("Failed to create cipher: " + cause, "[Security] Failed to create cipher: {}", cause);
    return security_refusal("Decryption failed: " + cause, "[Security] Decryption FAILED (possible tampering): {}",
                            cause);
  }
  std::string utf8_error;
  if (!crypto::is_valid_utf8(plaintext, &utf8_error)) {
    crypto::wipe(plaintext);
    return security_refusal("Invalid UTF-8 in decrypted payload: " + utf8_error,
                            "[Security] Invalid UTF-8 in decrypted payload: {}", utf8_error);
  }
  log::debug(kLogTarget, "[Security] Decryption successful");
  return plaintext;
}

std::expected<SealedPayload, std::string> seal_payload(std::string_view plaintext,
                                                       crypto::ByteView own_ephemeral_private_key,
                                                       crypto::ByteView receiver_ephemeral_public_key,
                                                       crypto::ByteView identity_private_key) {
  auto shared = compute_shared_secret(own_ephemeral_private_key, receiver_ephemeral_public_key);
  if (!shared) return std::unexpected(shared.error());
  auto key = derive_envelope_key(shared->view());
  if (!key) return std::unexpected(key.error());
  auto blob = encrypt_payload(crypto::as_bytes(plaintext), key->view());
  if (!blob) return std::unexpected(blob.error());
  auto signature = sign_envelope(*blob, identity_private_key);
  if (!signature) return std::unexpected(signature.error());
  return SealedPayload{std::move(*blob), *signature};
}

EncryptedSyncEvent make_envelope(std::string event_id, std::int64_t sender_id, std::int64_t receiver_id,
                                 const SealedPayload& sealed) {
  return EncryptedSyncEvent{std::move(event_id), sender_id,       receiver_id, crypto::hex_encode(sealed.blob),
                            crypto::hex_encode(sealed.signature), std::nullopt};
}

std::expected<SyncEvent, OpenError> open_envelope(const EncryptedSyncEvent& envelope,
                                                  crypto::ByteView sender_identity_public_key,
                                                  std::span<const crypto::ByteView> own_ephemeral_private_keys,
                                                  std::span<const crypto::ByteView> sender_ephemeral_public_keys,
                                                  std::size_t* opened_with) {
  auto blob = crypto::hex_decode(envelope.encrypted_payload);
  if (!blob) {
    log::error(kLogTarget, "[Security] Invalid hex in encrypted_payload of event {}: {}", envelope.event_id,
               blob.error());
    return std::unexpected(OpenError{OpenError::Kind::Malformed, "Invalid hex in encrypted_payload: " + blob.error()});
  }
  auto signature = crypto::hex_decode(envelope.signature);
  if (!signature) {
    log::error(kLogTarget, "[Security] Invalid hex in signature of event {}: {}", envelope.event_id,
               signature.error());
    return std::unexpected(OpenError{OpenError::Kind::Malformed, "Invalid hex in signature: " + signature.error()});
  }
  auto verified = verify_envelope_signature(*blob, *signature, sender_identity_public_key);
  if (!verified) return std::unexpected(OpenError{OpenError::Kind::BadSignature, verified.error()});
  if (!*verified) return std::unexpected(OpenError{OpenError::Kind::BadSignature, "Signature verification failed"});

  std::string last_error = "no key to open the envelope with";
  for (std::size_t own_index = 0; own_index < own_ephemeral_private_keys.size(); ++own_index) {
    crypto::ByteView own = own_ephemeral_private_keys[own_index];
    for (crypto::ByteView sender : sender_ephemeral_public_keys) {
      auto plaintext = decrypt_envelope_payload(*blob, own, sender);
      if (!plaintext) {
        // The current key's refusal is the one worth reporting.
        if (own_index == 0) last_error = plaintext.error();
        continue;
      }
      if (opened_with) *opened_with = own_index;
      auto event = parse_sync_event(*plaintext);
      crypto::wipe(*plaintext);
      if (!event) return std::unexpected(OpenError{OpenError::Kind::InvalidEvent, event.error()});
      if (event->sender_id != envelope.sender_id) {
        log::error(kLogTarget, "[Security] Sender mismatch for event {}: envelope_sender={} plaintext_sender={}. Dropping.",
                   envelope.event_id, envelope.sender_id, event->sender_id);
        return std::unexpected(OpenError{OpenError::Kind::SenderMismatch,
                                         fmt::format("Sender mismatch: envelope_sender={} plaintext_sender={}",
                                                     envelope.sender_id, event->sender_id)});
      }
      return std::move(*event);
    }
  }
  return std::unexpected(OpenError{OpenError::Kind::Undecryptable, last_error});
}

}  // namespace corvalen::sync
