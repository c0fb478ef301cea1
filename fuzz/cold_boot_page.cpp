// One page of the relay's history reply as the cold-boot pull reads it: the object form
// {"success", "events", "has_more"} or the array of the three. Every envelope read writes back to
// JSON that reads as the same envelope.
#include <cstdlib>

#include "sync/commands/sync_pull.hpp"
#include "sync/event_subscriber/relay_client.hpp"
#include "fuzz_support.hpp"

namespace csync = corvalen::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = corvalen::read_sync_events_response(corvalen::fuzz::as_text(data, size));
  if (!page) return 0;
  for (const auto& envelope : page->events) {
    auto again = csync::read_encrypted_sync_event(nlohmann::json::parse(envelope.to_json().dump()));
    if (!again || again->event_id != envelope.event_id || again->encrypted_payload != envelope.encrypted_payload ||
        again->signature != envelope.signature || again->sender_id != envelope.sender_id)
      std::abort();
  }
  return 0;
}
