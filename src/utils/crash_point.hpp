// Crash points of builds with tests: a process started with CORVALEN_CRASH_POINT naming `point`
// dies there at once, as a kill would end it (nothing unwinds, nothing is cleaned up), at a place
// no timing could hit reliably. Only the files that CMakeLists.txt builds with
// CORVALEN_CRASH_POINTS have them; elsewhere, and in builds without tests, crash_point does nothing.
#pragma once

#include <string_view>

#ifdef CORVALEN_CRASH_POINTS
#include <csignal>
#include <cstdlib>
#endif

namespace corvalen {

inline void crash_point([[maybe_unused]] std::string_view point) {
#ifdef CORVALEN_CRASH_POINTS
  const char* at = std::getenv("CORVALEN_CRASH_POINT");
  if (at && point == at) std::raise(SIGKILL);
#endif
}

}  // namespace corvalen
