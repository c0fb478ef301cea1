/*
 * Seals sync events into signed, encrypted envelopes and opens them again. Sealing runs an X25519
 * agreement, HKDF, ChaCha20-Poly1305 and an Ed25519 signature over the encrypted blob, and
 * make_envelope writes the result as hex. open_envelope decodes the hex, verifies the signature
 * before any decryption, then tries pairs of own private key and sender public key until one opens
 * the blob. Two stores outlive a call: a process-wide list of public keys that passed the curve
 * check, and the EnvelopeKeyMemo a caller may pass in to avoid repeating key agreements. Each has
 * its own mutex.
 */
#include "sync/envelope.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/json_text.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::envelope";

// The detail can be empty; the fixed text keeps messages that append it from ending after the
// colon.
std::string aead_detail(const crypto::AeadError& e) { return e.detail.empty() ? "aead error" : e.detail; }

// Logs and refuses in one expression: the formatted record goes to the log at error level, while
// the text goes to the caller.
template <typename... Args>
std::unexpected<std::string> security_refusal(std::string text, fmt::format_string<Args...> record, Args&&... args) {
  log::error(kLogTarget, record, std::forward<Args>(args)...);
  return std::unexpected(std::move(text));
}

// Whether `public_key` decodes as a point of the Ed25519 curve (RFC 8032, 5.1.3); the failure says
// why not. OpenSSL takes any 32 bytes as a key and only fails the verification later.
std::expected<void, std::string> ed25519_point_check(crypto::ByteView public_key) {
  // Also protects the loop below, which reads public_key[31 - i] without a bounds check.
  if (public_key.size() != 32) return std::unexpected(std::string("the key is not 32 bytes"));
  // RFC 8032, 5.1.3: y is the little-endian number with bit 255 cleared, bit 255 is the sign of x.
  std::array<std::uint8_t, 32> big_endian{};
  // BN_bin2bn expects the most significant byte first, hence the reversal: byte 31 of the key,
  // which carries the sign bit, becomes big_endian[0].
  for (std::size_t i = 0; i < 32; ++i) big_endian[i] = public_key[31 - i];
  // The sign has to be read before the next line clears it. Left in place, the bit would add 2^255
  // to y and each key that has it set would fail the range check.
  const bool x_sign = (big_endian[0] & 0x80) != 0;
  big_endian[0] &= 0x7f;
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [] { return Bn(BN_new(), BN_free); };
  // Allocating the numbers together lets one condition catch a failed allocation; e, further down,
  // is checked on its own.
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), t = bn(), one = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !t || !one) return std::unexpected(std::string("out of memory"));
  BN_one(one.get());
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_lshift(p.get(), one.get(), 255);
  BN_sub_word(p.get(), 19);
  // t first holds 121666 and is then replaced by its inverse modulo p, so that the division in d
  // becomes a multiplication.
  BN_set_word(t.get(), 121666);
  bool ok = BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr;
  BN_set_word(d.get(), 121665);
  // Subtracting the product from p supplies the minus sign, since p - a equals -a modulo p.
  ok = ok && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) == 1;
  ok = ok && BN_bin2bn(big_endian.data(), 32, y.get()) != nullptr;
  if (!ok) return std::unexpected(std::string("curve arithmetic failed"));
  // The 19 values from p to 2^255 - 1 would be second spellings of 0 to 18 (p + 1 would mean 1),
  // so they are refused and not reduced.
  if (BN_cmp(y.get(), p.get()) >= 0) return std::unexpected(std::string("the y coordinate is not below the field prime"));
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  ok = BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) != nullptr &&
       BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get()) == 1;
  // The inverse above exists for every y: a zero denominator would need d y^2 = -1, which would
  // make d a square modulo p, and it is not one. A failure here therefore comes from the library,
  // not from the key.
  if (!ok) return std::unexpected(std::string("curve arithmetic failed"));
  // Happens for y = 1 and y = p - 1. Zero is its own negative, so a set sign bit would be a second
  // encoding of the same point. The case must be settled before Euler's criterion, where a power
  // of 0 stays 0 and a valid key would be refused.
  if (BN_is_zero(x2.get())) {
    if (x_sign) return std::unexpected(std::string("x is zero but its sign bit is set"));
    return {};
  }
  // A square modulo p has x2^((p-1)/2) = 1 (Euler's criterion).
  Bn e = bn();
  // e becomes (p - 1) / 2; p is odd, so the shift drops nothing after the subtraction. In small
  // numbers, with p = 7 and e = 3: 2^3 = 8 leaves 1, so 2 is a square, while 3^3 = 27 leaves 6, so
  // 3 is not.
  if (!e || !BN_copy(e.get(), p.get()) || BN_sub_word(e.get(), 1) != 1 || BN_rshift1(e.get(), e.get()) != 1 ||
      BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get()) != 1)
    return std::unexpected(std::string("curve arithmetic failed"));
  // It is enough that x exists. It is not computed, and the sign bit needs no further test,
  // because a nonzero x has a negative that lies on the curve too.
  if (!BN_is_one(t.get())) return std::unexpected(std::string("no point of the curve has this y coordinate"));
  return {};
}

