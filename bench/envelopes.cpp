// Sealing and signing a 2 KB sync event for one receiver, and verifying and opening it, next to
// the bare primitive calls they are made of (X25519, HKDF-SHA256, ChaCha20-Poly1305, Ed25519) on
// the same bytes in the same run. The limit: each envelope path within 1.5 times its primitives.
// Run: bench_envelopes [rounds].
#include <cstdlib>

#include <fmt/format.h>

#include "paired_timing.hpp"
#include "sync/envelope.hpp"
#include "sync/sync_event.hpp"

namespace {

using namespace corvalen;
// Each timed call of a path handles this many envelopes, so one sample is long enough to read off
// a clock; per() divides it out again before printing.
constexpr int kBatch = 200;

// Builds an event whose serialised form is exactly 2048 bytes. It measures the JSON without notes,
// adds the 11 characters of the empty notes member, and fills the rest with 'n', which JSON does
// not escape. An event of 300 bytes gives a base of 311 and 1,737 letters. The clock is set before
// measuring because its digits count too, and the base must stay below 2048, as the subtraction is
// unsigned.
sync::SyncEvent two_kb_event() {
  nlohmann::json data{{"client_uid", crypto::uuid_v4()}, {"name", "王小明"}, {"phone", "13800000000"}};
  sync::SyncEvent event = sync::new_sync_event("member_updated", std::move(data), 11);
  event.lamport_clock = 42;
  std::size_t base = sync::serialize_sync_event(event)->size() + std::string_view(R"(,"notes":"")").size();
  event.data["notes"] = std::string(2048 - base, 'n');
  return event;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  crypto::RawKeyPair sender_identity = crypto::ed25519_generate();
  crypto::RawKeyPair sender_ephemeral = crypto::x25519_generate();
  crypto::RawKeyPair receiver_ephemeral = crypto::x25519_generate();
  sync::SyncEvent event = two_kb_event();
  std::string plaintext = *sync::serialize_sync_event(event);
  if (plaintext.size() != 2048) bench_timing::die(fmt::format("event is {} bytes, not 2048", plaintext.size()));

  sync::EncryptedSyncEvent sealed_envelope;
  // Serialises inside the loop so that this cost counts on the envelope side; bare_seal reuses the
  // text made once above.
  auto seal = [&] {
    for (int i = 0; i < kBatch; ++i) {
      auto text = sync::serialize_sync_event(event);
      auto sealed = sync::seal_payload(*text, sender_ephemeral.private_key.view(), receiver_ephemeral.public_key,
                                       sender_identity.private_key.view());
      if (!sealed) bench_timing::die(sealed.error());
      sealed_envelope = sync::make_envelope(event.event_id, 11, 12, *sealed);
    }
  };
  // 12 bytes of nonce and 16 of Poly1305 tag on top of the text: 2048 + 28 = 2076.
  crypto::Bytes raw_blob(plaintext.size() + 28);
  std::array<std::uint8_t, 64> raw_signature{};
  auto bare_seal = [&] {
    for (int i = 0; i < kBatch; ++i) {
      auto shared = crypto::x25519_shared(sender_ephemeral.private_key, receiver_ephemeral.public_key);
      auto key = crypto::hkdf_sha256_key(shared->view(), crypto::as_bytes(sync::kEnvelopeKeySalt), {});
      // The key pairs are fixed, so every iteration derives the same key, and ChaCha20-Poly1305
      // must not see a nonce twice under one key.
      crypto::random_fill(std::span<std::uint8_t>(raw_blob.data(), 12));
      (void)crypto::aead_seal_into(crypto::Aead::ChaCha20Poly1305, *key, crypto::ByteView(raw_blob).first(12),
                                   crypto::as_bytes(plaintext), std::span<std::uint8_t>(raw_blob).subspan(12));
      // The signature covers nonce and ciphertext together, so it has to follow the encryption.
      raw_signature = *crypto::ed25519_sign(sender_identity.private_key, raw_blob);
    }
  };
  // These untimed runs also produce the input of the opening half: sealed_envelope for open,
  // raw_blob and raw_signature for bare_open.
  seal();
  bare_seal();

  std::vector<crypto::ByteView> own{receiver_ephemeral.private_key.view()};
  std::vector<crypto::ByteView> senders{sender_ephemeral.public_key};
  auto open = [&] {
    for (int i = 0; i < kBatch; ++i) {
      auto opened = sync::open_envelope(sealed_envelope, sender_identity.public_key, own, senders);
      if (!opened) bench_timing::die(opened.error().message);
    }
  };
  std::string raw_plain(plaintext.size(), '\0');
  // Agreement from the receiver's private and the sender's public key yields the same secret as in
  // bare_seal, hence the same key.
  auto bare_open = [&] {
    for (int i = 0; i < kBatch; ++i) {
      if (!crypto::ed25519_verify(sender_identity.public_key, raw_blob, raw_signature)) bench_timing::die("verify");
      auto shared = crypto::x25519_shared(receiver_ephemeral.private_key, sender_ephemeral.public_key);
      auto key = crypto::hkdf_sha256_key(shared->view(), crypto::as_bytes(sync::kEnvelopeKeySalt), {});
      auto ok = crypto::aead_open_into(crypto::Aead::ChaCha20Poly1305, *key, crypto::ByteView(raw_blob).first(12),
                                       crypto::ByteView(raw_blob).subspan(12),
                                       std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(raw_plain.data()),
                                                               raw_plain.size()));
      if (!ok) bench_timing::die("open");
    }
  };
  open();
  bare_open();

  auto [seal_ms, bare_seal_ms] = bench_timing::paired_medians(rounds, seal, bare_seal);
  auto [open_ms, bare_open_ms] = bench_timing::paired_medians(rounds, open, bare_open);
  // Batch milliseconds to microseconds per envelope: 30 ms is 30 * 1000 / 200 = 150. The ratios
  // below use batch times directly, since the batch size cancels.
  auto per = [](double batch_ms) { return batch_ms * 1000.0 / kBatch; };
  fmt::print("2 KB event, one receiver, median of {} rounds of {} envelopes (microseconds per envelope)\n", rounds,
             kBatch);
  fmt::print("  serialize + seal + sign + hex   {:8.1f}   bare X25519+HKDF+ChaCha20-Poly1305+Ed25519 sign  {:8.1f}   "
             "ratio {:.2f} (limit 1.50)\n",
             per(seal_ms), per(bare_seal_ms), seal_ms / bare_seal_ms);
  fmt::print("  hex + verify + open + parse     {:8.1f}   bare Ed25519 verify+X25519+HKDF+ChaCha20-Poly1305 {:8.1f}   "
             "ratio {:.2f} (limit 1.50)\n",
             per(open_ms), per(bare_open_ms), open_ms / bare_open_ms);
  return 0;
}
