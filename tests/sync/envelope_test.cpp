// Sealing and opening envelopes: byte layout, key agreement both ways, the refusals of the opening
// side and the order in which it tries keys.
#include <gtest/gtest.h>

#include "sync/envelope.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

using crypto::ByteView;

struct Account {
  crypto::RawKeyPair identity = crypto::ed25519_generate();
  crypto::RawKeyPair ephemeral = crypto::x25519_generate();
};

std::string plaintext_of(std::int64_t sender, std::string_view type = "member_created") {
  SyncEvent e = new_sync_event(type, {{"name", "王小明"}, {"phone", "13800000000"}}, sender);
  e.lamport_clock = 3;
  return *serialize_sync_event(e);
}

class Envelopes : public ::testing::Test {
 protected:
  Account alice, bob;
  static constexpr std::int64_t kAlice = 11, kBob = 12;

  EncryptedSyncEvent seal_for_bob(const std::string& plaintext) {
    auto sealed = seal_payload(plaintext, alice.ephemeral.private_key.view(), bob.ephemeral.public_key,
                               alice.identity.private_key.view());
    EXPECT_TRUE(sealed) << sealed.error();
    return make_envelope("ev-1", kAlice, kBob, *sealed);
  }
  std::expected<SyncEvent, OpenError> bob_opens(const EncryptedSyncEvent& env, ByteView sender_identity,
                                                std::vector<ByteView> own, std::vector<ByteView> sender_keys) {
    return open_envelope(env, sender_identity, own, sender_keys);
  }
};

TEST_F(Envelopes, BothSidesDeriveTheSameKeyAndTheBlobIsNonceCiphertextTag) {
  auto a = compute_shared_secret(alice.ephemeral.private_key.view(), bob.ephemeral.public_key);
  auto b = compute_shared_secret(bob.ephemeral.private_key.view(), alice.ephemeral.public_key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(derive_envelope_key(a->view())->view()[0], derive_envelope_key(b->view())->view()[0]);
  EXPECT_TRUE(*derive_envelope_key(a->view()) == *derive_envelope_key(b->view()));
  // The key is HKDF-SHA256 with the salt "q7rr_mesh_k4" and empty info.
  EXPECT_TRUE(*derive_envelope_key(a->view()) ==
              *crypto::hkdf_sha256_key(a->view(), crypto::as_bytes("q7rr_mesh_k4"), {}));

  std::string text = plaintext_of(kAlice);
  auto key = derive_envelope_key(a->view());
  auto one = encrypt_payload(crypto::as_bytes(text), key->view());
  auto two = encrypt_payload(crypto::as_bytes(text), key->view());
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->size(), text.size() + 28);
  EXPECT_NE(*one, *two);  // fresh nonce per seal
  // The blob is the RFC 8439 construction with the first 12 bytes as the nonce.
  auto manual = crypto::aead_open(crypto::Aead::ChaCha20Poly1305, *key, ByteView(*one).first(12),
                                  ByteView(*one).subspan(12));
  ASSERT_TRUE(manual);
  EXPECT_EQ(crypto::as_string(*manual), text);
  EXPECT_EQ(*decrypt_envelope_payload(*two, bob.ephemeral.private_key.view(), alice.ephemeral.public_key), text);
}

TEST_F(Envelopes, SealedEventOpensAndParsesForTheReceiver) {
  std::string text = plaintext_of(kAlice);
  EncryptedSyncEvent env = seal_for_bob(text);
  EXPECT_EQ(env.signature.size(), 128u);
  EXPECT_EQ(env.encrypted_payload.size(), (text.size() + 28) * 2);
  EXPECT_EQ(env.to_upload_json().dump(),
            nlohmann::ordered_json({{"event_id", "ev-1"}, {"sender_id", kAlice}, {"receiver_id", kBob},
                                    {"encrypted_payload", env.encrypted_payload}, {"signature", env.signature}})
                .dump());
  auto event = bob_opens(env, alice.identity.public_key, {bob.ephemeral.private_key.view()},
                         {alice.ephemeral.public_key});
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ(*serialize_sync_event(*event), text);
}