// ed25519_point_check of a key, remembered for the keys that passed: a receiver checks the same
// few senders' identity keys on every envelope, and the check's modular exponentiation costs about
// half as much as the signature's verification. Public keys only; at most 64, then it starts over.
std::expected<void, std::string> checked_point(crypto::ByteView public_key) {
  // Shared by all threads for the life of the process; the mutex guards each access to the list.
  static std::mutex mutex;
  static std::vector<std::array<std::uint8_t, 32>> passed;
  constexpr std::size_t kKept = 64;
  auto same = [&](const std::array<std::uint8_t, 32>& key) {
    // With both end iterators given, std::equal compares the lengths too, so a key of another size
    // does not match and is not read past its end.
    return std::equal(key.begin(), key.end(), public_key.begin(), public_key.end());
  };
  {
    std::lock_guard lock(mutex);
    if (std::ranges::any_of(passed, same)) return {};
  }
  // Runs without the lock, so one thread's slow arithmetic does not hold up the others. Two
  // threads that meet the same new key may both check and append it; the duplicate only takes up a
  // place.
  auto point = ed25519_point_check(public_key);
  // Failures are not remembered: a bad key is checked anew each time and cannot push passed keys
  // out of the list.
  if (!point) return point;
  std::lock_guard lock(mutex);
  // With 64 keys held, the next new one empties the list and becomes its only entry; the others
  // are checked once more when they return.
  if (passed.size() >= kKept) passed.clear();
  auto& kept = passed.emplace_back();
  // The copy fits because ed25519_point_check has refused any size other than 32.
  std::copy(public_key.begin(), public_key.end(), kept.begin());
  return {};
}

}  // namespace

// ordered_json keeps insertion order, so the members are written in the order assigned here.
// created_at is left out; to_json adds it.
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
  // An unset time is omitted, not written as null.
  if (created_at) j["created_at"] = *created_at;
  return j;
}

// Checks the shape only, and the first bad member is named in the error. Whether the texts are
// valid hex of the right length is found out in open_envelope.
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
    // The JSON library keeps large positive numbers as unsigned, and converting one above
    // INT64_MAX would turn it negative: 9223372036854775808 would become -9223372036854775808.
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
  // The one lenient member: if it is missing or not a text, the time stays unset and the envelope
  // is still accepted.
  if (auto it = value.find("created_at"); it != value.end() && it->is_string()) out.created_at = it->get<std::string>();
  return out;
}

// X25519 gives both sides the same secret from their own private key and the other's public key,
// which is why the opening side reaches the key used for sealing.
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

// Sealing and opening both derive through this function. Changing the salt would leave envelopes
// sealed earlier unopenable. The raw agreement result is not uniformly random, so it is not used
// as a cipher key directly.
std::expected<crypto::Key32, std::string> derive_envelope_key(crypto::ByteView shared_secret) {
  auto key = crypto::hkdf_sha256_key(shared_secret, crypto::as_bytes(kEnvelopeKeySalt), {});
  if (!key) return std::unexpected("HKDF expansion failed: " + key.error());
  return key;
}

// Returns a single buffer with the nonce in front and the ciphertext with its tag behind it. With
// the cipher's 12-byte nonce and 16-byte tag, 100 bytes of plaintext give a blob of 128.
std::expected<crypto::Bytes, std::string> encrypt_payload(crypto::ByteView plaintext, crypto::ByteView key) {
  if (key.size() != 32) return std::unexpected(std::string("Invalid encryption key length"));
  crypto::Bytes blob(plaintext.size() + kEnvelopeOverhead);
  std::span<std::uint8_t> nonce(blob.data(), crypto::kAeadNonceSize);
  // The same two key pairs derive the same key for each message, so the nonce must differ each
  // time. Under ChaCha20-Poly1305 a repeated nonce exposes relations between plaintexts and allows
  // forged tags.
  crypto::random_fill(nonce);
  auto sealed = crypto::aead_seal_into(crypto::Aead::ChaCha20Poly1305, crypto::Key32(key), nonce, plaintext,
                                       std::span<std::uint8_t>(blob).subspan(crypto::kAeadNonceSize));
  if (!sealed) return std::unexpected("Encryption failed: " + aead_detail(sealed.error()));
  return blob;
}

