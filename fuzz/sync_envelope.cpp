// What the relay hands a device: an envelope read from the relay's JSON and opened with fixed keys
// (hex decoding, signature, decryption, the event parser, the sender check), and the event parser
// on the input itself. A plaintext that parses writes back to a text that parses to the same event.
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "utils/json_text.hpp"
#include "sync/envelope.hpp"
#include "sync/sync_event.hpp"

namespace {

namespace crypto = corvalen::crypto;
namespace sync = corvalen::sync;

struct FixedKeys {
  std::array<std::uint8_t, 32> identity_public{};
  std::array<std::uint8_t, 32> ephemeral_public{};
};

const FixedKeys& fixed_keys() {
  static const FixedKeys keys = [] {
    FixedKeys k;
    if (auto p = crypto::ed25519_public_of(corvalen::fuzz::fixed_key())) k.identity_public = *p;
    if (auto p = crypto::x25519_public_of(corvalen::fuzz::fixed_key())) k.ephemeral_public = *p;
    return k;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  if (auto event = sync::parse_sync_event(text)) {
    auto written = sync::serialize_sync_event(*event);
    if (written) {
      auto again = sync::parse_sync_event(*written);
      if (!again || !(*again == *event)) std::abort();
    }
  }
  auto value = corvalen::json_text::parse_or_discarded(text);
  if (value.is_discarded()) return 0;
  auto envelope = sync::EncryptedSyncEvent::from_json(value);
  if (!envelope) return 0;
  const auto& keys = fixed_keys();
  crypto::ByteView own[] = {corvalen::fuzz::fixed_key().view()};
  crypto::ByteView sender[] = {crypto::ByteView(keys.ephemeral_public)};
  (void)sync::open_envelope(*envelope, keys.identity_public, own, sender);
  return 0;
}
