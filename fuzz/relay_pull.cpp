// What the relay's pull reply hands the inbound round: the page read as the pull reads it (the
// JSON, its "events" array, an element that names a member twice, "hasMore"), and each element of
// "events" read as an envelope (the object form with its six members, or the array of six values).
// Every element is counted once, as an envelope or as unreadable; a read envelope writes back to
// JSON that reads as the same envelope.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "utils/json_text.hpp"
#include "sync/event_subscriber/relay_client.hpp"

namespace csync = corvalen::sync;

namespace {

void check_round_trip(const csync::EncryptedSyncEvent& envelope) {
  auto again = csync::read_encrypted_sync_event(nlohmann::json::parse(envelope.to_json().dump()));
  if (!again || again->event_id != envelope.event_id || again->encrypted_payload != envelope.encrypted_payload ||
      again->signature != envelope.signature || again->sender_id != envelope.sender_id ||
      again->receiver_id != envelope.receiver_id || again->created_at != envelope.created_at)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(corvalen::fuzz::as_text(data, size));
  auto page = csync::read_pull_page(text);
  if (!page && (page.error().offline || page.error().message.empty())) std::abort();

  auto value = corvalen::json_text::parse_or_discarded(text);
  if (value.is_discarded()) {
    if (page) std::abort();
    return 0;
  }
  const nlohmann::json* events = &value;
  if (value.is_object() && value.contains("events")) events = &value["events"];
  if (page) {
    if (!events->is_array() || page->had_elements != !events->empty() ||
        page->events.size() + page->unreadable != events->size())
      std::abort();
    for (const auto& envelope : page->events) check_round_trip(envelope);
  }
  if (!events->is_array()) {
    (void)csync::read_encrypted_sync_event(*events);
    return 0;
  }
  for (const auto& element : *events) {
    if (auto envelope = csync::read_encrypted_sync_event(element)) check_round_trip(*envelope);
  }
  return 0;
}
