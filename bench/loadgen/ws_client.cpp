/*
 * Carries engine messages to and from a server over one WebSocket connection, plain or TLS.
 * Outgoing messages become masked frames in out_, and a writer swaps that buffer with writing_
 * before sending it. Incoming bytes land in in_, parseFrames moves the payloads of complete data
 * frames to stream_, and NextMessage cuts engine messages from there by their own length, whatever
 * the frame boundaries. Source binding and TLS must be set up before Connect. The first failure
 * sets failed_, after which reads and writers stop.
 */
#include "bench/loadgen/ws_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <tuple>

namespace nubo::bench {

namespace {

// Also the ceiling for the server's handshake reply, since Connect does not grow the buffer.
constexpr size_t kInitialInBuffer = 4096;
// Nothing the servers under test send comes near this; a larger frame means a broken peer.
constexpr uint64_t kMaxFrame = 64ull << 20;

// The error code comes back as the first tuple element instead of as an exception, so each caller
// can turn it into text through fail.
auto noThrow() { return asio::as_tuple(asio::use_awaitable); }

// Each 3 bytes give 4 characters; bytes missing from the last group count as zero bits and show as
// '='. The single byte 0x4D gives "TQ==", and a 16-byte key gives 24 characters ending in "==".
std::string base64(const uint8_t* data, size_t len) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < len) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < len) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < len ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Lowest byte first on any host: 0x1234 in 4 bytes is 34 12 00 00.
void putLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t getLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The TLS client side of every connection, when the process speaks TLS.
std::unique_ptr<asio::ssl::context> tlsContext;

}  // namespace

// in_ is sized rather than reserved, because reads write straight into its elements; inLen_ says
// how many of them hold received bytes.
WsClient::WsClient(const asio::any_io_executor& ex, uint64_t seed)
    : sock_(ex), rng_(seed), in_(kInitialInBuffer) {}

std::string WsClient::BindSource(const asio::ip::address& source) {
  boost::system::error_code ec;
  // The option and the bind both need an open socket of the source's address family; async_connect
  // later uses it as it is.
  sock_.open(source.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec) {
    // Without it bind takes a port for good, and a few thousand connections exhaust the range.
    const int on = 1;
    if (::setsockopt(sock_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
  }
  if (!ec) sock_.bind(tcp::endpoint(source, 0), ec);
  if (ec) fail("bind " + source.to_string() + ": " + ec.message());
  return ec ? error_ : std::string();
}

void WsClient::UseTls() {
  tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tlsContext->set_verify_mode(asio::ssl::verify_none);
  // As browsers offer it, whatever this machine's OpenSSL configuration puts first.
  SSL_CTX_set1_groups_list(tlsContext->native_handle(), "X25519:P-256");
}

// Both branches yield the same awaitable type, which the conditional needs. The return type is
// deduced, so this definition must stay above its first use.
template <class Buffers>
auto WsClient::readSome(const Buffers& b) {
  return tls_ ? tls_->async_read_some(b, noThrow()) : sock_.async_read_some(b, noThrow());
}

// Completes after the whole buffer is written or an error occurs, so callers need no loop for
// partial writes.
template <class Buffers>
auto WsClient::writeAll(const Buffers& b) {
  return tls_ ? asio::async_write(*tls_, b, noThrow()) : asio::async_write(sock_, b, noThrow());
}

asio::awaitable<std::string> WsClient::Connect(const tcp::endpoint& ep,
                                               std::string_view hostHeader) {
  auto [ec] = co_await sock_.async_connect(ep, noThrow());
  if (ec) {
    fail("connect: " + ec.message());
    co_return error_;
  }
  // Without this, Nagle's algorithm could hold back a small frame until earlier data is
  // acknowledged, and that delay would show up in measured latencies.
  sock_.set_option(tcp::no_delay(true), ec);
  if (tlsContext) {
    // The stream refers to sock_ rather than owning it, so sock_ must outlive it; the member order
    // ensures that.
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *tlsContext);
    auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, noThrow());
    if (hec) {
      fail("TLS handshake: " + hec.message());
      co_return error_;
    }
  }

  uint8_t key[16];
  putLe(key, rng_.Next(), 8);
  putLe(key + 8, rng_.Next(), 8);
  std::string request = "GET /ws HTTP/1.1\r\nHost: ";
  request.append(hostHeader);
  request +=
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: ";
  request += base64(key, sizeof key);
  request += "\r\n\r\n";
  auto [wec, written] = co_await writeAll(asio::buffer(request));
  if (wec) {
    fail("handshake write: " + wec.message());
    co_return error_;
  }

  for (;;) {
    // The search covers everything received so far, so a blank line split between two reads is
    // still found.
    std::string_view seen(reinterpret_cast<const char*>(in_.data()), inLen_);
    size_t end = seen.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      if (!seen.starts_with("HTTP/1.1 101 ")) {
        fail("handshake refused: " + std::string(seen.substr(0, seen.find("\r\n"))));
        co_return error_;
      }
      // Bytes after the blank line are already WebSocket frames. They move to the front and are
      // parsed now, as the server may send nothing more to wake a later read.
      end += 4;
      std::memmove(in_.data(), in_.data() + end, inLen_ - end);
      inLen_ -= end;
      if (!parseFrames()) co_return error_;
      co_return std::string();
    }
    if (inLen_ == in_.size()) {
      fail("handshake reply too long");
      co_return error_;
    }
    auto [rec, n] = co_await readSome(asio::buffer(in_.data() + inLen_, in_.size() - inLen_));
    if (rec) {
      fail("handshake read: " + rec.message());
      co_return error_;
    }
    inLen_ += n;
  }
}

