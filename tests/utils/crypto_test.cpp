/*
 * Checks the crypto helpers in three ways: fixed inputs against known answers, round trips with
 * freshly generated keys, and inputs that must be refused. The known answers pin the exact bytes,
 * which a round trip alone could not do, since a wrong but symmetric algorithm would still undo
 * itself. The refusal checks also pin the error kind, so that a failed authentication, an unusable
 * key and a failed operation stay distinguishable to callers. Hex encoding and decoding carry most
 * of the expected values, so a fault there shows up in many tests at once.
 */
#include "utils/crypto.hpp"

#include <array>

#include <gtest/gtest.h>

namespace corvalen::crypto {
namespace {

// Dereferences the decoded result without a check, so it is only for literals known to be valid
// hex of even length.
Bytes unhex(std::string_view h) { return *hex_decode(h); }
Key32 key_of(std::string_view h) { return Key32(unhex(h)); }

TEST(CryptoKnownAnswers, DigestsMacAndKdfsMatchTheirRfcVectors) {
  EXPECT_EQ(hex_encode(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha384(as_bytes("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869 test case 1.
  auto okm = hkdf_sha256(Bytes(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  // 42 bytes are more than one 32-byte SHA-256 block, so the expansion has to chain into a second
  // block and cut it short.
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_encode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // RFC 7914 section 11, with a short salt and one iteration (the lower-bound checks are off).
  auto dk = pbkdf2_hmac_sha256(as_bytes("passwd"), as_bytes("salt"), 1, 64);
  // 64 bytes take two SHA-256 blocks, so the block counter is covered as well as the first block.
  ASSERT_TRUE(dk);
  EXPECT_EQ(hex_encode(*dk),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(CryptoKnownAnswers, SipHash13UnderTheZeroKeyMatchesAnIndependentImplementation) {
  // Reference values from CPython's siphash13 (its bytes hash with PYTHONHASHSEED=0, which uses
  // the key (0, 0)) over a device id's bytes and the terminator 0xFF, as the device fingerprint hashes.
  const std::array<std::uint8_t, 16> zero{};
  struct Case {
    std::string input;
    std::int64_t expected;
  } cases[] = {{"device-x\xff", -3113053751058426360}, {"3f2b8c1e-0000-4000-8000-000000000001\xff", 5095620282616296291}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The cast keeps the bits and reads them as signed, to match the table: a hash with its top
    // bit set comes out negative, as in the first case.
    EXPECT_EQ(static_cast<std::int64_t>(siphash13(zero, as_bytes(c.input))), c.expected);
  }
}

TEST(CryptoKnownAnswers, AesGcmMatchesThePublishedGcmVector) {
  // Test case 14 of the original GCM test vectors (McGrew and Viega): zero key, zero nonce, one zero block.
  Key32 key;
  Bytes nonce(12, 0), plain(16, 0);
  auto sealed = aead_seal(Aead::Aes256Gcm, key, nonce, plain);
  ASSERT_TRUE(sealed);
  // The 16-byte tag follows the ciphertext, so 16 bytes of plaintext seal to 32 bytes, or 64 hex
  // digits.
  EXPECT_EQ(hex_encode(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(CryptoAead, BothCiphersRoundTripAndRejectTamperingAsAuth) {
  for (Aead cipher : {Aead::Aes256Gcm, Aead::ChaCha20Poly1305}) {
    Key32 key = random_key();
    Bytes nonce = random_bytes(12);
    Bytes aad = {1, 2, 3};
    auto sealed = aead_seal(cipher, key, nonce, as_bytes("secret payload"), aad);
    ASSERT_TRUE(sealed);
    auto opened = aead_open(cipher, key, nonce, *sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_string(*opened), "secret payload");

    // Byte 0 belongs to the ciphertext, as the tag sits at the end; one changed bit must be enough
    // to fail the tag.
    Bytes flipped = *sealed;
    flipped[0] ^= 1;
    auto bad = aead_open(cipher, key, nonce, flipped, aad);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, AeadError::Kind::Auth);
    EXPECT_EQ(aead_open(cipher, random_key(), nonce, *sealed, aad).error().kind, AeadError::Kind::Auth);
    // Leaves out the additional data that was sealed in, which must fail just like a wrong key.
    EXPECT_EQ(aead_open(cipher, key, nonce, *sealed).error().kind, AeadError::Kind::Auth);
    // 15 bytes cannot even hold the 16-byte tag. Such input is reported as Auth too, not as a
    // separate kind.
    EXPECT_EQ(aead_open(cipher, key, nonce, Bytes(15, 0)).error().kind, AeadError::Kind::Auth);
    // A nonce of 11 bytes instead of 12 is refused as Init, which keeps a caller's misuse apart
    // from a failed authentication.
    EXPECT_EQ(aead_seal(cipher, key, Bytes(11, 0), as_bytes("x")).error().kind, AeadError::Kind::Init);
  }
}

TEST(CryptoKnownAnswers, X25519AndEd25519MatchTheirRfcVectors) {
  // RFC 7748 section 6.1.
  Key32 alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_of(alice);
  ASSERT_TRUE(alice_pub);
  EXPECT_EQ(hex_encode(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // One side's private key with the other side's public key; the reverse pairing would give the
  // same secret.
  auto shared = x25519_shared(bob, *alice_pub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex_encode(shared->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(x25519_shared(bob, Bytes(32, 0)));  // low-order point gives the zero secret

  // RFC 8032 section 7.1, test 1 (empty message).
  Key32 sk = key_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pk = ed25519_public_of(sk);
  ASSERT_TRUE(pk);
  EXPECT_EQ(hex_encode(*pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, so the result can be compared with a fixed value.
  auto sig = ed25519_sign(sk, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(hex_encode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(*pk, {}, *sig));
  EXPECT_FALSE(ed25519_verify(*pk, as_bytes("x"), *sig));

  // Generated keys differ on each run, so what is checked is that the two halves of a pair belong
  // together.
  auto kp = x25519_generate();
  EXPECT_EQ(*x25519_public_of(kp.private_key), kp.public_key);
  auto ed = ed25519_generate();
  EXPECT_TRUE(ed25519_verify(ed.public_key, as_bytes("m"), *ed25519_sign(ed.private_key, as_bytes("m"))));
}

TEST(CryptoRsa, OaepRoundTripsWithItsLabelAndRefusesOtherPems) {
  auto kp = rsa_generate(2048);
  ASSERT_TRUE(kp);
  EXPECT_NE(kp->public_pem.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
  auto label = as_bytes("master-key-escrow");
  auto c = rsa_oaep_sha256_encrypt(kp->public_pem, as_bytes("hello"), label);
  ASSERT_TRUE(c);
  // An RSA ciphertext is as long as the modulus: 2048 bits are 256 bytes, however short the
  // message.
  EXPECT_EQ(c->size(), 256u);
  auto p = rsa_oaep_sha256_decrypt(kp->private_pem, *c, label);
  ASSERT_TRUE(p);
  EXPECT_EQ(as_string(*p), "hello");
  // OAEP works a hash of the label into the padding, so the right key with another label fails in
  // the operation itself, not in reading the key.
  auto other_label = rsa_oaep_sha256_decrypt(kp->private_pem, *c, as_bytes("other"));
  ASSERT_FALSE(other_label);
  EXPECT_EQ(other_label.error().kind, RsaError::Kind::Operation);
  EXPECT_TRUE(other_label.error().to_string().starts_with("decrypt: "));
  auto bad = rsa_oaep_sha256_encrypt("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n",
                                     as_bytes("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RsaError::Kind::Key);
  EXPECT_TRUE(bad.error().to_string().starts_with("parse: "));
  // A plaintext longer than the modulus allows: the key was read, the encryption failed.
  auto too_long = rsa_oaep_sha256_encrypt(kp->public_pem, as_bytes(std::string(300, 'x')));
  // OAEP with SHA-256 leaves 256 - 2 * 32 - 2 = 190 bytes for the message under a 2048-bit key, so
  // 300 cannot fit.
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, RsaError::Kind::Operation);
  EXPECT_TRUE(too_long.error().to_string().starts_with("encrypt: "));
  EXPECT_FALSE(rsa_oaep_sha256_decrypt("no key", *c));
  auto fp = public_key_fingerprint(kp->public_pem);
  ASSERT_TRUE(fp);
  // The key is new on each run, so only the length can be fixed.
  EXPECT_EQ(fp->size(), 64u);
}

TEST(CryptoText, Base64IsStrictAboutPaddingAndSymbols) {
  // The decoded text is compared only where ok is true. Among the refused, "Zh==" would give the
  // same "f" as "Zg==" but has non-zero bits left over, so accepting it would give one value two
  // spellings; "Zm9-" uses a symbol of the URL-safe alphabet.
  struct Case {
    std::string text;
    bool ok;
    std::string decoded;
  } cases[] = {
      {"", true, ""},       {"Zg==", true, "f"},  {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
      {"Zg", false, ""},    {"Zm9v\n", false, ""}, {"Zh==", false, ""}, {"Z===", false, ""},
      {"Zm=v", false, ""},  {"Zm9-", false, ""},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(as_string(*r), c.decoded);
    }
  }
  // Lengths 0 to 39 cover each remainder modulo 3, and so each amount of padding, including the
  // empty input.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes b = random_bytes(n);
    EXPECT_EQ(*base64_decode(base64_encode(b)), b);
  }
  EXPECT_EQ(base64_encode(as_bytes("foob")), "Zm9vYg==");
}

TEST(CryptoText, HexUuidAndUtf8) {
  // Both letter cases are read, but only lower case is written.
  EXPECT_EQ(hex_encode(*hex_decode("00FFa1")), "00ffa1");
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  std::string id = uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
  // variant bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(uuid_v4(), id);
  EXPECT_TRUE(is_valid_utf8("手机 phone"));
  std::string err;
  EXPECT_FALSE(is_valid_utf8("ab\xff", &err));
  EXPECT_EQ(err, "invalid utf-8 sequence of 1 bytes from index 2");
  // The first two bytes of a three-byte character, cut off by the end of the text.
  EXPECT_FALSE(is_valid_utf8("\xe6\x89", &err));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));  // overlong
  // Most significant byte first, with negative numbers in two's complement; 600000 is 0x927c0,
  // padded to four bytes.
  EXPECT_EQ(hex_encode(be64(-2)), "fffffffffffffffe");
  EXPECT_EQ(hex_encode(be32(600000)), "000927c0");
}

}  // namespace
}  // namespace corvalen::crypto
