// The stand-in's waits inside a request (a fault's or a scripted reply's delay, the pause between
// streamed events): each lasts its length, or ends at once when the server begins to stop, so that
// a reply held back on purpose never holds up the stand-in's end. Thread-safe.
#pragma once

#include <chrono>

namespace cloud {

// Waits `length`, or less once end_request_waits() was called; true when the whole length passed.
bool wait_in_request(std::chrono::milliseconds length);

// Ends every wait under way and every later one at once (the server is stopping).
void end_request_waits();

}  // namespace cloud
