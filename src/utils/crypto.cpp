/*
 * Wraps OpenSSL's EVP interface in small functions for random bytes, AEAD encryption, hashes,
 * MACs, key derivation, X25519, Ed25519 and RSA-OAEP, and adds the text forms of bytes.
 * Encryption, key derivation, signing and decoding report failure through std::expected, while the
 * random, digest and MAC functions throw. Error text comes from OpenSSL's per-thread queue, so
 * failed tag and signature checks empty it themselves. The stream classes own a raw context and
 * need a fixed order: begin or construct, update as often as needed, then finish once.
 */
#include "utils/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace corvalen::crypto {
namespace {

// Turns an OpenSSL free function into a stateless unique_ptr deleter; unique_ptr skips it for
// null, so failed allocations need no cleanup.
template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Mac = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// The queued OpenSSL error of this thread as text (and the queue emptied), or `fallback`.
std::string openssl_error(std::string_view fallback) {
  // Takes the oldest queued entry, the first thing that went wrong; the clear at the end keeps
  // later entries from being reported as the cause of another failure.
  unsigned long code = ERR_get_error();
  std::string out;
  if (code == 0) {
    out = std::string(fallback);
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

// EVP's update calls take int lengths; larger inputs go through in chunks of this size.
constexpr std::size_t kChunk = std::size_t{1} << 30;

const char* cipher_name(Aead c) { return c == Aead::Aes256Gcm ? "AES-256-GCM" : "ChaCha20-Poly1305"; }

// Fetched once per process: fetching by name is a table lookup that otherwise repeats per call.
const EVP_CIPHER* fetch_cipher(Aead c) {
  // Both ciphers are fetched on the first call, whichever is asked for. A failed fetch leaves null
  // for the rest of the process, which aead_init reports as an Init error. Callers borrow the
  // pointer and must not free it.
  static const Cipher aes(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  static const Cipher chacha(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  return c == Aead::Aes256Gcm ? aes.get() : chacha.get();
}

// Builds a context ready for data, for the one-shot functions and both streams. A nonce must not
// serve twice for sealing under one key; nothing here tracks that, so it is the caller's duty. The
// length check keeps OpenSSL from reading past a shorter nonce.
std::expected<CipherCtx, AeadError> aead_init(Aead cipher, const Key32& key, ByteView nonce, bool encrypt) {
  const EVP_CIPHER* c = fetch_cipher(cipher);
  if (!c) return std::unexpected(AeadError{AeadError::Kind::Init, fmt::format("{} unavailable", cipher_name(cipher))});
  if (nonce.size() != kAeadNonceSize) {
    return std::unexpected(AeadError{AeadError::Kind::Init, fmt::format("nonce must be 12 bytes, got {}", nonce.size())});
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), c, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return std::unexpected(AeadError{AeadError::Kind::Init, openssl_error("cipher initialisation failed")});
  }
  return ctx;
}

// The null output pointer tells EVP that these bytes are associated data: authenticated, but
// neither encrypted nor written. It has to run before the first feed call.
bool feed_aad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  int len = 0;
  for (std::size_t off = 0; off < aad.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, aad.size() - off));
    if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data() + off, n) != 1) return false;
  }
  return true;
}

// Works in either direction, as the context already knows which. out needs room for in.size()
// bytes, which the callers check beforehand. An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB
// with the same result as one piece.
bool feed(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  // GCM and Poly1305 are stream modes: every update writes exactly what it reads.
  for (std::size_t off = 0; off < in.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, in.size() - off));
    int len = 0;
    if (EVP_CipherUpdate(ctx, out + off, &len, in.data() + off, n) != 1 || len != n) return false;
  }
  return true;
}

Pkey raw_private(int type, const Key32& k) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, k.data(), k.size()));
}

// Accepts null, so the result of raw_private can be passed on unchecked. len goes in as the buffer
// size and comes out as the bytes written.
std::expected<std::array<std::uint8_t, 32>, std::string> raw_public_of(const EVP_PKEY* pkey) {
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1 || len != pub.size()) {
    return std::unexpected(openssl_error("invalid key"));
  }
  return pub;
}

