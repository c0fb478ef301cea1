// The cloud's device replies: the registration answer (with the device list when the account's
// limit is reached) and the device list. What reads writes to the page's JSON.
#include "commands/cloud_salt/devices.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  if (auto registration = corvalen::parse_device_registration(text)) (void)registration->to_json().dump();
  if (auto devices = corvalen::parse_devices_response(text)) {
    for (const auto& d : *devices) (void)d.to_json().dump();
  }
  return 0;
}
