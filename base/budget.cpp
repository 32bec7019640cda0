#include "base/budget.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace nubo::util {

namespace {

constexpr std::size_t FirstCapacity = 64 * 1024;
// From here on a buffer is a mapping of its own: the allocator would keep a freed one in its
// arena (its threshold for mapping rises with every large block freed), and a mapping grows
// without a copy.
constexpr std::size_t MapThreshold = 256 * 1024;

std::size_t pageRounded(std::size_t n) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

GrowingBuffer::~GrowingBuffer() {
  if (!data_) return;
  drop(data_, cap_);
  if (budget_) budget_->Give(cap_);
}

void GrowingBuffer::drop(std::uint8_t* p, std::size_t cap) noexcept {
  if (cap >= MapThreshold) {
    ::munmap(p, pageRounded(cap));
  } else {
    std::free(p);
  }
}

bool GrowingBuffer::Reserve(std::size_t n) {
  n = std::min(n, size_);
  if (n <= cap_ && data_) return true;
  const std::size_t cap =
      std::min(size_, std::max(n, cap_ == 0 ? FirstCapacity : 2 * cap_));
  // The budget pays for the capacity before the memory is taken.
  if (budget_ && !budget_->Take(cap - cap_)) return false;
  void* p = nullptr;
  if (cap < MapThreshold) {
    p = std::malloc(std::max<std::size_t>(cap, 1));
    if (p && cap_ != 0) std::memcpy(p, data_, cap_);
  } else if (cap_ >= MapThreshold) {
    p = ::mremap(data_, pageRounded(cap_), pageRounded(cap), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) p = nullptr;
  } else {
    p = ::mmap(nullptr, pageRounded(cap), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
               -1, 0);
    if (p == MAP_FAILED) {
      p = nullptr;
    } else if (cap_ != 0) {
      std::memcpy(p, data_, cap_);
    }
  }
  if (!p) {
    if (budget_) budget_->Give(cap - cap_);
    throw std::bad_alloc();
  }
  // A remapped buffer was moved by the kernel; any other leaves its old memory behind.
  if (data_ && cap_ < MapThreshold) drop(data_, cap_);
  data_ = static_cast<std::uint8_t*>(p);
  cap_ = cap;
  return true;
}

std::shared_ptr<std::uint8_t[]> GrowingBuffer::Release() {
  struct Free {
    std::shared_ptr<InputBudget> budget;
    std::size_t cap;
    void operator()(std::uint8_t* p) const noexcept {
      GrowingBuffer::drop(p, cap);
      if (budget) budget->Give(cap);
    }
  };
  std::uint8_t* p = std::exchange(data_, nullptr);
  const std::size_t cap = std::exchange(cap_, 0);
  // Should the control block's allocation fail, the deleter still runs.
  return std::shared_ptr<std::uint8_t[]>(p, Free{budget_, cap});
}

}  // namespace nubo::util
