#pragma once
/// Channels whose buffer costs no heap until something is queued. Asio's channels keep their
/// buffer in a `std::deque`, which allocates its map and a 512-byte block up front: every idle
/// connection would pay that for each of its queues.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace nubo::util {

/// A FIFO on a ring that grows by doubling from nothing; only the operations the channel
/// buffer uses.
template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(RingQueue&& o) noexcept
      : slots_(std::exchange(o.slots_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  RingQueue& operator=(RingQueue&& o) noexcept {
    if (this != &o) {
      clear();
      release();
      slots_ = std::exchange(o.slots_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() {
    clear();
    release();
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  T& front() noexcept { return *at(head_); }
  T& back() noexcept { return *at((head_ + size_ - 1) & (cap_ - 1)); }

  void push_back(T&& v) {
    if (size_ == cap_) grow();
    ::new (static_cast<void*>(at((head_ + size_) & (cap_ - 1)))) T(std::move(v));
    ++size_;
  }
  void push_back(const T& v) { push_back(T(v)); }

  void pop_front() noexcept {
    std::destroy_at(at(head_));
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }

  void clear() noexcept {
    while (size_ != 0) pop_front();
    head_ = 0;
  }

 private:
  T* at(std::size_t i) const noexcept { return std::launder(reinterpret_cast<T*>(slots_) + i); }

  void grow() {
    const std::size_t cap = cap_ == 0 ? 2 : 2 * cap_;
    auto* slots =
        static_cast<std::byte*>(::operator new (cap * sizeof(T), std::align_val_t{alignof(T)}));
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = at((head_ + i) & (cap_ - 1));
      ::new (static_cast<void*>(reinterpret_cast<T*>(slots) + i)) T(std::move(*from));
      std::destroy_at(from);
    }
    release();
    slots_ = slots;
    cap_ = cap;
    head_ = 0;
  }

  void release() noexcept {
    if (slots_ != nullptr) ::operator delete (slots_, std::align_val_t{alignof(T)});
    slots_ = nullptr;
    cap_ = 0;
  }

  std::byte* slots_ = nullptr;
  std::size_t cap_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

/// Asio's channel traits with the buffer on a `RingQueue`.
template <class... Signatures>
struct LeanChannelTraits : boost::asio::experimental::channel_traits<Signatures...> {
  template <class... NewSignatures>
  struct rebind {
    using other = LeanChannelTraits<NewSignatures...>;
  };
  template <class Element>
  struct container {
    using type = RingQueue<Element>;
  };
};

template <class... Signatures>
using LeanChannel =
    boost::asio::experimental::basic_concurrent_channel<boost::asio::any_io_executor,
                                                        LeanChannelTraits<>, Signatures...>;

}  // namespace nubo::util
