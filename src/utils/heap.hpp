// Giving freed memory back to the system. glibc keeps freed blocks for reuse, per thread arena, and
// once it has seen one block of many megabytes it serves later ones of that size from the arenas
// too, so a process that took a few large requests on several threads would go on holding all of
// them. The shells that receive the page's requests call both functions. Thread-safe.
#pragma once

#include <cstddef>

namespace corvalen::heap {

// Requests of this size or more count as large: the shells give memory back after them.
inline constexpr std::size_t kLargeRequestBytes = std::size_t{1} << 20;

// From now on blocks of 1 MiB or more get a mapping of their own, unmapped when freed. Process-wide.
void map_large_blocks_separately();
// Returns the free pages of every arena to the system (malloc_trim).
void release_free_memory();

}  // namespace corvalen::heap
