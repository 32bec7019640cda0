#pragma once
/// RFC 6455 framing for both ends: a parser that turns the bytes the peer sends into events,
/// with no socket and no allocation, and the encoding of the frames this end sends (unmasked
/// from a server, masked from a client).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nubo::websocket {

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseNoStatusReceived = 1005;
inline constexpr int CloseAbnormalClosure = 1006;
inline constexpr int CloseMessageTooBig = 1009;
inline constexpr int CloseInternalServerErr = 1011;

/// The largest incoming message (fragments joined): the engine's largest message.
inline constexpr std::uint64_t MaxMessageSize = 67108864;
/// The largest payload of a control frame.
inline constexpr std::size_t MaxControlPayload = 125;
/// The largest frame header the server writes (no mask).
inline constexpr std::size_t MaxHeaderSize = 10;
/// The largest frame header a client writes (with its masking key).
inline constexpr std::size_t MaxMaskedHeaderSize = 14;

/// Which end of the connection this is: a server reads masked frames, a client unmasked ones.
enum class Role : std::uint8_t { Server, Client };

/// One thing the parser found in the input.
struct Event {
  enum class Kind : std::uint8_t {
    NeedMore,       // every input byte is consumed; the next event needs more bytes
    Data,           // payload bytes of a text or binary message, unmasked, inside the input
    MessageEnd,     // the current text or binary message is complete
    Ping,           // a ping; `payload` is its payload
    Pong,           // a pong; `payload` is its payload
    Close,          // a valid close: `code` (1005 when none was sent) and `text`, the reason
    ProtocolError,  // answer with close 1002 and reason `text`; the read fails with `text`
    TooBig,         // past the read limit: answer with close `code` and reason `text` (1009 for a
                    // message over the bound, 1002 for a 64-bit length with its top bit set); the
                    // read fails with the read limit error
  };
  Kind kind = Kind::NeedMore;
  std::span<const std::uint8_t> payload;
  int code = 0;
  std::string_view text;
};

/// Parses the frames of one connection's incoming direction. After a Close, ProtocolError or
/// TooBig event the parser is done and returns that event again.
class FrameParser {
 public:
  explicit FrameParser(std::uint64_t maxMessage = MaxMessageSize,
                       Role role = Role::Server) noexcept
      : maxMessage_(maxMessage), client_(role == Role::Client) {}

  /// Parses from the start of `in` up to the next event, unmasking payload bytes in place, and
  /// sets `consumed` to the number of bytes used. Event spans point into `in` (Data) or into
  /// the parser (control payloads) and stay valid until the next call.
  Event Next(std::span<std::uint8_t> in, std::size_t& consumed) noexcept;

  /// `Next` for a keep-alive only: parses the ping or pong frame at the start of `in` when one
  /// is there whole and the parser is between frames. Anything else (another frame, a part of
  /// one) is left unconsumed with a `NeedMore` event, for a later `Next`.
  Event NextKeepAlive(std::span<std::uint8_t> in, std::size_t& consumed) noexcept;

  /// Payload bytes of the current text, binary or continuation frame not yet parsed; 0 when
  /// the parser is not inside such a payload.
  std::uint64_t DataRemaining() const noexcept {
    return state_ == State::Payload && !control_ ? remaining_ : 0;
  }
  /// True when the next byte of input starts a frame.
  bool BetweenFrames() const noexcept { return state_ == State::Header && headerLen_ == 0; }

 private:
  enum class State : std::uint8_t { Header, Payload, MessageEnd, Done };

  void takeHeader(std::span<const std::uint8_t> in, std::size_t& consumed,
                  std::size_t need) noexcept;
  Event fail(Event::Kind kind, int code, std::string_view text) noexcept;
  Event protocolError(std::string_view text) noexcept {
    return fail(Event::Kind::ProtocolError, CloseProtocolError, text);
  }
  Event headerComplete() noexcept;
  Event controlComplete() noexcept;
  std::string_view formatted(std::string_view prefix, unsigned value, bool hex) noexcept;
  void unmask(std::uint8_t* p, std::size_t n) noexcept;

  std::uint64_t maxMessage_;
  // A client's parser refuses masked frames, and has nothing to unmask.
  bool client_ = false;
  std::uint64_t messageSize_ = 0;
  std::uint64_t remaining_ = 0;
  Event done_;
  State state_ = State::Header;
  bool inMessage_ = false;  // a fragmented message waits for its final frame
  bool fin_ = false;
  bool control_ = false;
  Opcode opcode_ = Opcode::Continuation;
  std::uint8_t headerLen_ = 0;
  std::uint8_t controlLen_ = 0;
  std::uint8_t maskPos_ = 0;
  std::uint8_t textLen_ = 0;
  std::array<std::uint8_t, 14> header_{};
  std::array<std::uint8_t, 4> mask_{};
  std::array<std::uint8_t, MaxControlPayload> controlPayload_{};
  std::array<char, 40> text_{};
};

/// Writes the header of an unmasked frame with `opcode` and a payload of `length` bytes into
/// `out`; returns the header's size.
std::size_t EncodeHeader(std::span<std::uint8_t, MaxHeaderSize> out, bool fin, Opcode opcode,
                         std::uint64_t length) noexcept;

/// Writes the header of a masked frame with `opcode`, a payload of `length` bytes and masking
/// key `key` into `out`; returns the header's size.
std::size_t EncodeMaskedHeader(std::span<std::uint8_t, MaxMaskedHeaderSize> out, bool fin,
                               Opcode opcode, std::uint64_t length,
                               std::array<std::uint8_t, 4> key) noexcept;

/// Copies `in` to `out` (as long as `in`) masked with `key`, the key's position starting at
/// `pos` (the payload offset modulo 4); returns the position after it.
std::size_t MaskCopy(std::span<std::uint8_t> out, std::span<const std::uint8_t> in,
                     std::array<std::uint8_t, 4> key, std::size_t pos = 0) noexcept;

/// A fresh masking key from the system's CSPRNG (getrandom), drawn in blocks per thread.
std::array<std::uint8_t, 4> NewMaskKey() noexcept;

/// Whether a peer may send `code` in a close frame.
bool ValidCloseCode(int code) noexcept;

/// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUtf8(std::span<const std::uint8_t> s) noexcept;

/// "websocket: close 1000 (normal)", with ": reason" appended when the reason is not empty.
/// Reason bytes outside printable ASCII are written as `\xNN`: the text goes to the log.
std::string CloseErrorText(int code, std::string_view reason);

}  // namespace nubo::websocket
