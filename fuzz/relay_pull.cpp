// What the relay's pull reply hands the inbound round: each element of "events" read as an envelope
// (the object form with its six members, or the array of six values). A read envelope writes back
// to JSON that reads as the same envelope.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "utils/json_text.hpp"
#include "sync/event_subscriber/relay_client.hpp"

namespace csync = corvalen::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = corvalen::json_text::parse_or_discarded(corvalen::fuzz::as_text(data, size));
  if (value.is_discarded()) return 0;
  const nlohmann::json* events = &value;
  if (value.is_object() && value.contains("events")) events = &value["events"];
  if (!events->is_array()) {
    (void)csync::read_encrypted_sync_event(*events);
    return 0;
  }
  for (const auto& element : *events) {
    auto envelope = csync::read_encrypted_sync_event(element);
    if (!envelope) continue;
    auto again = csync::read_encrypted_sync_event(nlohmann::json::parse(envelope->to_json().dump()));
    if (!again || again->event_id != envelope->event_id || again->encrypted_payload != envelope->encrypted_payload ||
        again->signature != envelope->signature || again->sender_id != envelope->sender_id)
      std::abort();
  }
  return 0;
}