// Signs the bytes it is given. seal_payload passes the whole blob, nonce and tag included, so a
// receiver can verify before decrypting.
std::expected<std::array<std::uint8_t, 64>, std::string> sign_envelope(crypto::ByteView message,
                                                                       crypto::ByteView identity_private_key) {
  if (identity_private_key.size() != 32) return std::unexpected(std::string("Invalid identity private key length"));
  return crypto::ed25519_sign(crypto::Key32(identity_private_key), message);
}

// Has three outcomes: true, false for a well-formed signature that does not match, and an error
// for input that cannot be checked at all. open_envelope reports the last two as different kinds.
std::expected<bool, std::string> verify_envelope_signature(crypto::ByteView message, crypto::ByteView signature,
                                                           crypto::ByteView identity_public_key) {
  if (identity_public_key.size() != 32)
    return security_refusal("Invalid public key length", "[Security] Invalid public key length: {}",
                            identity_public_key.size());
  if (signature.size() != 64)
    return security_refusal("Invalid signature length", "[Security] Invalid signature length: {}", signature.size());
  // Without this step a key that is no curve point would come out as false below, and
  // open_envelope would report BadSignature in place of SignatureError.
  if (auto point = checked_point(identity_public_key); !point) {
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

namespace {

// A refusal to open a blob: the text returned to the caller and the line a logging caller writes.
struct OpenRefusal {
  std::string text;
  std::string record;
};

// Formats the record but does not log it: decrypt_envelope_payload writes it, while open_envelope
// uses only the text.
template <typename... Args>
std::unexpected<OpenRefusal> open_refusal(std::string text, fmt::format_string<Args...> record, Args&&... args) {
  return std::unexpected(OpenRefusal{std::move(text), fmt::format(record, std::forward<Args>(args)...)});
}

// decrypt_envelope_payload without its log line: opening an envelope tries every pair of keys,
// and only the outcome of all of them is worth a line.
// The envelope key of a pair of keys: the memo's when it holds the pair, else agreed and derived
// (and kept in the memo when there is one).
std::expected<crypto::Key32, OpenRefusal> agreed_envelope_key(crypto::ByteView own_ephemeral_private_key,
                                                              crypto::ByteView sender_ephemeral_public_key,
                                                              EnvelopeKeyMemo* agreed) {
  // A hit saves both the agreement and the derivation. Both are deterministic, so the held key
  // equals the one a new run would give.
  if (agreed) {
    if (auto held = agreed->find(own_ephemeral_private_key, sender_ephemeral_public_key)) return std::move(*held);
  }
  // Relies on open_blob for the length checks that compute_shared_secret makes for itself.
  auto shared = crypto::x25519_shared(crypto::Key32(own_ephemeral_private_key), sender_ephemeral_public_key);
  if (!shared)
    return open_refusal("ECDH key exchange failed: " + shared.error(), "[Security] ECDH key exchange failed: {}",
                        shared.error());
  auto key = derive_envelope_key(shared->view());
  if (!key)
    return open_refusal("Key derivation failed: " + key.error(), "[Security] Key derivation failed: {}", key.error());
  // Kept before anyone knows whether the key opens the blob. It is the right key for this pair
  // either way, and keeping it also makes repeated tries of pairs that do not fit cheap.
  if (agreed) agreed->keep(own_ephemeral_private_key, sender_ephemeral_public_key, *key);
  return std::move(*key);
}

std::expected<std::string, OpenRefusal> open_blob(crypto::ByteView blob, crypto::ByteView own_ephemeral_private_key,
                                                  crypto::ByteView sender_ephemeral_public_key,
                                                  EnvelopeKeyMemo* agreed = nullptr) {
  if (own_ephemeral_private_key.size() != 32)
    return open_refusal("Invalid receiver private key length", "[Security] Invalid receiver private key length");
  if (sender_ephemeral_public_key.size() != 32)
    return open_refusal("Invalid sender public key length", "[Security] Invalid sender public key length");
  // Below the overhead, the unsigned subtraction that sizes the plaintext would wrap to a huge
  // length. A blob of exactly the overhead passes and stands for an empty plaintext.
  if (blob.size() < kEnvelopeOverhead)
    return open_refusal("Encrypted blob too short", "[Security] Encrypted blob too short: {} bytes", blob.size());
  auto key = agreed_envelope_key(own_ephemeral_private_key, sender_ephemeral_public_key, agreed);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string plaintext(blob.size() - kEnvelopeOverhead, '\0');
  auto opened = crypto::aead_open_into(
      crypto::Aead::ChaCha20Poly1305, *key, blob.first(crypto::kAeadNonceSize), blob.subspan(crypto::kAeadNonceSize),
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(plaintext.data()), plaintext.size()));
  if (!opened) {
    std::string cause = aead_detail(opened.error());
    // An Init failure means the cipher could not be set up and says nothing about key or blob. The
    // other kinds count as failed decryption, where a wrong key and an altered blob look alike.
    if (opened.error().kind == crypto::AeadError::Kind::Init)
      return open_refusal("Failed to create cipher: " + cause, "[Security] Failed to create cipher: {}", cause);
    return open_refusal("Decryption failed: " + cause, "[Security] Decryption FAILED (possible tampering): {}", cause);
  }
  std::string utf8_error;
  if (!crypto::is_valid_utf8(plaintext, &utf8_error)) {
    // This path returns only the error, so the decrypted text is wiped before the string is
    // released.
    crypto::wipe(plaintext);
    return open_refusal("Invalid UTF-8 in decrypted payload: " + utf8_error,
                        "[Security] Invalid UTF-8 in decrypted payload: {}", utf8_error);
  }
  return plaintext;
}

}  // namespace

// For a caller with a single pair of keys; it uses no memo and logs the outcome. It looks at no
// signature, so verify_envelope_signature has to be called separately.
std::expected<std::string, std::string> decrypt_envelope_payload(crypto::ByteView blob,
                                                                 crypto::ByteView own_ephemeral_private_key,
                                                                 crypto::ByteView sender_ephemeral_public_key) {
  auto plaintext = open_blob(blob, own_ephemeral_private_key, sender_ephemeral_public_key);
  if (!plaintext) {
    log::error(kLogTarget, "{}", plaintext.error().record);
    return std::unexpected(std::move(plaintext.error().text));
  }
  log::debug(kLogTarget, "[Security] Decryption successful");
  return std::move(*plaintext);
}

// The first failing step ends the sealing with its text. The ephemeral key serves the agreement
// and the identity key the signature; both are 32 bytes, so the length checks would not notice if
// they were swapped.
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
  // Comes last because it covers the finished blob; any later change to the blob would invalidate
  // it.
  auto signature = sign_envelope(*blob, identity_private_key);
  if (!signature) return std::unexpected(signature.error());
  return SealedPayload{std::move(*blob), *signature};
}