// The header takes at most 14 bytes: 2 fixed, 8 of extended length and 4 of mask. A 300-byte
// payload gets FE 01 2C after the opcode byte, then the mask. The payload must not point into
// out_, which may reallocate here.
void WsClient::appendFrame(uint8_t opcode, const uint8_t* payload, size_t len) {
  uint8_t head[14];
  size_t headLen = 2;
  head[0] = 0x80 | opcode;
  if (len < 126) {
    head[1] = 0x80 | uint8_t(len);
  } else if (len <= 0xFFFF) {
    head[1] = 0x80 | 126;
    head[2] = uint8_t(len >> 8);
    head[3] = uint8_t(len);
    headLen = 4;
  } else {
    head[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = uint8_t(uint64_t(len) >> (56 - 8 * i));
    headLen = 10;
  }
  // The protocol requires clients to mask each frame. Host byte order does not matter, as the same
  // four bytes go into the header and the XOR.
  uint32_t maskWord = uint32_t(rng_.Next());
  uint8_t mask[4];
  std::memcpy(mask, &maskWord, 4);
  std::memcpy(head + headLen, mask, 4);
  headLen += 4;

  size_t at = out_.size();
  out_.resize(at + headLen + len);
  std::memcpy(out_.data() + at, head, headLen);
  uint8_t* dst = out_.data() + at + headLen;
  for (size_t i = 0; i < len; ++i) dst[i] = payload[i] ^ mask[i & 3];
}

void WsClient::QueueMessage(uint8_t cmd, uint64_t seq, std::string_view method,
                            std::string_view body) {
  // Small messages are built on the stack; the rare large one in a vector.
  uint8_t small[256];
  std::vector<uint8_t> large;
  size_t len = kEngineHeadLen + method.size() + body.size();
  uint8_t* msg = small;
  if (len > sizeof small) {
    large.resize(len);
    msg = large.data();
  }
  // The length counts method and body but not the 16-byte head. For "/auth" with "qzj" it is 8,
  // byte 7 is 5, and the frame's payload is 24 bytes. The method's length has one byte, so it must
  // not exceed 255.
  putLe(msg, method.size() + body.size(), 4);
  msg[4] = 0;
  msg[5] = cmd;
  msg[6] = 0;
  msg[7] = uint8_t(method.size());
  putLe(msg + 8, seq, 8);
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!method.empty()) std::memcpy(msg + kEngineHeadLen, method.data(), method.size());
  if (!body.empty()) std::memcpy(msg + kEngineHeadLen + method.size(), body.data(), body.size());
  appendFrame(0x2, msg, len);
}