TEST_F(Envelopes, FlippedBitsForeignSignaturesAndWrongSendersAreRefused) {
  std::string text = plaintext_of(kAlice);
  EncryptedSyncEvent env = seal_for_bob(text);
  auto blob = *crypto::hex_decode(env.encrypted_payload);
  auto signature = *crypto::hex_decode(env.signature);

  // Any single flipped bit fails the signature, before any decryption.
  for (std::size_t bit : {std::size_t{0}, std::size_t{12 * 8 + 3}, blob.size() * 8 - 1}) {
    auto bad = blob;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    log::Capture capture;
    EXPECT_EQ(*verify_envelope_signature(bad, signature, alice.identity.public_key), false);
    EXPECT_TRUE(capture.contains("[WARN] [Security] Signature verification FAILED: "));
    // Re-signed by the sender after the change, the tag still catches it.
    auto resigned = *sign_envelope(bad, alice.identity.private_key.view());
    EXPECT_EQ(*verify_envelope_signature(bad, resigned, alice.identity.public_key), true);
    auto opened = decrypt_envelope_payload(bad, bob.ephemeral.private_key.view(), alice.ephemeral.public_key);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Decryption failed: ")) << opened.error();
    EXPECT_TRUE(capture.contains("[Security] Decryption FAILED (possible tampering): "));
  }

  // A signature over the hex text, or by another identity key, does not verify.
  auto over_hex = *sign_envelope(crypto::as_bytes(env.encrypted_payload), alice.identity.private_key.view());
  EXPECT_EQ(*verify_envelope_signature(blob, over_hex, alice.identity.public_key), false);
  Account mallory;
  EncryptedSyncEvent forged = env;
  forged.signature = crypto::hex_encode(*sign_envelope(blob, mallory.identity.private_key.view()));
  auto refused = bob_opens(forged, alice.identity.public_key, {bob.ephemeral.private_key.view()},
                           {alice.ephemeral.public_key});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OpenError::Kind::BadSignature);

  // A plaintext naming another sender than its envelope is dropped.
  EncryptedSyncEvent relabelled = seal_for_bob(plaintext_of(99));
  log::Capture capture;
  auto mismatch = bob_opens(relabelled, alice.identity.public_key, {bob.ephemeral.private_key.view()},
                            {alice.ephemeral.public_key});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, OpenError::Kind::SenderMismatch);
  EXPECT_TRUE(capture.contains("[Security] Sender mismatch for event ev-1: envelope_sender=11 plaintext_sender=99. Dropping."));
}