// Hex doubles the size: the 64-byte signature becomes 128 characters. created_at is left unset.
EncryptedSyncEvent make_envelope(std::string event_id, std::int64_t sender_id, std::int64_t receiver_id,
                                 const SealedPayload& sealed) {
  return EncryptedSyncEvent{std::move(event_id), sender_id,       receiver_id, crypto::hex_encode(sealed.blob),
                            crypto::hex_encode(sealed.signature), std::nullopt};
}

// The public key is no secret and is compared first in the ordinary way. The private key is
// compared in constant time, so the duration does not tell how many bytes matched. The key is
// returned by value because a reference could dangle once the lock is released.
std::optional<crypto::Key32> EnvelopeKeyMemo::find(crypto::ByteView own_private_key,
                                                   crypto::ByteView sender_public_key) const {
  std::lock_guard lock(mutex_);
  for (const Pair& pair : pairs_) {
    if (std::equal(pair.sender_public_key.begin(), pair.sender_public_key.end(), sender_public_key.begin(),
                   sender_public_key.end()) &&
        crypto::constant_time_equal(pair.own_private_key.view(), own_private_key))
      return pair.envelope_key;
  }
  return std::nullopt;
}

// Does not look for an existing entry: two threads that miss the same pair at once may both add
// it, which does no harm because both hold the same key and find takes the first.
void EnvelopeKeyMemo::keep(crypto::ByteView own_private_key, crypto::ByteView sender_public_key,
                           const crypto::Key32& envelope_key) {
  // The std::copy below has no bound of its own, so the length must be right before it runs. A
  // wrong size is ignored silently.
  if (own_private_key.size() != 32 || sender_public_key.size() != 32) return;
  std::lock_guard lock(mutex_);
  if (pairs_.capacity() < kCapacity) pairs_.reserve(kCapacity);  // no reallocation leaves copies behind
  // Drops the pair that was added first, however recently it was used, which also makes room
  // without growing the vector.
  if (pairs_.size() >= kCapacity) pairs_.erase(pairs_.begin());
  Pair& pair = pairs_.emplace_back();
  pair.own_private_key = crypto::Key32(own_private_key);
  std::copy(sender_public_key.begin(), sender_public_key.end(), pair.sender_public_key.begin());
  pair.envelope_key = envelope_key;
}

