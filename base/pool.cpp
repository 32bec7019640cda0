#include "base/pool.hpp"

#include <new>

namespace nubo::util {

namespace {

// The sanitizers see every block come and go only when each is its own heap allocation.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool pooling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool pooling = false;
#else
constexpr bool pooling = true;
#endif
#else
constexpr bool pooling = true;
#endif

constexpr std::size_t step = 64;
constexpr std::size_t classes = PooledMax / step;
// Enough for the blocks one turn of a loop has in flight, little enough that an idle loop
// keeps at most a few tens of KiB.
constexpr std::size_t keptPerClass = 16;

struct freeBlock {
  freeBlock* next;
};

struct threadPool {
  freeBlock* head[classes] = {};
  std::size_t count[classes] = {};
  bool alive = true;
  ~threadPool() {
    alive = false;
    for (std::size_t c = 0; c < classes; ++c) {
      while (freeBlock* b = head[c]) {
        head[c] = b->next;
        ::operator delete(b);
      }
      count[c] = 0;
    }
  }
};

thread_local threadPool pool;

std::size_t classOf(std::size_t size) noexcept { return (size + step - 1) / step - 1; }

}  // namespace

void* PoolAllocate(std::size_t size) {
  if (!pooling || size == 0 || size > PooledMax) return ::operator new(size);
  const std::size_t c = classOf(size);
  threadPool& p = pool;
  if (freeBlock* b = p.head[c]; b != nullptr && p.alive) {
    p.head[c] = b->next;
    --p.count[c];
    return b;
  }
  // Every block of a class has the class's full size, so any of them serves any request of it.
  return ::operator new((c + 1) * step);
}

void PoolDeallocate(void* ptr, std::size_t size) noexcept {
  if (ptr == nullptr) return;
  if (!pooling || size == 0 || size > PooledMax) {
    ::operator delete(ptr);
    return;
  }
  const std::size_t c = classOf(size);
  threadPool& p = pool;
  if (!p.alive || p.count[c] == keptPerClass) {
    ::operator delete(ptr);
    return;
  }
  auto* b = static_cast<freeBlock*>(ptr);
  b->next = p.head[c];
  p.head[c] = b;
  ++p.count[c];
}

}  // namespace nubo::util
