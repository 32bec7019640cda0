#pragma once
/// Small blocks kept per thread for reuse, so the steady path of a message (its buffer, its
/// context) takes no trip through malloc. A block may be freed on any thread: it joins that
/// thread's free list while the list has room, and goes back to the heap otherwise.

#include <cstddef>

namespace nubo::util {

/// Blocks up to this size are pooled; larger ones come straight from the heap.
inline constexpr std::size_t PooledMax = 512;

/// A block of at least `size` bytes, aligned as `operator new` aligns.
void* PoolAllocate(std::size_t size);
/// Gives back a block from `PoolAllocate` of the same `size`.
void PoolDeallocate(void* p, std::size_t size) noexcept;

/// An allocator on the pool, for `std::allocate_shared`.
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(PoolAllocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { PoolDeallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace nubo::util
