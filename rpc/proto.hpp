#pragma once
/// The engine's wire format: a 16-byte little-endian header (body length, reserved, command,
/// flags, method length, sequence number), the method, then the body.

#include "rpc/codec/codec.hpp"
#include "rpc/error.hpp"
#include "rpc/util/value.hpp"

#include <any>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nubo {

class Handler;

// The header layout. Every place is named, also the ones the code never reads
// (`HeaderIndexBodyLenEnd`, `HeaderIndexReserved`).
inline constexpr std::size_t HeaderIndexBodyLenBegin = 0;
inline constexpr std::size_t HeaderIndexBodyLenEnd = 4;
inline constexpr std::size_t HeaderIndexReserved = 4;
inline constexpr std::size_t HeaderIndexCmd = 5;
inline constexpr std::size_t HeaderIndexFlag = 6;
inline constexpr std::size_t HeaderIndexMethodLen = 7;
inline constexpr std::size_t HeaderIndexSeqBegin = 8;
inline constexpr std::size_t HeaderIndexSeqEnd = 16;

inline constexpr std::size_t HeadLen = 16;
inline constexpr std::uint32_t MaxBodyLen = 67108848;
inline constexpr std::size_t MaxMethodLen = 127;

inline constexpr std::uint8_t CmdNone = 0;
inline constexpr std::uint8_t CmdRequest = 1;
inline constexpr std::uint8_t CmdResponse = 2;
inline constexpr std::uint8_t CmdNotify = 3;

inline constexpr std::uint8_t HeaderFlagMaskError = 1;
inline constexpr std::uint8_t HeaderFlagMaskAsync = 2;
/// A topic's notify with its position: the sequence is its offset, the body starts with the
/// topic's envelope (see `Topics::ReadEnvelope`).
inline constexpr std::uint8_t HeaderFlagMaskPositioned = 4;

/// Signed nanoseconds; `TimeZero` means "do not wait", `TimeForever` (and any negative value)
/// "wait without limit".
using Duration = std::chrono::nanoseconds;
inline constexpr Duration TimeZero{0};
inline constexpr Duration TimeForever{Duration::max()};

/// Per-message values, shared between a request and the responses built for it.
using Values = std::unordered_map<std::string, std::any>;

/// Storage supplied by a buffer factory: `size` bytes at `data`, released with `data`.
struct Bytes {
  std::shared_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

/// One encoded message. Built once, then only read, so one message may wait in the send
/// queues of many clients at once.
class Message {
 public:
  /// Whole message: header, method, body.
  std::span<std::uint8_t> Buffer;
  std::shared_ptr<Values> values;

  std::uint8_t Cmd() const noexcept { return Buffer[HeaderIndexCmd]; }
  bool IsError() const noexcept { return Buffer[HeaderIndexFlag] & HeaderFlagMaskError; }
  bool IsAsync() const noexcept { return Buffer[HeaderIndexFlag] & HeaderFlagMaskAsync; }
  std::size_t MethodLen() const noexcept { return Buffer[HeaderIndexMethodLen]; }
  std::string_view method() const noexcept {
    return {reinterpret_cast<const char*>(Buffer.data()) + HeadLen, MethodLen()};
  }
  std::uint64_t Seq() const noexcept;
  std::span<const std::uint8_t> Data() const noexcept {
    return Buffer.subspan(HeadLen + MethodLen());
  }
  /// An error value whose text is the body.
  nubo::Error Error() const;
  std::size_t Len() const noexcept { return Buffer.size(); }

  void SetCmd(std::uint8_t cmd) noexcept { Buffer[HeaderIndexCmd] = cmd; }
  void SetError(bool isError) noexcept { setFlag(HeaderFlagMaskError, isError); }
  void SetAsync(bool isAsync) noexcept { setFlag(HeaderFlagMaskAsync, isAsync); }
  void SetMethodLen(std::size_t l) noexcept {
    Buffer[HeaderIndexMethodLen] = static_cast<std::uint8_t>(l);
  }
  void SetBodyLen(std::size_t l) noexcept;
  void SetSeq(std::uint64_t seq) noexcept;

  Message(std::span<std::uint8_t> buffer, std::shared_ptr<Values> vals, Bytes owner = {}) noexcept
      : Buffer(buffer), values(std::move(vals)), owner_(std::move(owner)) {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

 private:
  void setFlag(std::uint8_t mask, bool on) noexcept {
    Buffer[HeaderIndexFlag] =
        on ? (Buffer[HeaderIndexFlag] | mask) : (Buffer[HeaderIndexFlag] & ~mask);
  }
  // Keeps a factory-supplied buffer alive; empty when the buffer was allocated with the message.
  Bytes owner_;
};

using MessagePtr = std::shared_ptr<const Message>;

/// The first four bytes of a message, read ahead of the rest.
struct Header {
  std::array<std::uint8_t, 4> bytes{};

  std::uint32_t BodyLen() const noexcept;
  /// A new message sized for this head, with the body length written; or "invalid body length".
  std::pair<std::shared_ptr<Message>, Error> message(const Handler& handler) const;
};

/// A message of `size` bytes whose header bytes are zero, from `handler`'s buffer factory or,
/// without one, allocated together with the record without touching the rest of its pages.
std::shared_ptr<Message> allocMessage(const Handler* handler, std::size_t size,
                                      std::shared_ptr<Values> values);

namespace detail {
/// A message of `size` bytes allocated together with its record; only the header is zeroed.
std::shared_ptr<Message> plainMessage(std::size_t size, std::shared_ptr<Values> values);
}  // namespace detail

/// Builds a message from an already encoded body.
std::shared_ptr<Message> newMessageBody(std::uint8_t cmd, std::string_view method,
                                        std::span<const std::uint8_t> body, bool isError,
                                        bool isAsync, std::uint64_t seq, const Handler* handler,
                                        std::shared_ptr<Values> values);

/// Builds a message: `v` becomes the body as `ValueToBytes` decides; the message owns copies of
/// method and body. `handler` may be null (then `DefaultHandler` supplies the buffer), as may
/// `codec` (then `DefaultCodec` encodes).
template <class T>
std::shared_ptr<Message> newMessage(std::uint8_t cmd, std::string_view method, const T& v,
                                    bool isError, bool isAsync, std::uint64_t seq,
                                    const Handler* handler, const Codec* codec,
                                    std::shared_ptr<Values> values = {}) {
  const util::Body body = util::valueBody(codec, v);
  return newMessageBody(cmd, method, body.bytes(), isError, isAsync, seq, handler,
                        std::move(values));
}

}  // namespace nubo