// The entries include copies of private keys, which otherwise stay until newer pairs push them out
// or the memo is destroyed.
void EnvelopeKeyMemo::forget() {
  std::lock_guard lock(mutex_);
  pairs_.clear();  // each Key32 wipes itself
}

std::size_t EnvelopeKeyMemo::size() const {
  std::lock_guard lock(mutex_);
  return pairs_.size();
}

// Each step guards the next, and the first failure decides the OpenError kind. The first pair that
// opens the blob ends the search even if its contents are then refused: the authentication tag has
// matched, so trying further pairs would gain nothing.
std::expected<SyncEvent, OpenError> open_envelope(const EncryptedSyncEvent& envelope,
                                                  crypto::ByteView sender_identity_public_key,
                                                  std::span<const crypto::ByteView> own_ephemeral_private_keys,
                                                  std::span<const crypto::ByteView> sender_ephemeral_public_keys,
                                                  std::size_t* opened_with, EnvelopeKeyMemo* agreed) {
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
    return std::unexpected(OpenError{OpenError::Kind::MalformedSignature, "Invalid hex in signature: " + signature.error()});
  }
  // Taken over the decoded bytes, not the hex text, and before the loop, so a blob that the
  // sender's identity key did not sign reaches neither key agreement nor decryption.
  auto verified = verify_envelope_signature(*blob, *signature, sender_identity_public_key);
  if (!verified) return std::unexpected(OpenError{OpenError::Kind::SignatureError, verified.error()});
  if (!*verified) return std::unexpected(OpenError{OpenError::Kind::BadSignature, "Signature verification failed"});

  // Stays unchanged when either key list is empty, because no pair is then tried.
  std::string last_error = "no key to open the envelope with";
  // Own keys form the outer loop, so the current key meets all sender keys before an older one is
  // used. Two own and three sender keys give up to six tries.
  for (std::size_t own_index = 0; own_index < own_ephemeral_private_keys.size(); ++own_index) {
    crypto::ByteView own = own_ephemeral_private_keys[own_index];
    for (crypto::ByteView sender : sender_ephemeral_public_keys) {
      // Each pair is tried quietly: a rotation leaves several pairs that do not fit, and the
      // caller writes the one line of an envelope that none opens.
      auto plaintext = open_blob(*blob, own, sender, agreed);
      if (!plaintext) {
        // The current key's refusal is the one worth reporting.
        if (own_index == 0) last_error = std::move(plaintext.error().text);
        continue;
      }
      // Set as soon as a pair fits, so it also holds when the contents are refused below. On
      // earlier failures and when no pair fits it is left untouched.
      if (opened_with) *opened_with = own_index;
      auto value = json_text::parse(*plaintext);
      // Placed before the check of the parse result so that a parse failure does not skip the
      // wipe.
      crypto::wipe(*plaintext);
      if (!value) {
        // The same record as parse_sync_event's; nesting past the limit stays past it on any retry.
        std::string text = "JSON parse failed: " + value.error().message;
        log::error(kLogTarget, "[Security] {}", text);
        const bool too_deep = value.error().kind == json_text::ParseFailure::TooDeep;
        return std::unexpected(OpenError{too_deep ? OpenError::Kind::TooDeep : OpenError::Kind::InvalidEvent, text});
      }
      auto event = read_sync_event(*value);
      if (!event) return std::unexpected(OpenError{OpenError::Kind::InvalidEvent, event.error()});
      // The plaintext's sender lies inside the signed blob, the envelope's outside it. Requiring
      // them to be equal ties the outer field to the signed one: 12 outside and 15 inside is
      // refused.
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
  // Reached only when no pair fitted. Each failure of the current own key overwrites the one
  // before, so the text is that of its try with the last sender key.
  return std::unexpected(OpenError{OpenError::Kind::Undecryptable, last_error});
}

}  // namespace corvalen::sync
