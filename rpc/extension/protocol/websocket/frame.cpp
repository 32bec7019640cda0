/*
 * Turns a peer's WebSocket bytes into events and builds the headers, masks and keys for frames
 * sent the other way. The parser is a resumable state machine: it gathers a header, checks it,
 * then hands out data payload in place or collects a control payload, keeping its position in
 * members so that input may be cut at any byte. Fatal results are stored and repeated. For sending
 * as a client, a fresh key goes into both the masked header and the payload masking, which must
 * agree.
 */
#include "rpc/extension/protocol/websocket/frame.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace nubo::websocket {

namespace {

// Reads the most significant byte first, so 0x03 0xE8 gives 1000. `n` is at most 8, or the top
// bytes would be shifted out.
std::uint64_t bigEndian(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// Only peeks until the whole frame is known to be present, then hands exactly that frame to
// `Next`, which does the real checks. The result can therefore also be a ProtocolError, for
// instance for a ping without its final bit.
Event FrameParser::NextKeepAlive(std::span<std::uint8_t> in, std::size_t& consumed) noexcept {
  consumed = 0;
  if (!BetweenFrames() || in.size() < 2) return Event{};
  const auto op = static_cast<Opcode>(in[0] & 0x0f);
  const std::size_t len7 = in[1] & 0x7f;
  if ((op != Opcode::Ping && op != Opcode::Pong) || len7 > MaxControlPayload) return Event{};
  // Two fixed bytes, the key if masked, and the payload: a masked ping carrying 5 bytes takes 2 +
  // 4 + 5 = 11.
  const std::size_t size = 2 + ((in[1] & 0x80) != 0 ? 4 : 0) + len7;
  if (in.size() < size) return Event{};
  return Next(in.first(size), consumed);
}

Event FrameParser::Next(std::span<std::uint8_t> in, std::size_t& consumed) noexcept {
  consumed = 0;
  for (;;) {
    switch (state_) {
      case State::Done:
        return done_;

      // This event uses no input, so it can be pending when the buffer is already empty. A caller
      // learns of it only by calling again after the last Data event.
      case State::MessageEnd:
        state_ = State::Header;
        return Event{Event::Kind::MessageEnd, {}, 0, {}};

      case State::Header: {
        // The first two bytes are checked only once, when they become complete. Checking them
        // again after a header cut short would fail: a first fragment has already set
        // `inMessage_`, and would then look like a message started inside another.
        if (headerLen_ < 2) {
          takeHeader(in, consumed, 2);
          if (headerLen_ < 2) return Event{};

          std::uint8_t b0 = header_[0];
          std::uint8_t len7 = header_[1] & 0x7f;
          fin_ = (b0 & 0x80) != 0;
          if (unsigned rsv = b0 & 0x70) {
            return protocolError(formatted("unexpected reserved bits 0x", rsv, true));
          }
          unsigned op = b0 & 0x0f;
          switch (op) {
            case 8:
            case 9:
            case 10:
              // Control frames leave `inMessage_` and `messageSize_` alone, so they may arrive
              // between the fragments of a message.
              control_ = true;
              if (len7 > MaxControlPayload) {
                return protocolError("control frame length > 125");
              }
              if (!fin_) return protocolError("control frame not final");
              break;
            case 1:
            case 2:
              control_ = false;
              if (inMessage_) {
                return protocolError("message start before final message frame");
              }
              inMessage_ = !fin_;
              messageSize_ = 0;
              break;
            case 0:
              control_ = false;
              if (!inMessage_) {
                return protocolError("continuation after final message frame");
              }
              inMessage_ = !fin_;
              break;
            default:
              return protocolError(formatted("unknown opcode ", op, false));
          }
          opcode_ = static_cast<Opcode>(op);
        }
        std::uint8_t len7 = header_[1] & 0x7f;
        // The full header size follows from the second byte: a masked frame with a 16-bit length
        // needs 2 + 2 + 4 = 8 bytes. The largest case, 14, is the size of `header_`.
        std::size_t need = 2 +
                           (len7 == 126   ? 2
                            : len7 == 127 ? 8
                                          : 0) +
                           ((header_[1] & 0x80) != 0 ? 4 : 0);
        takeHeader(in, consumed, need);
        if (headerLen_ < need) return Event{};
        Event e = headerComplete();
        if (e.kind != Event::Kind::NeedMore) return e;
        break;
      }

      case State::Payload: {
        std::size_t avail = in.size() - consumed;
        if (avail == 0) return Event{};
        // The minimum is taken in 64 bits before narrowing; being no more than `avail`, it fits
        // `size_t`.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(avail, remaining_));
        std::uint8_t* p = in.data() + consumed;
        if (!client_) unmask(p, n);
        consumed += n;
        remaining_ -= n;
        if (!control_) {
          // The state moves on before the event is returned, since the data is handed out now and
          // the end of the message only by the next call.
          if (remaining_ == 0) state_ = fin_ ? State::MessageEnd : State::Header;
          return Event{Event::Kind::Data, {p, n}, 0, {}};
        }
        // Control payloads are gathered across calls, so their events carry the whole payload. The
        // 125-byte check on the header keeps this copy within the array.
        std::memcpy(controlPayload_.data() + controlLen_, p, n);
        controlLen_ += static_cast<std::uint8_t>(n);
        if (remaining_ == 0) return controlComplete();
        break;
      }
    }
  }
}

// Tops `header_` up to `need` bytes, or as far as the input goes; `headerLen_` remembers the
// progress for the next call. `need` must not be below `headerLen_`, as the subtraction is
// unsigned.
void FrameParser::takeHeader(std::span<const std::uint8_t> in, std::size_t& consumed,
                             std::size_t need) noexcept {
  std::size_t n = std::min<std::size_t>(need - headerLen_, in.size() - consumed);
  if (n == 0) return;
  std::memcpy(header_.data() + headerLen_, in.data() + consumed, n);
  headerLen_ += static_cast<std::uint8_t>(n);
  consumed += n;
}

// Returns NeedMore when parsing goes on without an event.
Event FrameParser::headerComplete() noexcept {
  std::uint8_t len7 = header_[1] & 0x7f;
  std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  std::uint64_t length = ext == 0 ? len7 : bigEndian(header_.data() + 2, ext);
  if ((length >> 63) != 0) {
    return fail(Event::Kind::TooBig, CloseProtocolError, "invalid payload length");
  }
  // The mask bit must be the opposite of `client_`: a server refuses an unmasked frame, a client a
  // masked one.
  if (((header_[1] & 0x80) != 0) == client_) return protocolError("incorrect mask flag");
  if (!client_) std::memcpy(mask_.data(), header_.data() + 2 + ext, 4);
  headerLen_ = 0;
  maskPos_ = 0;
  remaining_ = length;

  if (control_) {
    controlLen_ = 0;
    // An empty payload is finished here because the Payload state returns NeedMore without input,
    // which would hold the event back until later bytes came.
    if (length == 0) return controlComplete();
    state_ = State::Payload;
    return Event{};
  }
  // Checked against what is announced, so a message over the bound is refused before any of it
  // is buffered.
  if (length > maxMessage_ - messageSize_) return fail(Event::Kind::TooBig, CloseMessageTooBig, {});
  messageSize_ += length;
  if (length == 0) {
    state_ = fin_ ? State::MessageEnd : State::Header;
  } else {
    state_ = State::Payload;
  }
  return Event{};
}

// Ping and pong leave the parser ready for the next header, while a close, valid or not, ends in
// Done.
Event FrameParser::controlComplete() noexcept {
  state_ = State::Header;
  std::span<const std::uint8_t> payload(controlPayload_.data(), controlLen_);
  switch (opcode_) {
    case Opcode::Ping:
      return Event{Event::Kind::Ping, payload, 0, {}};
    case Opcode::Pong:
      return Event{Event::Kind::Pong, payload, 0, {}};
    default:
      break;
  }
  // A code takes two bytes: one byte is neither a code nor "no status".
  if (controlLen_ == 1) return protocolError("invalid close frame payload length");
  int code = CloseNoStatusReceived;
  std::string_view reason;
  if (controlLen_ >= 2) {
    code = static_cast<int>(bigEndian(controlPayload_.data(), 2));
    if (!ValidCloseCode(code)) return protocolError("invalid close code");
    if (!ValidUtf8(payload.subspan(2))) {
      return protocolError("invalid utf8 payload in close frame");
    }
    // The reason points into `controlPayload_`, which is not written again once the state is Done,
    // so the repeated event stays valid.
    reason =
        std::string_view(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  }
  done_ = Event{Event::Kind::Close, payload, code, reason};
  state_ = State::Done;
  return done_;
}

// Only the view of `text` is kept, so it must refer to a literal or to `text_`, never to a
// temporary.
Event FrameParser::fail(Event::Kind kind, int code, std::string_view text) noexcept {
  done_ = Event{kind, {}, code, text};
  state_ = State::Done;
  return done_;
}

// Builds the message in `text_` to avoid allocating; `prefix` and the digits must fit its 40 bytes
// together.
std::string_view FrameParser::formatted(std::string_view prefix, unsigned value,
                                        bool hex) noexcept {
  std::memcpy(text_.data(), prefix.data(), prefix.size());
  char* end = text_.data() + text_.size();
  auto r = std::to_chars(text_.data() + prefix.size(), end, value, hex ? 16 : 10);
  textLen_ = static_cast<std::uint8_t>(r.ptr - text_.data());
  return std::string_view(text_.data(), textLen_);
}

// Works on eight bytes at a time, with the key repeated twice and rotated to `maskPos_`: at
// position 1 it starts with key bytes 1, 2, 3, 0. Eight is a multiple of four, so the rotation
// holds for every step and for the tail. Both operands are loaded alike, so byte order does not
// matter.
void FrameParser::unmask(std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
  if (n >= 16) {
    std::uint8_t k[8];
    for (std::size_t j = 0; j < 8; ++j) k[j] = mask_[(maskPos_ + j) & 3];
    std::uint64_t key;
    std::memcpy(&key, k, 8);
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      v ^= key;
      std::memcpy(p + i, &v, 8);
    }
  }
  for (; i < n; ++i) p[i] ^= mask_[(maskPos_ + i) & 3];
  // Carries the key position to the next piece of the same frame: after 5 bytes from position 0 it
  // is 1.
  maskPos_ = static_cast<std::uint8_t>((maskPos_ + n) & 3);
}

// Picks the shortest length form: 300 is written as 126, 0x01, 0x2C, a header of 4 bytes, while
// 65536 needs the 8-byte form and 10 bytes.
std::size_t EncodeHeader(std::span<std::uint8_t, MaxHeaderSize> out, bool fin, Opcode opcode,
                         std::uint64_t length) noexcept {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
  std::size_t ext;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  } else if (length <= 0xffff) {
    out[1] = 126;
    ext = 2;
  } else {
    out[1] = 127;
    ext = 8;
  }
  for (std::size_t i = 0; i < ext; ++i) {
    out[2 + i] = static_cast<std::uint8_t>(length >> (8 * (ext - 1 - i)));
  }
  return 2 + ext;
}

std::size_t EncodeMaskedHeader(std::span<std::uint8_t, MaxMaskedHeaderSize> out, bool fin,
                               Opcode opcode, std::uint64_t length,
                               std::array<std::uint8_t, 4> key) noexcept {
  const std::size_t n = EncodeHeader(out.first<MaxHeaderSize>(), fin, opcode, length);
  out[1] |= 0x80;
  std::memcpy(out.data() + n, key.data(), 4);
  return n + 4;
}

// `out` must have room for all of `in`. Pass the returned position to the next piece of the same
// payload: 10 bytes from position 3 return 1.
std::size_t MaskCopy(std::span<std::uint8_t> out, std::span<const std::uint8_t> in,
                     std::array<std::uint8_t, 4> key, std::size_t pos) noexcept {
  const std::size_t n = in.size();
  std::size_t i = 0;
  if (n >= 16) {
    std::uint8_t k[8];
    for (std::size_t j = 0; j < 8; ++j) k[j] = key[(pos + j) & 3];
    std::uint64_t wide;
    std::memcpy(&wide, k, 8);
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, in.data() + i, 8);
      v ^= wide;
      std::memcpy(out.data() + i, &v, 8);
    }
  }
  for (; i < n; ++i) out[i] = in[i] ^ key[(pos + i) & 3];
  return (pos + n) & 3;
}