RawKeyPair generate_raw(int type) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw std::runtime_error(openssl_error("key generation failed"));
  }
  Pkey pkey(raw);
  RawKeyPair kp;
  std::size_t len = Key32::kSize;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), kp.private_key.data(), &len) != 1 || len != Key32::kSize) {
    throw std::runtime_error(openssl_error("key export failed"));
  }
  kp.public_key = *raw_public_of(pkey.get());
  return kp;
}

// Returns null for text it cannot parse, leaving the reason in the error queue for the caller's
// openssl_error. The BIO reads straight from pem without copying, so pem must outlive it.
Pkey read_public_pem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // PEM_read_bio_PUBKEY reads only the SubjectPublicKeyInfo form ("PUBLIC KEY").
  return Pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// Uses SHA-256 both as the OAEP hash and inside MGF1; both sides must agree on these and on the
// label, or decryption fails. The padding takes 2 * 32 + 2 = 66 bytes, so a 2048-bit key carries
// at most 256 - 66 = 190 bytes, and longer plaintext gives an error.
std::expected<Bytes, std::string> rsa_oaep(EVP_PKEY* pkey, bool encrypt, ByteView in, ByteView label) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return std::unexpected(openssl_error("context"));
  int ok = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1) {
    return std::unexpected(openssl_error("OAEP parameters rejected"));
  }
  if (!label.empty()) {
    // The context takes ownership of the label buffer.
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
    // Ownership passes only on success, so a refused copy is freed here. Freeing it after success
    // would free it twice once ctx is destroyed.
    if (!copy || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) != 1) {
      OPENSSL_free(copy);
      return std::unexpected(openssl_error("label rejected"));
    }
  }
  std::size_t out_len = 0;
  auto run = [&](unsigned char* out, std::size_t* len) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, len, in.data(), in.size())
                   : EVP_PKEY_decrypt(ctx.get(), out, len, in.data(), in.size());
  };
  // The first run has no output buffer and just reports the room needed. For decryption that is an
  // upper bound, so the second run updates out_len and the buffer is cut to it.
  if (run(nullptr, &out_len) != 1) return std::unexpected(openssl_error("size query failed"));
  Bytes out(out_len);
  if (run(out.data(), &out_len) != 1) return std::unexpected(openssl_error(encrypt ? "encryption failed" : "decryption failed"));
  out.resize(out_len);
  return out;
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied before the BIO is
// freed.
std::string bio_to_string(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kB64: 'A' is 0, 'a' is 26, '0' is 52. Bytes outside the alphabet give -1, and so does
// '=', so callers handle padding first.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// OPENSSL_cleanse, because a plain memset on memory about to be freed may be optimised away.
void wipe(void* data, std::size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

Key32::Key32(ByteView b) {
  if (b.size() != kSize) throw std::invalid_argument("Key32 needs exactly 32 bytes");
  std::memcpy(bytes_.data(), b.data(), kSize);
}

bool Key32::operator==(const Key32& o) const { return CRYPTO_memcmp(bytes_.data(), o.bytes_.data(), kSize) == 0; }

// The lengths are compared openly, the contents in constant time. The empty test keeps possible
// null pointers of empty views away from CRYPTO_memcmp.
bool constant_time_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// ---- random ---------------------------------------------------------------------------------

void random_fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count, hence the chunks. Failure throws, so no caller goes on with an
  // unfilled buffer.
  for (std::size_t off = 0; off < out.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, out.size() - off));
    if (RAND_bytes(out.data() + off, n) != 1) throw std::runtime_error(openssl_error("random source failed"));
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_fill(b);
  return b;
}