void WsClient::QueueClose(uint16_t code) {
  // WebSocket wants the code high byte first, unlike the engine head: 1000 is 03 E8.
  uint8_t payload[2] = {uint8_t(code >> 8), uint8_t(code)};
  appendFrame(0x8, payload, sizeof payload);
}

void WsClient::Kick() {
  if (writerActive_ || out_.empty() || failed_) return;
  // Set before the spawn, so a second Kick cannot start another writer before the first has run.
  writerActive_ = true;
  asio::co_spawn(sock_.get_executor(), writeLoop(), asio::detached);
}

asio::awaitable<void> WsClient::writeLoop() {
  // The coroutine is detached, so this reference keeps the client alive until the loop ends.
  auto self = shared_from_this();
  while (!out_.empty() && !failed_) {
    // Frames queued during the write go into out_ and may reallocate it, while writing_ stays put
    // under the pending operation. The next round picks them up.
    writing_.swap(out_);
    out_.clear();
    auto [ec, n] = co_await writeAll(asio::buffer(writing_));
    if (ec) fail("write: " + ec.message());
  }
  // Nothing suspends between the loop's last test and this line, so on the single executor thread
  // no frame can be queued unseen in between.
  writerActive_ = false;
}

asio::awaitable<bool> WsClient::Flush() {
  if (writerActive_) {
    // The writer coroutine owns the socket's write side; let it drain the queue.
    Kick();
    co_return !failed_;
  }
  while (!out_.empty() && !failed_) {
    writing_.swap(out_);
    out_.clear();
    auto [ec, n] = co_await writeAll(asio::buffer(writing_));
    if (ec) fail("write: " + ec.message());
  }
  co_return !failed_;
}

asio::awaitable<bool> WsClient::ReadSome() {
  if (failed_) co_return false;
  // Drops the messages already taken, which is what ends the validity of their views; a partial
  // message stays at the front.
  if (streamPos_ > 0) {
    stream_.erase(stream_.begin(), stream_.begin() + ptrdiff_t(streamPos_));
    streamPos_ = 0;
  }
  // A read into zero bytes would return 0 at once, which the stamped path would take for end of
  // stream.
  if (inLen_ == in_.size()) in_.resize(in_.size() * 2);
  boost::system::error_code ec;
  size_t n = 0;
  // Tries the read first and waits when the socket has nothing; a wakeup without data just goes
  // round again.
  if (stamping_) {
    for (;;) {
      const ssize_t got = readStamped(ec);
      if (got > 0) {
        n = size_t(got);
        break;
      }
      if (got == 0) {
        ec = asio::error::eof;
        break;
      }
      if (ec != asio::error::would_block) break;
      std::tie(ec) = co_await sock_.async_wait(tcp::socket::wait_read, noThrow());
      if (ec) break;
    }
  } else {
    std::tie(ec, n) = co_await readSome(asio::buffer(in_.data() + inLen_, in_.size() - inLen_));
  }
  if (ec) {
    // A reset or a local Cancel also ends the read, but does not count as the server's ending.
    endedByServer_ = ec == asio::error::eof;
    fail(ec == asio::error::eof ? "connection closed by the server" : "read: " + ec.message());
    co_return false;
  }
  inLen_ += n;
  co_return parseFrames();
}

bool WsClient::StampArrivals() {
  // The kernel stamps ciphertext, which the TLS stream reads on its own.
  if (tlsContext) return false;
  const int on = 1;
  stamping_ = ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  return stamping_;
}

// MSG_DONTWAIT keeps the executor's thread from blocking. Both "nothing there" errno names become
// the one error that ReadSome waits on. If a read brings no stamp, arrivedNs_ keeps its previous
// value.
ssize_t WsClient::readStamped(boost::system::error_code& ec) {
  iovec iov{in_.data() + inLen_, in_.size() - inLen_};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) {
    ec = errno == EAGAIN || errno == EWOULDBLOCK
             ? boost::system::error_code(asio::error::would_block)
             : boost::system::error_code(errno, boost::system::system_category());
    return -1;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      // Seconds and nanoseconds in one count: 2 s and 5 ns give 2000000005.
      arrivedNs_ = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  return n;
}

