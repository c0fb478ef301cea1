// Cryptographic primitives of the whole program, all over OpenSSL 3 EVP: AES-256-GCM and
// ChaCha20-Poly1305, HKDF-SHA256, PBKDF2-HMAC-SHA256, HMAC-SHA256, SHA-256/384, X25519, Ed25519,
// RSA-OAEP-SHA256 with SubjectPublicKeyInfo PEM keys, the system random source, and the Base64,
// hex and UUID v4 text forms. Every function is thread-safe and keeps no state; OpenSSL contexts
// are owned by RAII handles and key material held here is wiped when it goes out of scope.
// Failures are values: a short English detail (OpenSSL's own error text where it gives one) that
// callers wrap into their own sentences. Nothing here logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views a text's bytes (UTF-8 as it stands) as bytes.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string as_string(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Overwrites memory with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); }
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }

// A 32-byte symmetric key, wiped when destroyed. Copyable (each copy wipes itself).
class Key32 {
 public:
  static constexpr std::size_t kSize = 32;
  Key32() { bytes_.fill(0); }
  explicit Key32(ByteView b);  // b must hold exactly 32 bytes
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32() { wipe(bytes_.data(), bytes_.size()); }

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  static constexpr std::size_t size() { return kSize; }
  ByteView view() const { return {bytes_.data(), kSize}; }
  bool operator==(const Key32& o) const;  // constant time

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// A byte buffer for secrets that wipes itself when destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    wipe(b_);
    b_ = std::move(o.b_);
    return *this;
  }
  ~SecretBytes() { wipe(b_); }
  ByteView view() const { return b_; }
  const Bytes& bytes() const { return b_; }
  Bytes& bytes() { return b_; }

 private:
  Bytes b_;
};

// ---- random source -------------------------------------------------------------------------

// `n` bytes from the operating system's random source (RAND_bytes). Throws std::runtime_error
// only when the random source itself fails, which leaves nothing safe to do.
Bytes random_bytes(std::size_t n);
void random_fill(std::span<std::uint8_t> out);
Key32 random_key();
// A random UUID version 4, lower-case hyphenated (36 characters).
std::string uuid_v4();

// ---- AEAD ciphers ---------------------------------------------------------------------------

enum class Aead { Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// Why an AEAD operation failed: the cipher refused its key or nonce (Init), failed while
// processing (Cipher), or the tag did not match (Auth: wrong key or damaged data).
struct AeadError {
  enum class Kind { Init, Cipher, Auth } kind;
  std::string detail;
};

// Encrypts `plain` under a 32-byte key and a 12-byte nonce; writes ciphertext followed by the
// 16-byte tag into `out`, which must hold exactly plain.size() + 16 bytes.
std::expected<void, AeadError> aead_seal_into(Aead cipher, const Key32& key, ByteView nonce, ByteView plain,
                                              std::span<std::uint8_t> out, ByteView aad = {});
// Decrypts ciphertext-and-tag (at least 16 bytes) into `out`, which must hold sealed.size() - 16
// bytes. On an Auth failure `out` is wiped.
std::expected<void, AeadError> aead_open_into(Aead cipher, const Key32& key, ByteView nonce, ByteView sealed,
                                              std::span<std::uint8_t> out, ByteView aad = {});

// Convenience forms returning ciphertext‖tag and the plaintext.
std::expected<Bytes, AeadError> aead_seal(Aead cipher, const Key32& key, ByteView nonce, ByteView plain,
                                          ByteView aad = {});
std::expected<Bytes, AeadError> aead_open(Aead cipher, const Key32& key, ByteView nonce, ByteView sealed,
                                          ByteView aad = {});

// AEAD decryption of ciphertext that arrives in pieces (a file read block by block): each update
// gives exactly as many plaintext bytes as it takes, and finish checks the tag. What update hands
// out is unauthenticated until finish succeeds: callers keep it where nothing reads it before.
// One thread at a time.
class AeadOpenStream {
 public:
  static std::expected<AeadOpenStream, AeadError> begin(Aead cipher, const Key32& key, ByteView nonce);
  AeadOpenStream(AeadOpenStream&& other) noexcept;
  AeadOpenStream& operator=(AeadOpenStream&& other) noexcept;
  AeadOpenStream(const AeadOpenStream&) = delete;
  AeadOpenStream& operator=(const AeadOpenStream&) = delete;
  ~AeadOpenStream();
  // Decrypts `sealed` into `out`, which must hold sealed.size() bytes; a Cipher failure otherwise.
  std::expected<void, AeadError> update(ByteView sealed, std::span<std::uint8_t> out);
  // Checks the 16-byte tag that followed the ciphertext; Auth when it does not match.
  std::expected<void, AeadError> finish(ByteView tag);