Key32 random_key() {
  Key32 k;
  random_fill({k.data(), k.size()});
  return k;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random_fill(b);
  // Sets the version and variant bits and leaves the other 122 random. The high nibble of byte 6
  // becomes 4, so 0xAB turns into 0x4B; the top bits of byte 8 become 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = hex_encode(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

// ---- AEAD -----------------------------------------------------------------------------------

std::expected<void, AeadError> aead_seal_into(Aead cipher, const Key32& key, ByteView nonce, ByteView plain,
                                              std::span<std::uint8_t> out, ByteView aad) {
  // The result is the ciphertext followed by the tag, the layout aead_open_into expects. A buffer
  // of another size is refused before anything is written.
  if (out.size() != plain.size() + kAeadTagSize) {
    return std::unexpected(AeadError{AeadError::Kind::Cipher, "output buffer has the wrong size"});
  }
  auto ctx = aead_init(cipher, key, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  int len = 0;
  // The order is fixed: associated data, payload, final call, and then the tag, which is not
  // complete before the final call.
  if (!feed_aad(ctx->get(), aad) || !feed(ctx->get(), plain, out.data()) ||
      EVP_CipherFinal_ex(ctx->get(), out.data() + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plain.size()) != 1) {
    return std::unexpected(AeadError{AeadError::Kind::Cipher, openssl_error("encryption failed")});
  }
  return {};
}

// Decrypts first and verifies the tag at the end, so out holds unverified plaintext until this
// returns success. An Auth error means input shorter than a tag, or a tag that does not fit the
// key, nonce, associated data and ciphertext.
std::expected<void, AeadError> aead_open_into(Aead cipher, const Key32& key, ByteView nonce, ByteView sealed,
                                              std::span<std::uint8_t> out, ByteView aad) {
  // Tested before the subtraction, which would wrap to a huge size. Input of exactly one tag is
  // allowed and yields empty plaintext.
  if (sealed.size() < kAeadTagSize) return std::unexpected(AeadError{AeadError::Kind::Auth, "input shorter than the tag"});
  std::size_t n = sealed.size() - kAeadTagSize;
  if (out.size() != n) return std::unexpected(AeadError{AeadError::Kind::Cipher, "output buffer has the wrong size"});
  auto ctx = aead_init(cipher, key, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  // The tag is set before the data so the final call can verify it.
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + n, kAeadTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag.data()) != 1 ||
      !feed_aad(ctx->get(), aad) || !feed(ctx->get(), sealed.first(n), out.data())) {
    return std::unexpected(AeadError{AeadError::Kind::Cipher, openssl_error("decryption failed")});
  }
  int len = 0;
  if (EVP_CipherFinal_ex(ctx->get(), out.data() + n, &len) != 1) {
    // The message below is fixed, so the queue is emptied to keep this failure out of later error
    // texts. The plaintext already written is wiped so that nobody uses it unverified.
    ERR_clear_error();
    wipe(out.data(), out.size());
    return std::unexpected(AeadError{AeadError::Kind::Auth, "tag mismatch"});
  }
  return {};
}

std::expected<Bytes, AeadError> aead_seal(Aead cipher, const Key32& key, ByteView nonce, ByteView plain,
                                          ByteView aad) {
  Bytes out(plain.size() + kAeadTagSize);
  if (auto r = aead_seal_into(cipher, key, nonce, plain, out, aad); !r) return std::unexpected(r.error());
  return out;
}

std::expected<Bytes, AeadError> aead_open(Aead cipher, const Key32& key, ByteView nonce, ByteView sealed,
                                          ByteView aad) {
  // Repeated from aead_open_into because the allocation size is computed here, before that
  // function runs.
  if (sealed.size() < kAeadTagSize) return std::unexpected(AeadError{AeadError::Kind::Auth, "input shorter than the tag"});
  Bytes out(sealed.size() - kAeadTagSize);
  if (auto r = aead_open_into(cipher, key, nonce, sealed, out, aad); !r) return std::unexpected(r.error());
  return out;
}

// Starts a piecewise decryption without associated data. It reads what aead_seal made with an
// empty aad, once the caller has split off the trailing tag. release() hands the context to the
// stream, whose destructor frees it.
std::expected<AeadOpenStream, AeadError> AeadOpenStream::begin(Aead cipher, const Key32& key, ByteView nonce) {
  auto ctx = aead_init(cipher, key, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  return AeadOpenStream(ctx->release());
}

// ctx_ owns a context or is null. Moving leaves null behind, so one object frees it, and a
// moved-from stream answers update and finish with an error.
AeadOpenStream::AeadOpenStream(AeadOpenStream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AeadOpenStream& AeadOpenStream::operator=(AeadOpenStream&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

AeadOpenStream::~AeadOpenStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Pieces may be cut anywhere but must arrive in order and without the tag. The output is
// unverified until finish succeeds, so the caller has to hold it back or be able to discard it.
std::expected<void, AeadError> AeadOpenStream::update(ByteView sealed, std::span<std::uint8_t> out) {
  if (!ctx_ || out.size() != sealed.size())
    return std::unexpected(AeadError{AeadError::Kind::Cipher, "output buffer has the wrong size"});
  if (!feed(static_cast<EVP_CIPHER_CTX*>(ctx_), sealed, out.data()))
    return std::unexpected(AeadError{AeadError::Kind::Cipher, openssl_error("decryption failed")});
  return {};
}

// Compares the given tag with the one computed over all the pieces. On failure the plaintext
// already handed out is not touched; the caller has to throw it away.
std::expected<void, AeadError> AeadOpenStream::finish(ByteView tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!ctx || tag.size() != kAeadTagSize) return std::unexpected(AeadError{AeadError::Kind::Auth, "no whole tag"});
  std::array<std::uint8_t, kAeadTagSize> copy{};
  std::memcpy(copy.data(), tag.data(), kAeadTagSize);
  // GCM and Poly1305 write nothing in the final call; it only compares the tag.
  std::array<std::uint8_t, 16> rest{};
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), copy.data()) != 1 ||
      EVP_CipherFinal_ex(ctx, rest.data(), &len) != 1) {
    ERR_clear_error();
    return std::unexpected(AeadError{AeadError::Kind::Auth, "tag mismatch"});
  }
  return {};
}

