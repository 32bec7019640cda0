#pragma once
/// The connection shapes the engine serves: byte streams, listeners of them, and network
/// addresses. Transports implement them; the engine consumes them.

#include "rpc/error.hpp"

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace nubo {

namespace asio = boost::asio;

/// Result of a read or write: bytes moved and the error, if any.
using IoResult = std::pair<std::size_t, Error>;
/// A point in time for deadlines; the zero value means "no deadline".
using TimePoint = std::chrono::system_clock::time_point;

/// A network address: the network name ("tcp") and the IP address with its port.
struct Addr {
  std::string network = "tcp";
  asio::ip::address ip;
  std::uint16_t port = 0;
  /// "127.0.0.1:8888", or "[::1]:8888" for IPv6.
  std::string String() const;
};

/// Something bytes can be read from.
class Reader {
 public:
  virtual ~Reader() = default;
  /// Reads at most `b.size()` bytes; waits only when nothing is available.
  virtual asio::awaitable<IoResult> Read(std::span<std::uint8_t> b) = 0;
};

/// A byte-stream connection.
class StreamConn : public Reader {
 public:
  /// Writes all of `b`, or fails.
  virtual asio::awaitable<IoResult> Write(std::span<const std::uint8_t> b) = 0;
  /// Closes the connection; callable from any thread, also while a read or write waits
  /// (they then fail).
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
  /// The executor the connection's I/O runs on; tasks that use the connection start there.
  virtual asio::any_io_executor Executor() const = 0;
};

/// A connection that can write several buffers as one gathered write, with the same bytes
/// reaching the peer as one `Write` per buffer.
class VectoredWriter {
 public:
  virtual ~VectoredWriter() = default;
  virtual asio::awaitable<IoResult> WriteV(std::span<const std::span<const std::uint8_t>> bufs) = 0;
};

/// A connection that can take a whole message from its own executor at once, without a task:
/// the engine writes a push to an idle connection this way instead of waking its send loop.
class ImmediateWriter {
 public:
  virtual ~ImmediateWriter() = default;
  /// True on the connection's own executor, the only place the calls below may be made.
  virtual bool OnExecutor() const noexcept = 0;
  /// Bytes from the peer may be waiting to be read: more requests, and with them more answers
  /// to write together, are likely to follow at once.
  virtual bool InputPending() const noexcept = 0;
  /// Writes `b` as `Write` would when nothing else is writing; false, having written nothing,
  /// otherwise. What the socket does not take at once is written later, in order, by a task
  /// of the connection's own; `err` is set when the write failed.
  virtual bool TryWriteNow(std::span<const std::uint8_t> b, Error& err) = 0;
};

/// A connection that can keep small writes back and send them with a later one, the same bytes
/// in the same order: the send loop draining a backlog in several batches then makes one
/// system call (and one TCP segment) for all of them instead of one for each.
class WriteHolder {
 public:
  virtual ~WriteHolder() = default;
  /// While on, small writes (a few KiB in all) may be kept back; the next write that is not
  /// kept sends them ahead of its own bytes. Only on the connection's executor (elsewhere it
  /// stays off), by a caller that does not let others run before its next write or `FlushHeld`.
  virtual void HoldWrites(bool on) noexcept = 0;
  /// Turns holding off and writes what was kept back, as `TryWriteNow` would.
  virtual void FlushHeld() noexcept = 0;
};

/// A connection that runs the engine's receive loop in a task of its own instead of the
/// engine starting one.
class WebsocketConn {
 public:
  virtual ~WebsocketConn() = default;
  /// Hands over the receive loop; returns at once.
  virtual void HandleWebsocket(std::function<asio::awaitable<void>()> handler) = 0;
  /// Called by the handed-over loop on the connection's executor when it is about to wait for
  /// the peer with nothing buffered. True when the connection takes the wait over: the loop
  /// then returns, and the connection calls the handed-over function again once bytes, an
  /// error or the close arrive, so that an idle connection holds no suspended loop.
  virtual bool Park() noexcept { return false; }
};

/// A connection that keeps what its socket has not taken yet (backpressure).
class BacklogReporter {
 public:
  virtual ~BacklogReporter() = default;
  /// Bytes written by the engine that the peer has not been sent yet; any thread.
  virtual std::uint64_t Backlog() const noexcept = 0;
};

/// Close codes the engine asks a transport for (WebSocket's numbers).
inline constexpr int CloseGoingAway = 1001;
inline constexpr int ClosePolicyViolation = 1008;
inline constexpr int CloseMessageTooBig = 1009;

/// A connection that can tell its peer why it ends (a WebSocket close frame).
class ReasonCloser {
 public:
  virtual ~ReasonCloser() = default;
  /// Sends a close with `code` and `reason` after what is already being written, then closes
  /// the connection; reads then fail with that close. Any thread; once.
  virtual asio::awaitable<void> CloseWith(int code, std::string reason) = 0;
};

/// A source of stream connections.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual asio::awaitable<std::pair<std::shared_ptr<StreamConn>, Error>> Accept() = 0;
  virtual Error Close() = 0;
  virtual nubo::Addr Addr() const = 0;
};

/// A listener that can give each connection to the engine on the connection's own executor,
/// instead of queuing it for `Accept`, which runs on one loop: the engine then takes a
/// connection without its work crossing threads twice.
class InlineAcceptor {
 public:
  using Take = std::function<void(std::shared_ptr<StreamConn>)>;
  virtual ~InlineAcceptor() = default;
  /// Connections that come from now on go to `take`, called on the connection's executor,
  /// instead of to `Accept`; after `Close` none do. Any thread.
  virtual void AcceptInline(Take take) = 0;
};

}  // namespace nubo

template <>
struct fmt::formatter<nubo::Addr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nubo::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