 private:
  explicit AeadOpenStream(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

// AEAD encryption of plaintext that is handed over in pieces (a file written block by block): each
// update gives exactly as many ciphertext bytes as it takes, and finish gives the 16-byte tag that
// follows them. One thread at a time.
class AeadSealStream {
 public:
  static std::expected<AeadSealStream, AeadError> begin(Aead cipher, const Key32& key, ByteView nonce);
  AeadSealStream(AeadSealStream&& other) noexcept;
  AeadSealStream& operator=(AeadSealStream&& other) noexcept;
  AeadSealStream(const AeadSealStream&) = delete;
  AeadSealStream& operator=(const AeadSealStream&) = delete;
  ~AeadSealStream();
  // Encrypts `plain` into `out`, which must hold plain.size() bytes; a Cipher failure otherwise.
  std::expected<void, AeadError> update(ByteView plain, std::span<std::uint8_t> out);
  // Ends the message and writes its tag into `tag` (16 bytes); a Cipher failure otherwise.
  std::expected<void, AeadError> finish(std::span<std::uint8_t> tag);

 private:
  explicit AeadSealStream(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

// ---- hashes, MAC and key derivation -----------------------------------------------------------

std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 48> sha384(ByteView data);
// BLAKE2b with a 64-byte digest (the prehash of minisign signatures).
std::array<std::uint8_t, 64> blake2b512(ByteView data);
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
// SipHash-1-3 of `data` under a 16-byte key, as the 64-bit value the algorithm defines (its
// 8 output bytes read little-endian). A short, non-cryptographic fingerprint, not a MAC to rely on.
std::uint64_t siphash13(ByteView key16, ByteView data);

// SHA-256 over data that arrives in pieces (a file read block by block). One thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(ByteView data);
  // The digest of everything given so far; the stream is spent afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;
};

// HKDF-SHA256 (RFC 5869, extract and expand) of `length` bytes.
std::expected<Bytes, std::string> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
std::expected<Key32, std::string> hkdf_sha256_key(ByteView ikm, ByteView salt, ByteView info);

// PBKDF2-HMAC-SHA256 (RFC 8018) of `length` bytes.
std::expected<Bytes, std::string> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                                     std::size_t length);
std::expected<Key32, std::string> pbkdf2_hmac_sha256_key(ByteView password, ByteView salt,
                                                         std::uint32_t iterations);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(ByteView a, ByteView b);

// ---- X25519 and Ed25519 (raw 32-byte keys) -----------------------------------------------------

struct RawKeyPair {
  Key32 private_key;
  std::array<std::uint8_t, 32> public_key;
};

RawKeyPair x25519_generate();
// The public key of a raw X25519 private key.
std::expected<std::array<std::uint8_t, 32>, std::string> x25519_public_of(const Key32& private_key);
// The 32-byte shared secret; fails for malformed keys and for an all-zero result.
std::expected<Key32, std::string> x25519_shared(const Key32& private_key, ByteView peer_public);

RawKeyPair ed25519_generate();
std::expected<std::array<std::uint8_t, 32>, std::string> ed25519_public_of(const Key32& private_key);
// A 64-byte Ed25519 signature of `message`.
std::expected<std::array<std::uint8_t, 64>, std::string> ed25519_sign(const Key32& private_key, ByteView message);
// True only when `signature` is a valid signature of `message` under `public_key`.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// ---- RSA-OAEP with SHA-256 (hash and MGF1) ---------------------------------------------------

struct RsaPemKeyPair {
  std::string private_pem;  // PKCS#8 "PRIVATE KEY"
  std::string public_pem;   // SubjectPublicKeyInfo "PUBLIC KEY"
};

// Why an RSA operation failed: the PEM text is not a key of the kind needed, or the key was read
// and the operation itself failed (a plaintext too long, a ciphertext that does not open).
struct RsaError {
  enum class Kind { Key, Operation } kind;
  std::string detail;
  bool encrypting = true;  // which operation failed
  // "parse: {detail}" for Key, "encrypt: {detail}" / "decrypt: {detail}" for Operation.
  std::string to_string() const;
};

std::expected<RsaPemKeyPair, std::string> rsa_generate(unsigned bits);
// Encrypts under an RSA public key in SubjectPublicKeyInfo PEM form ("-----BEGIN PUBLIC KEY-----").
std::expected<Bytes, RsaError> rsa_oaep_sha256_encrypt(std::string_view public_pem, ByteView plain,
                                                        ByteView label = {});
// Decrypts under an RSA private key in PEM form.
std::expected<Bytes, RsaError> rsa_oaep_sha256_decrypt(std::string_view private_pem, ByteView cipher,
                                                        ByteView label = {});
// SHA-256 of the DER SubjectPublicKeyInfo of a PEM public key, as lower-case hex.
std::expected<std::string, std::string> public_key_fingerprint(std::string_view public_pem);

// ---- text forms --------------------------------------------------------------------------------

// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
std::string base64_encode(ByteView data);
// Strict decoding: the padded form only, no white space. The error names the offending offset.
std::expected<Bytes, std::string> base64_decode(std::string_view text);
// URL-safe Base64 without padding (alphabet with "-" and "_"), as JSON Web Tokens use it.
std::string base64url_encode(ByteView data);
// Strict decoding of that form: "=" or any other symbol outside the alphabet, an impossible
// length, or non-zero bits left over in the last symbol are errors naming the offending offset.
std::expected<Bytes, std::string> base64url_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_encode(ByteView data);
// Hexadecimal in either case; an odd length or a non-hex character is an error.
std::expected<Bytes, std::string> hex_decode(std::string_view text);

// Whether `bytes` is well-formed UTF-8; on failure `error` describes the first bad sequence.
bool is_valid_utf8(std::string_view bytes, std::string* error = nullptr);

// Big-endian integers, as the derivations here use them.
std::array<std::uint8_t, 8> be64(std::int64_t v);
std::array<std::uint8_t, 4> be32(std::uint32_t v);

}  // namespace corvalen::crypto
