#include "utils/heap.hpp"

#include <malloc.h>

namespace corvalen::heap {

void configure_for_requests() {
  static const bool done = [] {
    // A fixed threshold also ends glibc's raising of it after each large block is freed.
    const bool threshold = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeRequestBytes)) != 0;
    const bool arenas = mallopt(M_ARENA_MAX, kMaxArenas) != 0;
    return threshold && arenas;
  }();
  (void)done;
}

void release_free_memory() { malloc_trim(0); }

}  // namespace corvalen::heap