// Counterpart of AeadOpenStream::begin. The sealed pieces followed by the tag equal the output of
// aead_seal for the same key, nonce and whole plaintext with an empty aad.
std::expected<AeadSealStream, AeadError> AeadSealStream::begin(Aead cipher, const Key32& key, ByteView nonce) {
  auto ctx = aead_init(cipher, key, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  return AeadSealStream(ctx->release());
}

AeadSealStream::AeadSealStream(AeadSealStream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AeadSealStream& AeadSealStream::operator=(AeadSealStream&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

AeadSealStream::~AeadSealStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

std::expected<void, AeadError> AeadSealStream::update(ByteView plain, std::span<std::uint8_t> out) {
  if (!ctx_ || out.size() != plain.size())
    return std::unexpected(AeadError{AeadError::Kind::Cipher, "output buffer has the wrong size"});
  if (!feed(static_cast<EVP_CIPHER_CTX*>(ctx_), plain, out.data()))
    return std::unexpected(AeadError{AeadError::Kind::Cipher, openssl_error("encryption failed")});
  return {};
}

// Called once after the last update. An empty message has a tag too, so finish is needed even
// without any update.
std::expected<void, AeadError> AeadSealStream::finish(std::span<std::uint8_t> tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!ctx || tag.size() != kAeadTagSize) return std::unexpected(AeadError{AeadError::Kind::Cipher, "no room for the tag"});
  // GCM and Poly1305 write nothing in the final call; it only computes the tag.
  std::array<std::uint8_t, 16> rest{};
  int len = 0;
  if (EVP_CipherFinal_ex(ctx, rest.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), tag.data()) != 1) {
    return std::unexpected(AeadError{AeadError::Kind::Cipher, openssl_error("encryption failed")});
  }
  return {};
}

// ---- hashes, MAC, KDF -------------------------------------------------------------------------

namespace {
// The fetched algorithm is a static of the template instance, so it keeps the name given by the
// first call with that N. Each N must therefore stay with one algorithm: 32 is SHA-256, 48 is
// SHA-384, 64 is BLAKE2b-512. Another 64-byte hash needs an instance of its own.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const char* name, ByteView data) {
  static const std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>> md(EVP_MD_fetch(nullptr, name, nullptr));
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || !md || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 ||
      len != N) {
    throw std::runtime_error(openssl_error("digest failed"));
  }
  return out;
}

// Derives exactly length bytes. params must finish with the end marker, and the buffers it points
// to must stay alive until the derive call returns.
std::expected<Bytes, std::string> run_kdf(const char* name, OSSL_PARAM* params, std::size_t length) {
  Kdf kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) return std::unexpected(openssl_error("KDF unavailable"));
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  Bytes out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return std::unexpected(openssl_error("derivation failed"));
  }
  return out;
}

