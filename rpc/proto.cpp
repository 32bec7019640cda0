/*
 * Builds messages and reads and writes their little-endian header fields. `newMessageBody` gets
 * storage from `allocMessage`, which goes through a handler, then fills in header, method and
 * body. `Header::message` instead sizes an empty message from the four length bytes of an incoming
 * one, after checking the limits. `plainMessage` puts the record and its bytes in one block.
 */
#include "rpc/proto.hpp"

#include "rpc/handler.hpp"

#include "base/pool.hpp"

#include <fmt/format.h>

#include <cstring>
#include <new>

namespace nubo {

namespace {

std::uint64_t loadLE(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  // Runs from the last byte down, so the first ends up lowest: bytes 34 12 read as 0x1234.
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

void storeLE(std::uint8_t* p, std::uint64_t v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Places `extra` bytes behind whatever shared_ptr allocates for the message record, so that a
// message is one allocation, from the thread's pool when small; the bytes are left as the
// allocator gives them.
template <class T>
struct TrailingAllocator {
  using value_type = T;
  // Copied with every rebind, because `deallocate` must give the pool the same size that
  // `allocate` asked for.
  std::size_t extra;
  // Written only in `allocate`, while the caller's variable is still alive; releasing the block
  // later does not follow it.
  std::uint8_t** bytes;

  TrailingAllocator(std::size_t e, std::uint8_t** b) noexcept : extra(e), bytes(b) {}
  template <class U>
  TrailingAllocator(const TrailingAllocator<U>& o) noexcept : extra(o.extra), bytes(o.bytes) {}

  T* allocate(std::size_t n) {
    // shared_ptr rebinds T to its own control block type, which holds the record, so the extra
    // bytes start right behind that whole block.
    auto* p = static_cast<std::uint8_t*>(util::PoolAllocate(n * sizeof(T) + extra));
    *bytes = p + n * sizeof(T);
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { util::PoolDeallocate(p, n * sizeof(T) + extra); }

  template <class U>
  bool operator==(const TrailingAllocator<U>& o) const noexcept {
    return extra == o.extra && bytes == o.bytes;
  }
};

}  // namespace

std::uint64_t Message::Seq() const noexcept {
  return loadLE(Buffer.data() + HeaderIndexSeqBegin, HeaderIndexSeqEnd - HeaderIndexSeqBegin);
}

nubo::Error Message::Error() const {
  const auto body = Data();
  return nubo::Error::New(std::string(reinterpret_cast<const char*>(body.data()), body.size()));
}

void Message::SetBodyLen(std::size_t l) noexcept {
  // The length counts the method as well as the body: a 4-byte method with 10 bytes of body stores
  // 14.
  storeLE(Buffer.data() + HeaderIndexBodyLenBegin, static_cast<std::uint32_t>(l), 4);
}

void Message::SetSeq(std::uint64_t seq) noexcept {
  storeLE(Buffer.data() + HeaderIndexSeqBegin, seq, 8);
}

std::uint32_t Header::BodyLen() const noexcept {
  return static_cast<std::uint32_t>(loadLE(bytes.data(), 4));
}

std::pair<std::shared_ptr<Message>, Error> Header::message(const Handler& handler) const {
  const std::uint32_t bodyLen = BodyLen();
  // Checked before allocating, since the length comes from the peer. The sum is done in size_t and
  // cannot wrap at 32 bits; `MaxBodyLen` plus the header is exactly 64 MiB.
  if (bodyLen > MaxBodyLen || HeadLen + bodyLen > handler.MaxMessageSize()) {
    return {nullptr, Error::New(fmt::format("invalid body length: {}", bodyLen))};
  }
  auto msg = handler.newMessageStorage(HeadLen + bodyLen, nullptr);
  // The new header starts as zeros, so the length already read has to be written back; the
  // remaining bytes are for the caller to fill.
  msg->SetBodyLen(bodyLen);
  return {std::move(msg), Error()};
}

std::shared_ptr<Message> allocMessage(const Handler* handler, std::size_t size,
                                      std::shared_ptr<Values> values) {
  if (handler) return handler->newMessageStorage(size, std::move(values));
  return DefaultHandler->newMessageStorage(size, std::move(values));
}

namespace detail {

std::shared_ptr<Message> plainMessage(std::size_t size, std::shared_ptr<Values> values) {
  std::uint8_t* bytes = nullptr;
  auto msg = std::allocate_shared<Message>(TrailingAllocator<Message>(size, &bytes),
                                           std::span<std::uint8_t>(), std::move(values));
  // The address is known only once the allocation has run, so the record is built with an empty
  // span and pointed at its bytes here.
  msg->Buffer = std::span<std::uint8_t>(bytes, size);
  // `setFlag` keeps the other bits of the flag byte, and the reserved byte is not set by
  // `newMessageBody`, so both must start at zero. The smaller size is used so that a block shorter
  // than a header is not overrun.
  std::memset(bytes, 0, size < HeadLen ? size : HeadLen);
  return msg;
}

}  // namespace detail

std::shared_ptr<Message> newMessageBody(std::uint8_t cmd, std::string_view method,
                                        std::span<const std::uint8_t> body, bool isError,
                                        bool isAsync, std::uint64_t seq, const Handler* handler,
                                        std::shared_ptr<Values> values) {
  auto msg = allocMessage(handler, HeadLen + method.size() + body.size(), std::move(values));
  msg->SetCmd(cmd);
  msg->SetError(isError);
  msg->SetAsync(isAsync);
  msg->SetMethodLen(method.size());
  msg->SetBodyLen(method.size() + body.size());
  msg->SetSeq(seq);
  std::uint8_t* p = msg->Buffer.data() + HeadLen;
  // An empty view may hold a null pointer, which memcpy does not allow even for zero bytes.
  if (!method.empty()) std::memcpy(p, method.data(), method.size());
  if (!body.empty()) std::memcpy(p + method.size(), body.data(), body.size());
  return msg;
}

}  // namespace nubo
