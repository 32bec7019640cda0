#pragma once
/// The connection shapes the engine serves: byte streams, listeners of them, and network
/// addresses. Transports implement them; the engine consumes them.

#include "rpc/error.hpp"
#include "rpc/identity.hpp"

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

/// Something bytes can be read from. Beyond `Read`, a reader that keeps what it took from the
/// peer can hand whole messages out of that buffer and wait for the peer holding none; the
/// defaults are a plain stream's, which has no such buffer.
class Reader {
 public:
  virtual ~Reader() = default;
  /// Reads at most `b.size()` bytes; waits only when nothing is available.
  virtual asio::awaitable<IoResult> Read(std::span<std::uint8_t> b) = 0;

  /// True when the reader keeps its input itself: `TryReadFull` and `Buffered` see it, and
  /// `WaitReadable` waits for the peer holding no buffer. The engine then reads messages
  /// straight out of that buffer instead of through a second one.
  virtual bool BuffersInput() const noexcept { return false; }
  /// Fills all of `b` from the bytes already buffered, without waiting; false, having taken
  /// nothing, when fewer are there.
  virtual bool TryReadFull(std::span<std::uint8_t>) noexcept { return false; }
  /// Bytes `TryReadFull` could take now.
  virtual std::size_t Buffered() const noexcept { return 0; }
  /// Returns once a `Read` would not wait for the peer: bytes are at hand, the stream ended or
  /// failed, the connection closed or the read deadline passed. A reader that cannot wait
  /// without reading returns at once, and its `Read` waits.
  virtual asio::awaitable<void> WaitReadable() { co_return; }
};

/// Close codes the engine asks a transport for (WebSocket's numbers).
inline constexpr int CloseGoingAway = 1001;
inline constexpr int ClosePolicyViolation = 1008;
inline constexpr int CloseMessageTooBig = 1009;

/// A byte-stream connection: everything the engine asks of a transport. The operations up to
/// `Executor` are those of any stream; the rest let a message transport (the WebSocket `Conn`)
/// write without a task, queue what its socket does not take, and say why it closes, and
/// default to what a plain stream does.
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

  /// Writes the buffers in order, the same bytes reaching the peer as one `Write` per buffer;
  /// a transport that can makes it one gathered write.
  virtual asio::awaitable<IoResult> WriteV(std::span<const std::span<const std::uint8_t>> bufs);

  /// True on the connection's own executor, the only place `InputPending`, `TryWriteNow`,
  /// `HoldWrites` and `FlushHeld` may be called. A plain stream never writes without a task.
  virtual bool OnExecutor() const noexcept { return false; }
  /// Bytes from the peer may be waiting to be read: more requests, and with them more answers
  /// to write together, are likely to follow at once.
  virtual bool InputPending() const noexcept { return false; }
  /// Writes `b` as `Write` would when nothing else is writing; false, having written nothing,
  /// otherwise. What the socket does not take at once is written later, in order, by a task
  /// of the connection's own; `err` is set when the write failed. The engine writes a push
  /// to an idle connection this way instead of waking its send loop.
  virtual bool TryWriteNow(std::span<const std::uint8_t>, Error&) { return false; }
  /// While on, small writes (a few KiB in all) may be kept back; the next write that is not
  /// kept sends them ahead of its own bytes, so a send loop draining a backlog in several
  /// batches makes one system call for all of them. Only by a caller on the executor that
  /// does not let others run before its next write or `FlushHeld`.
  virtual void HoldWrites(bool) noexcept {}
  /// Turns holding off and writes what was kept back, as `TryWriteNow` would.
  virtual void FlushHeld() noexcept {}
  /// Bytes written by the engine that the peer has not been sent yet (backpressure); any
  /// thread.
  virtual std::uint64_t Backlog() const noexcept { return 0; }
  /// Sends a close with `code` and `reason` after what is already being written (a WebSocket
  /// close frame), then closes the connection; reads then fail with that close. Any thread;
  /// once. A plain stream just closes.
  virtual asio::awaitable<void> CloseWith(int code, std::string reason);

  /// Who the peer is, when the transport's connect hook said (a verified token); none
  /// otherwise. Set before the engine takes the connection, read-only after.
  const std::shared_ptr<const nubo::Identity>& PeerIdentity() const noexcept { return identity_; }
  void SetPeerIdentity(std::shared_ptr<const nubo::Identity> id) noexcept {
    identity_ = std::move(id);
  }

 private:
  std::shared_ptr<const nubo::Identity> identity_;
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

/// A source of stream connections.
class Listener {
 public:
  /// Takes a connection on the connection's own executor.
  using Take = std::function<void(std::shared_ptr<StreamConn>)>;
  virtual ~Listener() = default;
  virtual asio::awaitable<std::pair<std::shared_ptr<StreamConn>, Error>> Accept() = 0;
  virtual Error Close() = 0;
  virtual nubo::Addr Addr() const = 0;
  /// Where the listener can, connections that come from now on go to `take`, called on the
  /// connection's executor, instead of to `Accept`, which runs on one loop: the engine then
  /// takes a connection without its work crossing threads twice. False when the listener
  /// cannot (the default); after `Close` none go to `take`; an empty `take` stops it. Any
  /// thread.
  virtual bool AcceptInline(Take) { return false; }
};

}  // namespace nubo

template <>
struct fmt::formatter<nubo::Addr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nubo::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