// Copies the derived bytes into a Key32 and wipes the vector, which would otherwise go back to the
// heap with the key in it. Both callers ask for Key32::kSize bytes, as the constructor throws on
// another length.
std::expected<Key32, std::string> to_key(std::expected<Bytes, std::string> r) {
  if (!r) return std::unexpected(r.error());
  Key32 k(*r);
  wipe(*r);
  return k;
}

// OSSL_PARAM wants non-const buffers for octet strings it only reads.
void* mut(ByteView b) { return const_cast<std::uint8_t*>(b.data()); }
}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) { return digest<32>("SHA256", data); }
std::array<std::uint8_t, 48> sha384(ByteView data) { return digest<48>("SHA384", data); }
std::array<std::uint8_t, 64> blake2b512(ByteView data) { return digest<64>("BLAKE2B-512", data); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // A throwing constructor runs no destructor, so the context is freed by hand; freeing null
    // does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error(openssl_error("digest failed"));
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(ByteView data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    throw std::runtime_error(openssl_error("digest failed"));
}

// Ends the digest, so it is called once, after the last update. However the data was split, the
// result equals sha256 over the whole.
std::array<std::uint8_t, 32> Sha256Stream::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != 32)
    throw std::runtime_error(openssl_error("digest failed"));
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  static const Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  // An empty HMAC key is valid; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
  if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw std::runtime_error(openssl_error("HMAC failed"));
  }
  return out;
}

// SipHash with one compression round, three finalisation rounds and an 8-byte result. OpenSSL's
// defaults differ in all three, so each is set. A key that is not 16 bytes long throws.
std::uint64_t siphash13(ByteView key16, ByteView data) {
  static const Mac mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  std::size_t size = 8;
  unsigned int c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 8> out{};
  std::size_t len = 0;
  static const std::uint8_t kEmpty = 0;
  if (key16.size() != 16 || !ctx || EVP_MAC_init(ctx.get(), key16.data(), 16, params) != 1 ||
      EVP_MAC_update(ctx.get(), data.empty() ? &kEmpty : data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw std::runtime_error(openssl_error("SipHash failed"));
  }
  std::uint64_t v = 0;
  // Reads the bytes as little-endian on any machine: 01 followed by seven zero bytes gives 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[static_cast<std::size_t>(i)];
  return v;
}

// Runs extract and expand in one go. SHA-256 limits the output to 255 * 32 = 8160 bytes, and a
// longer request gives an error. Different info values draw independent keys from the same ikm and
// salt.
std::expected<Bytes, std::string> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  char digest_name[] = "SHA256";
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(ikm), ikm.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info), info.size());
  params[i] = OSSL_PARAM_construct_end();
  return run_kdf("HKDF", params, length);
}

std::expected<Key32, std::string> hkdf_sha256_key(ByteView ikm, ByteView salt, ByteView info) {
  return to_key(hkdf_sha256(ikm, salt, info, Key32::kSize));
}

std::expected<Bytes, std::string> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                                     std::size_t length) {
  char digest_name[] = "SHA256";
  // The parameters store addresses, not values, so iter, no_checks and digest_name must stay alive
  // until run_kdf returns. iter is widened to match the 64-bit parameter.
  std::uint64_t iter = iterations;
  // The default provider refuses salts under 128 bits and small iteration counts unless the
  // SP 800-132 lower-bound checks are switched off; the formats here fix their own parameters.
  int no_checks = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mut(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &no_checks),
      OSSL_PARAM_construct_end()};
  return run_kdf("PBKDF2", params, length);
}

std::expected<Key32, std::string> pbkdf2_hmac_sha256_key(ByteView password, ByteView salt,
                                                         std::uint32_t iterations) {
  return to_key(pbkdf2_hmac_sha256(password, salt, iterations, Key32::kSize));
}

// ---- X25519, Ed25519 --------------------------------------------------------------------------

RawKeyPair x25519_generate() { return generate_raw(EVP_PKEY_X25519); }

std::expected<std::array<std::uint8_t, 32>, std::string> x25519_public_of(const Key32& private_key) {
  return raw_public_of(raw_private(EVP_PKEY_X25519, private_key).get());
}

