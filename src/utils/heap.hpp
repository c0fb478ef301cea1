// Giving freed memory back to the system. glibc keeps freed blocks for reuse, per thread arena, and
// once it has seen one block of many megabytes it serves later ones of that size from the arenas
// too, so a process that took a few large requests on several threads would go on holding all of
// them; and it makes a new arena for each thread that finds the others busy, up to eight per core,
// each keeping its own free pages, so a burst of concurrent requests leaves many arenas half full.
// The shells that receive the page's requests call these functions. Thread-safe.
#pragma once

#include <cstddef>

namespace corvalen::heap {

// Requests of this size or more count as large: the shells give memory back after them.
inline constexpr std::size_t kLargeRequestBytes = std::size_t{1} << 20;

// At most this many arenas: threads beyond them share, which costs little next to a request's work.
inline constexpr int kMaxArenas = 4;

// From now on blocks of 1 MiB or more get a mapping of their own, unmapped when freed, and threads
// share at most kMaxArenas arenas. Process-wide; call it before the request threads start.
void configure_for_requests();
// Returns the free pages of every arena to the system (malloc_trim).
void release_free_memory();

}  // namespace corvalen::heap