std::array<std::uint8_t, 4> NewMaskKey() noexcept {
  // One system call per 64 keys; the bytes are the kernel's CSPRNG output all the same.
  thread_local std::array<std::uint8_t, 256> pool;
  // Starting at the end makes a thread's first call fill the pool. Keys take 4 of 256 bytes each,
  // so `used` meets the size exactly.
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    std::size_t got = 0;
    // `getrandom` may deliver fewer bytes than asked or be interrupted by a signal, so it is
    // repeated until the pool is full.
    while (got < pool.size()) {
      const ssize_t r = getrandom(pool.data() + got, pool.size() - got, 0);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (errno != EINTR) {
        // No entropy source at all: the kernel is broken beyond what a key can fix.
        std::abort();
      }
    }
    used = 0;
  }
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), pool.data() + used, 4);
  used += 4;
  return key;
}

// The gaps matter: 1005, 1006 and 1015 are reserved for local reporting and must not appear in a
// frame.
bool ValidCloseCode(int code) noexcept {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

bool ValidUtf8(std::span<const std::uint8_t> s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off at the end is invalid, so text must be passed whole, not in pieces.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3f);
    }
    // `min` rejects overlong forms: 0xC0 0x80 decodes to 0, below the 0x80 that two bytes must
    // reach. 0xE2 0x82 0xAC gives 0x20AC and passes.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Codes without a name here are shown by number alone, so 1012 with no reason gives "websocket:
// close 1012".
std::string CloseErrorText(int code, std::string_view reason) {
  std::string_view name;
  switch (code) {
    case 1000:
      name = "normal";
      break;
    case 1001:
      name = "going away";
      break;
    case 1002:
      name = "protocol error";
      break;
    case 1003:
      name = "unsupported data";
      break;
    case 1005:
      name = "no status";
      break;
    case 1006:
      name = "abnormal closure";
      break;
    case 1007:
      name = "invalid payload data";
      break;
    case 1008:
      name = "policy violation";
      break;
    case 1009:
      name = "message too big";
      break;
    case 1010:
      name = "mandatory extension missing";
      break;
    case 1011:
      name = "internal server error";
      break;
    case 1015:
      name = "TLS handshake error";
      break;
    default:
      break;
  }
  std::string s = fmt::format("websocket: close {}", code);
  if (!name.empty()) fmt::format_to(std::back_inserter(s), " ({})", name);
  if (!reason.empty()) fmt::format_to(std::back_inserter(s), ": {}", util::Escaped{reason});
  return s;
}

}  // namespace nubo::websocket