// Returns the bare X25519 output, with no hash or KDF applied. Each side gets the same bytes from
// its own private and the other's public key. A peer key of the wrong length leaves peer null and
// gives an error.
std::expected<Key32, std::string> x25519_shared(const Key32& private_key, ByteView peer_public) {
  Pkey self = raw_private(EVP_PKEY_X25519, private_key);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!self || !peer) return std::unexpected(openssl_error("invalid X25519 key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, self.get(), nullptr));
  Key32 out;
  std::size_t len = out.size();
  // derive fails on an all-zero shared secret (a low-order peer key).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(openssl_error("X25519 derivation failed"));
  }
  return out;
}

RawKeyPair ed25519_generate() { return generate_raw(EVP_PKEY_ED25519); }

std::expected<std::array<std::uint8_t, 32>, std::string> ed25519_public_of(const Key32& private_key) {
  return raw_public_of(raw_private(EVP_PKEY_ED25519, private_key).get());
}

// No digest is named because Ed25519 hashes the message itself, and it needs the whole message in
// one call. The same key and message give the same signature.
std::expected<std::array<std::uint8_t, 64>, std::string> ed25519_sign(const Key32& private_key, ByteView message) {
  Pkey key = raw_private(EVP_PKEY_ED25519, private_key);
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return std::unexpected(openssl_error("Ed25519 signing failed"));
  }
  return sig;
}

// A malformed key or signature gives plain false, like one that does not match. The queue is
// cleared at the end so a failed check cannot turn up in a later error text.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx &&
            EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

// ---- RSA ----------------------------------------------------------------------------------------

std::expected<RsaPemKeyPair, std::string> rsa_generate(unsigned bits) {
  Pkey pkey(EVP_RSA_gen(bits));
  if (!pkey) return std::unexpected(openssl_error("RSA key generation failed"));
  Bio priv(BIO_new(BIO_s_mem()));
  Bio pub(BIO_new(BIO_s_mem()));
  // The null cipher and password write the private key unencrypted. The public half gets the
  // SubjectPublicKeyInfo form that read_public_pem accepts.
  if (!priv || !pub || PEM_write_bio_PrivateKey(priv.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), pkey.get()) != 1) {
    return std::unexpected(openssl_error("PEM export failed"));
  }
  return RsaPemKeyPair{bio_to_string(priv.get()), bio_to_string(pub.get())};
}

// Key errors read the same in both directions; the others name theirs, as in "decrypt: OAEP
// parameters rejected".
std::string RsaError::to_string() const {
  if (kind == Kind::Key) return "parse: " + detail;
  return (encrypting ? "encrypt: " : "decrypt: ") + detail;
}

std::expected<Bytes, RsaError> rsa_oaep_sha256_encrypt(std::string_view public_pem, ByteView plain, ByteView label) {
  Pkey pkey = read_public_pem(public_pem);
  // The PEM reader accepts other key types too, so an Ed25519 key parses and is turned away here.
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
    return std::unexpected(RsaError{RsaError::Kind::Key, openssl_error("not an RSA SubjectPublicKeyInfo PEM key")});
  }
  auto r = rsa_oaep(pkey.get(), true, plain, label);
  if (!r) return std::unexpected(RsaError{RsaError::Kind::Operation, r.error()});
  return std::move(*r);
}

std::expected<Bytes, RsaError> rsa_oaep_sha256_decrypt(std::string_view private_pem, ByteView cipher, ByteView label) {
  Bio bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
  Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!pkey) return std::unexpected(RsaError{RsaError::Kind::Key, openssl_error("not a PEM private key"), false});
  auto r = rsa_oaep(pkey.get(), false, cipher, label);
  if (!r) return std::unexpected(RsaError{RsaError::Kind::Operation, r.error(), false});
  return std::move(*r);
}

