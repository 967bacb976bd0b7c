// Large working buffers of the forest growers, mapped straight from the operating system.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace imputer::missforest::backend {

// An allocator that maps every block of at least kMapFrom bytes on its own pages and unmaps it
// on release; smaller blocks come from the ordinary heap. While forests grow, their trees
// allocate many small nodes that stay. Had the large buffers (the sorted table, each thread's
// sample lists, each column's training rows) come from the heap too, the nodes would settle in
// the space a released buffer leaves, and the next buffer would need fresh memory: the process
// would keep growing by buffers it no longer uses. Mapped blocks hand their pages back at once.
//
// Elements are default-initialised: a fresh mapping is zero already, and the growers write
// every element before they read it.
//
// Under AddressSanitizer every block comes from the heap, so the sanitizer sees all of them.
template <class T>
class MappedAllocator {
 public:
  using value_type = T;

#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t kMapFrom = std::numeric_limits<std::size_t>::max();
#else
  static constexpr std::size_t kMapFrom = std::size_t{1} << 18;  // 256 KiB
#endif

  MappedAllocator() noexcept = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit by design

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) return std::allocator<T>().allocate(n);
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    munmap(p, bytes);
  }

  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }
};

template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace imputer::missforest::backend