TEST_F(Envelopes, LengthAndFormatRefusals) {
  const crypto::Bytes k31(31, 1), k32(32, 1), sig64(64, 0), sig63(63, 0);
  EXPECT_EQ(compute_shared_secret(k31, k32).error(), "Invalid sender private key length");
  EXPECT_EQ(compute_shared_secret(k32, k31).error(), "Invalid receiver public key length");
  EXPECT_EQ(encrypt_payload({}, k31).error(), "Invalid encryption key length");
  EXPECT_EQ(sign_envelope({}, k31).error(), "Invalid identity private key length");
  // the key length is reported before the signature length
  EXPECT_EQ(verify_envelope_signature({}, sig63, k31).error(), "Invalid public key length");
  EXPECT_EQ(verify_envelope_signature({}, sig63, k32).error(), "Invalid signature length");

  // 32 bytes that are no point of the curve are a format refusal, not a failed verification: a y
  // with no x (2), a y at or above the field prime, and x = 0 with its sign bit set (y = 1).
  crypto::Bytes no_x(32, 0), too_big(32, 0xff), signed_zero(32, 0);
  no_x[0] = 2;
  too_big[31] = 0x7f;
  signed_zero[0] = 1;
  signed_zero[31] = 0x80;
  for (const auto& key : {no_x, too_big, signed_zero}) {
    log::Capture refused;
    auto r = verify_envelope_signature({}, sig64, key);
    ASSERT_FALSE(r) << crypto::hex_encode(key);
    EXPECT_TRUE(r.error().starts_with("Invalid public key format: ")) << r.error();
    EXPECT_TRUE(refused.contains("[Security] Invalid public key format: ")) << crypto::hex_encode(key);
  }
  // Real keys and the neutral point (y = 1, x = 0) decode; a wrong signature is then plain false.
  crypto::Bytes neutral(32, 0);
  neutral[0] = 1;
  EXPECT_EQ(verify_envelope_signature({}, sig64, neutral), false);
  EXPECT_EQ(verify_envelope_signature({}, sig64, alice.identity.public_key), false);

  log::Capture capture;
  const crypto::Bytes b27(27, 0), b28(28, 0);
  EXPECT_EQ(decrypt_envelope_payload(b28, k31, k32).error(), "Invalid receiver private key length");
  EXPECT_EQ(decrypt_envelope_payload(b28, k32, k31).error(), "Invalid sender public key length");
  EXPECT_EQ(decrypt_envelope_payload(b27, k32, alice.ephemeral.public_key).error(), "Encrypted blob too short");
  EXPECT_TRUE(capture.contains("[Security] Encrypted blob too short: 27 bytes"));

  // An empty plaintext seals to 28 bytes and opens to an empty text, which the parser refuses.
  auto key = derive_envelope_key(compute_shared_secret(alice.ephemeral.private_key.view(), bob.ephemeral.public_key)->view());
  auto empty = encrypt_payload({}, key->view());
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(*decrypt_envelope_payload(*empty, bob.ephemeral.private_key.view(), alice.ephemeral.public_key), "");

  // Invalid UTF-8 inside a well-sealed blob.
  auto latin = encrypt_payload(crypto::as_bytes("caf\xe9"), key->view());
  auto bad_text = decrypt_envelope_payload(*latin, bob.ephemeral.private_key.view(), alice.ephemeral.public_key);
  EXPECT_TRUE(bad_text.error().starts_with("Invalid UTF-8 in decrypted payload: ")) << bad_text.error();
}

TEST_F(Envelopes, AllZeroSharedSecretIsRefusedBothWays) {
  // The identity point and a point of order 8: X25519 with them gives an all-zero secret.
  crypto::Bytes zero(32, 0);
  crypto::Bytes order8 = *crypto::hex_decode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  for (const auto& low : {zero, order8}) {
    auto sealing = compute_shared_secret(alice.ephemeral.private_key.view(), low);
    ASSERT_FALSE(sealing);
    EXPECT_TRUE(sealing.error().starts_with("X25519 key agreement failed: ")) << sealing.error();
    auto opening = decrypt_envelope_payload(crypto::Bytes(40, 0), bob.ephemeral.private_key.view(), low);
    ASSERT_FALSE(opening);
    EXPECT_TRUE(opening.error().starts_with("ECDH key exchange failed: ")) << opening.error();
  }
}

TEST_F(Envelopes, OpeningTriesCurrentThenPreviousOwnKeyAgainstEverySenderKey) {
  std::string text = plaintext_of(kAlice);
  EncryptedSyncEvent to_old = seal_for_bob(text);  // sealed to bob's key before his rotation
  crypto::RawKeyPair bob_old = bob.ephemeral;
  bob.ephemeral = crypto::x25519_generate();
  EncryptedSyncEvent to_new = seal_for_bob(text);

  auto with = [&](std::vector<ByteView> own, std::vector<ByteView> sender_keys, const EncryptedSyncEvent& env) {
    return bob_opens(env, alice.identity.public_key, std::move(own), std::move(sender_keys));
  };
  // The pairs are tried quietly: neither the pair that did not fit nor a closed envelope writes a
  // line here (the receiving round writes one for an envelope it holds).
  log::Capture capture;
  EXPECT_TRUE(with({bob.ephemeral.private_key.view(), bob_old.private_key.view()}, {alice.ephemeral.public_key}, to_old));
  EXPECT_TRUE(with({bob.ephemeral.private_key.view(), bob_old.private_key.view()}, {alice.ephemeral.public_key}, to_new));
  // After a second rotation the oldest key is gone and the envelope stays closed.
  auto gone = with({bob.ephemeral.private_key.view(), crypto::x25519_generate().private_key.view()},
                   {alice.ephemeral.public_key, crypto::x25519_generate().public_key}, to_old);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, OpenError::Kind::Undecryptable);
  EXPECT_TRUE(gone.error().message.starts_with("Decryption failed: ")) << gone.error().message;
  EXPECT_FALSE(capture.contains("[Security] Decryption FAILED")) << ::testing::PrintToString(capture.lines());

  // The sender rotated after sealing: its remembered older key still opens the envelope.
  crypto::RawKeyPair alice_old = alice.ephemeral;
  alice.ephemeral = crypto::x25519_generate();
  EXPECT_FALSE(with({bob.ephemeral.private_key.view()}, {alice.ephemeral.public_key}, to_new));
  EXPECT_TRUE(with({bob.ephemeral.private_key.view()}, {alice.ephemeral.public_key, alice_old.public_key}, to_new));
}

