// The client snapshot kept with a work order (written by a peer device, stored, read by the
// work-order views): any text parses or is refused, and what parses writes back to a text that
// parses to the same snapshot.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "sync/work_order_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sync = corvalen::sync;
  auto snapshot = sync::parse_client_snapshot(corvalen::fuzz::as_text(data, size));
  if (!snapshot) return 0;
  if (snapshot->client_uid.empty()) std::abort();
  auto text = sync::build_client_snapshot(snapshot->client_uid, snapshot->profile, snapshot->captured_at.value_or(""));
  auto again = sync::parse_client_snapshot(text);
  if (!again || again->client_uid != snapshot->client_uid || !(again->profile == snapshot->profile)) std::abort();
  return 0;
}
