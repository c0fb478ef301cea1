#include "utils/heap.hpp"

#include <malloc.h>

namespace corvalen::heap {

void map_large_blocks_separately() {
  // A fixed threshold also ends glibc's raising of it after each large block is freed.
  static const bool done = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeRequestBytes)) != 0;
  (void)done;
}

void release_free_memory() { malloc_trim(0); }

}  // namespace corvalen::heap