TEST_F(Envelopes, AMemoOfAgreedKeysIsFoundByBothKeysAndHoldsAFewPairs) {
  std::string text = plaintext_of(kAlice);
  EncryptedSyncEvent env = seal_for_bob(text);
  const std::vector<ByteView> own{bob.ephemeral.private_key.view()}, sender{alice.ephemeral.public_key};
  EnvelopeKeyMemo memo;
  for (int i = 0; i < 2; ++i) {
    auto opened = open_envelope(env, alice.identity.public_key, own, sender, nullptr, &memo);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*serialize_sync_event(*opened), text);
    EXPECT_EQ(memo.size(), 1u);  // agreed once, found the second time
  }
  auto held = memo.find(own[0], sender[0]);
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held == *derive_envelope_key(compute_shared_secret(own[0], sender[0])->view()));
  // Another own key (a rotation) or another sender key is another pair.
  const auto rotated = crypto::x25519_generate();
  EXPECT_FALSE(memo.find(rotated.private_key.view(), sender[0]));
  EXPECT_FALSE(memo.find(own[0], rotated.public_key));

  // The memo's key is the one an opening uses: a wrong key held for the pair keeps the envelope shut.
  EnvelopeKeyMemo wrong;
  wrong.keep(own[0], sender[0], crypto::Key32(crypto::Bytes(32, 7)));
  auto shut = open_envelope(env, alice.identity.public_key, own, sender, nullptr, &wrong);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().kind, OpenError::Kind::Undecryptable);

  // An agreement that fails (a low-order key) is not kept; past its capacity the oldest pair goes.
  EXPECT_FALSE(decrypt_envelope_payload(crypto::Bytes(40, 0), own[0], crypto::Bytes(32, 0)));
  EXPECT_FALSE(open_envelope(env, alice.identity.public_key, own, std::vector<ByteView>{crypto::Bytes(32, 0)}, nullptr,
                             &memo));
  EXPECT_EQ(memo.size(), 1u);
  std::vector<crypto::RawKeyPair> others;
  for (std::size_t i = 0; i < EnvelopeKeyMemo::kCapacity; ++i) {
    others.push_back(crypto::x25519_generate());
    memo.keep(own[0], others.back().public_key, crypto::Key32(crypto::Bytes(32, 1)));
  }
  EXPECT_EQ(memo.size(), EnvelopeKeyMemo::kCapacity);
  EXPECT_FALSE(memo.find(own[0], sender[0]));
  EXPECT_TRUE(memo.find(own[0], others.back().public_key));
  memo.forget();
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_FALSE(memo.find(own[0], others.back().public_key));
}

TEST_F(Envelopes, EnvelopeFromRelayJson) {
  auto env = EncryptedSyncEvent::from_json(nlohmann::json::parse(
      R"({"event_id":"e","sender_id":1,"receiver_id":2,"encrypted_payload":"00","signature":"11","created_at":"t","x":1})"));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->created_at, "t");
  EXPECT_EQ(env->to_json().dump(),
            R"({"event_id":"e","sender_id":1,"receiver_id":2,"encrypted_payload":"00","signature":"11","created_at":"t"})");
  EXPECT_FALSE(EncryptedSyncEvent::from_json(nlohmann::json::parse(R"({"event_id":"e","sender_id":"1"})")));
}

}  // namespace
}  // namespace corvalen::sync
