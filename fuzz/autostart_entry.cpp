// The autostart entry ("$XDG_CONFIG_HOME/autostart/com.vantlor.engine.desktop") that the settings
// page reads to show whether the program starts at login: any content reads as on or off, never
// as a failure, and an entry with "Hidden=true" in its "[Desktop Entry]" group reads as off.
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "platform/autostart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static corvalen::fuzz::MemoryFile entry("autostart_entry", "autostart/com.vantlor.engine.desktop");
  static const bool pointed = [] {
    ::setenv("XDG_CONFIG_HOME", entry.folder().c_str(), 1);
    return true;
  }();
  (void)pointed;
  entry.rewrite(data, size);
  auto on = corvalen::platform::is_autostart_enabled();
  if (!on) std::abort();
  const std::string text(corvalen::fuzz::as_text(data, size));
  if (*on && text.starts_with("[Desktop Entry]\nHidden=true\n")) std::abort();
  return 0;
}
