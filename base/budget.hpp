#pragma once
/// One bound on the bytes held for peers' incoming messages, shared by the WebSocket transport
/// (its message buffers) and the engine (bodies that did not arrive whole), and a buffer that
/// grows as a message's bytes arrive, charged to such a bound.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace nubo::util {

/// A bound on the bytes that the connections sharing it hold for incoming messages that did
/// not arrive whole in one read. Lock-free: one counter for all of them.
class InputBudget {
 public:
  explicit InputBudget(std::uint64_t limit) noexcept : limit_(limit) {}
  /// Takes `n` bytes if they fit; false (and counted as a refusal) if not.
  bool Take(std::uint64_t n) noexcept {
    if (used_.fetch_add(n, std::memory_order_relaxed) + n <= limit_) return true;
    used_.fetch_sub(n, std::memory_order_relaxed);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  /// Whether `n` more bytes fit now; a false answer counts as a refusal.
  bool Fits(std::uint64_t n) noexcept {
    if (used_.load(std::memory_order_relaxed) + n <= limit_) return true;
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  void Give(std::uint64_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t Used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::uint64_t Limit() const noexcept { return limit_; }
  /// Messages refused for the budget.
  std::uint64_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> refused_{0};
};

/// The bytes of one incoming message, in a buffer that grows with what has arrived (doubling,
/// never past the message's announced size) and whose capacity is charged to a budget before
/// the memory is taken. Large capacities are mapped from the system directly, so that a
/// buffer grows without a copy and its memory goes back to the system when it is freed, also
/// when a connection ends half-way through a message.
class GrowingBuffer {
 public:
  /// For a message of `size` bytes; nothing is allocated yet.
  GrowingBuffer(std::shared_ptr<InputBudget> budget, std::size_t size) noexcept
      : budget_(std::move(budget)), size_(size) {}
  ~GrowingBuffer();
  GrowingBuffer(const GrowingBuffer&) = delete;
  GrowingBuffer& operator=(const GrowingBuffer&) = delete;

  /// Makes room for at least `n` bytes (at most the message's size): twice the capacity, or
  /// the first 64 KiB. False, with the buffer as it was, when the budget refuses the growth.
  /// Throws std::bad_alloc when the memory cannot be had.
  [[nodiscard]] bool Reserve(std::size_t n);
  std::uint8_t* Data() noexcept { return data_; }
  std::size_t Capacity() const noexcept { return cap_; }
  std::size_t Size() const noexcept { return size_; }

  /// Hands the memory over as a shared array of the message's size, whose last owner frees it
  /// and gives its charge back; the buffer is empty afterwards. Needs the whole size reserved.
  std::shared_ptr<std::uint8_t[]> Release();

 private:
  static void drop(std::uint8_t* p, std::size_t cap) noexcept;

  std::shared_ptr<InputBudget> budget_;
  const std::size_t size_;
  std::uint8_t* data_ = nullptr;
  std::size_t cap_ = 0;
};

}  // namespace nubo::util