// Handles every complete frame in in_ and keeps the incomplete rest at the front for the next
// read. False means the connection has failed; needing more bytes is not a failure.
bool WsClient::parseFrames() {
  size_t pos = 0;
  while (inLen_ - pos >= 2) {
    const uint8_t* p = in_.data() + pos;
    uint8_t opcode = p[0] & 0x0F;
    bool masked = p[1] & 0x80;
    uint64_t len = p[1] & 0x7F;
    size_t headLen = 2;
    if (len == 126) {
      headLen = 4;
      if (inLen_ - pos < headLen) break;
      len = (uint64_t(p[2]) << 8) | p[3];
    } else if (len == 127) {
      headLen = 10;
      if (inLen_ - pos < headLen) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    }
    if (masked) headLen += 4;
    // Checked before the length is used in sums or a resize, which bounds both.
    if (len > kMaxFrame) {
      fail("frame too large: " + std::to_string(len));
      return false;
    }
    if (inLen_ - pos < headLen + len) {
      // Makes room for the whole frame: 5000 payload bytes need 5004 with the header. This may
      // move the buffer, so p is not used afterwards; pos stays valid as an index.
      if (headLen + len > in_.size()) in_.resize(headLen + len);
      break;
    }
    const uint8_t* payload = p + headLen;
    if (masked) {
      // Servers do not mask; unmask in place anyway so a broken peer is still measured right.
      uint8_t* writable = in_.data() + pos + headLen;
      const uint8_t* mask = payload - 4;
      for (uint64_t i = 0; i < len; ++i) writable[i] ^= mask[i & 3];
    }
    switch (opcode) {
      case 0x0:
      case 0x1:
      case 0x2:
        // Text, binary and continuation frames are treated alike, as message limits come from the
        // engine head.
        stream_.insert(stream_.end(), payload, payload + len);
        break;
      case 0x8:
        // Not a failure yet: later frames are still parsed, and the reason is kept in error_.
        closeReceived_ = true;
        if (error_.empty()) {
          error_ = "close frame from the server";
          if (len >= 2) error_ += " (code " + std::to_string((payload[0] << 8) | payload[1]) + ")";
        }
        break;
      case 0x9:
        // The pong echoes the ping's payload, which the protocol limits to 125 bytes for control
        // frames.
        if (len <= 125) appendFrame(0xA, payload, len);
        Kick();
        break;
      case 0xA:
        break;
      default:
        fail("unknown opcode from the server: " + std::to_string(opcode));
        return false;
    }
    pos += headLen + len;
  }
  if (pos > 0) {
    std::memmove(in_.data(), in_.data() + pos, inLen_ - pos);
    inLen_ -= pos;
  }
  return true;
}

// Takes nothing until the head and all the bytes it announces are there; streamPos_ then stays put
// and a later call tries again. The views point into stream_ without copying.
bool WsClient::NextMessage(Incoming& out) {
  size_t avail = stream_.size() - streamPos_;
  if (avail < kEngineHeadLen) return false;
  const uint8_t* p = stream_.data() + streamPos_;
  uint64_t bodyLen = getLe(p, 4);
  if (avail < kEngineHeadLen + bodyLen) return false;
  out.cmd = p[5];
  out.flags = p[6];
  uint8_t methodLen = p[7];
  out.seq = getLe(p + 8, 8);
  // Keeps the subtraction below from wrapping: a method length of 9 with 3 bytes in all gives a
  // 3-byte method and an empty body.
  if (methodLen > bodyLen) methodLen = uint8_t(bodyLen);
  out.method = std::string_view(reinterpret_cast<const char*>(p + kEngineHeadLen), methodLen);
  out.body = std::string_view(reinterpret_cast<const char*>(p + kEngineHeadLen + methodLen),
                              bodyLen - methodLen);
  streamPos_ += kEngineHeadLen + bodyLen;
  return true;
}

void WsClient::Close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

// A ReadSome pending here ends through fail, so the client then counts as failed although its
// socket is open.
void WsClient::Cancel() {
  boost::system::error_code ec;
  sock_.cancel(ec);
}

// The first failure's text wins, and a close frame's reason outlasts the end of stream that
// usually follows it.
void WsClient::fail(std::string text) {
  if (!failed_) {
    failed_ = true;
    if (error_.empty() || !closeReceived_) error_ = std::move(text);
  }
}

}  // namespace nubo::bench
