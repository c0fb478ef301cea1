// Byte buffers for whole files held in memory (the sealing of a database holds it twice). Large
// buffers come straight from mmap with transparent huge pages requested, and elements are not
// zero-filled on resize: the kernel hands out zeroed pages and every user overwrites the bytes
// anyway. On virtual machines the page faults of a fresh 100 MB buffer otherwise cost more than
// encrypting it. Thread-safe like any allocator.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace corvalen {

template <typename T>
struct LargeBufferAllocator {
  using value_type = T;
  static constexpr std::size_t kMapThreshold = std::size_t{2} << 20;

  LargeBufferAllocator() = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (bytes < kMapThreshold) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without huge pages it still works
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    std::size_t bytes = n * sizeof(T);
    if (bytes < kMapThreshold) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  // Default-initialisation: resize() leaves bytes as the allocation gave them.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <typename U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

using LargeBytes = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

}  // namespace corvalen