// Hashes the re-encoded DER form, not the text, so line breaks in the PEM do not change the result
// of 64 lowercase hex digits.
std::expected<std::string, std::string> public_key_fingerprint(std::string_view public_pem) {
  Pkey pkey = read_public_pem(public_pem);
  if (!pkey) return std::unexpected(openssl_error("not a SubjectPublicKeyInfo PEM key"));
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, and it has to be released with
  // OPENSSL_free.
  int len = i2d_PUBKEY(pkey.get(), &der);
  if (len <= 0) return std::unexpected(openssl_error("DER export failed"));
  auto h = sha256({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  return hex_encode(h);
}

// ---- text forms ---------------------------------------------------------------------------------

std::string base64_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5 and 46, so "TWFu".
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left, and missing bits count as zero. A lone "M" gives indexes 19 and 16,
  // so "TQ==".
  if (std::size_t rest = data.size() - i; rest) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  // Symbols first, so the error names the first offending offset like the decoder the formats
  // were written with.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++pad;
      continue;
    }
    // The pad test refuses a symbol after '=', so padding can stand only at the end: "TQ=A" fails
    // at offset 3.
    if (b64_value(c) < 0 || pad) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int(c), i));
  }
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
  if (pad > 2) return std::unexpected(std::string("Invalid padding"));
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    // Padding counts as zero here, so each group yields three bytes; the surplus is cut off below.
    for (int k = 0; k < 4; ++k) v[k] = text[i + k] == '=' ? 0 : b64_value(static_cast<unsigned char>(text[i + k]));
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  if (pad) {
    // The bits under the padding must be zero: one text for one byte string.
    std::size_t last = text.size() - pad - 1;
    int lv = b64_value(static_cast<unsigned char>(text[last]));
    // One '=' leaves 18 bits for 16, two leave 12 for 8, so the last symbol has 2 or 4 unused
    // bits. "Zg==" ends in 32, and 32 & 15 is 0, so it decodes to "f"; "Zh==" ends in 33, leaves
    // 1, and is refused.
    if ((pad == 1 && (lv & 0x03)) || (pad == 2 && (lv & 0x0f))) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", int(text[last]), last));
    }
    out.resize(out.size() - pad);
  }
  return out;
}

std::string base64url_encode(ByteView data) {
  std::string out = base64_encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The byte 0xFF is "/w==" in the standard form and becomes "_w" here.
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  // Mapped onto the standard alphabet and padded, so that the standard decoder's strict checks of
  // the leftover bits apply unchanged.
  std::string standard;
  standard.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // '+', '/' and '=' are refused although the standard decoder takes them, so one byte string
    // keeps one text. The offset refers to the caller's text.
    if (c == '+' || c == '/' || c == '=' || (c != '-' && c != '_' && b64_value(c) < 0))
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int(c), i));
    standard += c == '-' ? '+' : c == '_' ? '/' : static_cast<char>(c);
  }
  // A single leftover symbol holds 6 bits, less than a byte. Remainders of 2 and 3 get two and one
  // '=' below.
  if (standard.size() % 4 == 1) return std::unexpected(std::string("Invalid input length"));
  while (standard.size() % 4 != 0) standard += '=';
  return base64_decode(standard);
}

std::string hex_encode(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Characters are checked before the length, so a bad one is reported even in a text of odd
  // length, and the conversion below cannot meet -1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (nibble(text[i]) < 0) return std::unexpected(fmt::format("Invalid character {:?} at position {}", text[i], i));
  }
  if (text.size() % 2) return std::unexpected(std::string("Odd number of digits"));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
  }
  return out;
}

// The lead byte fixes the length, the following bytes add 6 bits each, and the finished code point
// is then checked. error may be null and is written only on failure. Empty text is valid.
bool is_valid_utf8(std::string_view s, std::string* error) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // The mask strips the length marker: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives
      // 0xE9.
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      if (error) *error = fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
      return false;
    }
    std::size_t k = 1;
    // Stops at the end of the text or at a byte that is not a continuation byte. If k is then
    // below len, i + k >= n tells a truncated text from a wrong byte.
    for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    if (k < len) {
      if (error) {
        *error = i + k >= n ? fmt::format("incomplete utf-8 byte sequence from index {}", i)
                            : fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
      }
      return false;
    }
    // A code point must use its shortest form: C0 80 would be 0 in two bytes and is refused.
    // Surrogates and values above 0x10FFFF are well formed bitwise, so they need their own test.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      if (error) *error = fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
      return false;
    }
    i += len;
  }
  return true;
}

// Most significant byte first: 258 gives six zero bytes, then 1 and 2. The unsigned cast keeps the
// two's complement bits, so -1 gives eight 0xFF bytes.
std::array<std::uint8_t, 8> be64(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, u >>= 8) out[i] = static_cast<std::uint8_t>(u);
  return out;
}

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

}  // namespace corvalen::crypto
