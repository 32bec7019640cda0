#pragma once
/// An upgraded WebSocket connection seen as a byte stream: `Read` yields the payloads of
/// incoming messages back to back, `Write` sends each buffer as one binary message.
///
/// One `Conn` owns the connection's socket, read side and write side from the upgrade to the
/// close, all on its strand. Its state is three small enums, each changed in one place:
///
/// `Phase`, the connection's life (changed by `step` only; any thread reads it):
///   Open        frames go both ways
///   CloseSent   a close frame went out from the read side (the peer's close answered, close
///               1009 or 1011) or for silence (1001): nothing more is written
///   Closing     `CloseWith` owns the end: its close frame goes out (a second at most), then
///               it closes
///   Closed      the socket is closed (`Close`, `CloseWith`, or a stuck backlog): waiting reads
///               and writes fail, reads with the first reason the connection ended for
///               (`endErr_`), else ErrConnClosed
///
/// `Loop`, where the engine's receive loop is (on the strand):
///   Dialed      this end dialed (`Dial`): the hand-over runs the loop at once (Running)
///   Awaited     the HTTP task handed the socket over (Listener::Handler); Listener::serve puts
///               the Conn in the accept queue, where the engine's Accept makes its Client, or
///               gives it to the engine's AcceptInline function, which makes it on this strand;
///               `WaitHandover` waits for the loop that the Client hands over through
///               `HandleWebsocket` (1 s at most)
///   Kept        handed over, kept for `WaitHandover`
///   GaveUp      the wait gave up: a later hand-over runs on the closed Conn
///   Running     the loop runs in a task of its own (`RunLoop`), started as the listener's
///               task ends
///   Parking     the loop found nothing to read and asked to wait without a task (`Park`)
///   Parked      no task holds it: the socket's wait does, and runs it again (Running) for
///               bytes, an error or the close; keep-alives are answered without it
///   Ended       the loop returned without parking: the connection closes
///
/// `Writer`, the write side (on the strand): writes, pongs and close answers share one path;
///   Direct      a frame goes straight to the socket; what it does not take waits in
///               `backlog_`, behind which later frames queue
///   Holding     the send loop drains a burst: its small frames are kept back and leave with
///               the next frame that is not (`HoldWrites`)
///   Flushing    one call writes the backlog as the socket takes it, the others wait behind it
///
/// What happens when bytes arrive: the socket's wait wakes the parked loop (`park`'s wake, then
/// `serveLoop`), which answers pings and pongs at the head of the read buffer
/// (`answerKeepAlives`); anything else is a message, which `Read` / `TryReadFull` hand out of
/// `readBuf_`, or of `msg_` when it came in several reads or frames (`readMessage`, `fill`).
/// What happens on close: see `Phase` above; `closeSilent` (pong timeout) and `closeStuck`
/// (write timeout) are the sweeper's two ways in.
///
/// On a TLS connection (`UseTls`) the socket's reads and writes go through the session, which
/// keeps their meaning (a short read drained the socket; what was written is gone), so nothing
/// above changes; the backlog holds plaintext.
///
/// With pings or a write timeout on (StartPings), a `Watch` joins the loop's sweeper from the
/// upgrade until the close; the sweeper only reads its flags and counters and posts the ping,
/// the close for silence or the close for a stuck backlog to the strand.

#include "base/budget.hpp"
#include "base/lean_channel.hpp"
#include "rpc/conn.hpp"
#include "rpc/extension/protocol/websocket/frame.hpp"
#include "rpc/util/reader.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace nubo::http {
class TlsSession;
}

namespace nubo::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// Errors of a connection, made once at start-up.
extern const Error ErrCloseSent;         // "websocket: close sent": a write after a close frame
extern const Error ErrReadLimit;         // "websocket: read limit exceeded"
extern const Error ErrOutOfMemory;       // "websocket: out of memory": a read could not buffer
extern const Error ErrAbnormalClosure;   // close error 1006 "unexpected EOF": no close frame
extern const Error ErrConnClosed;        // "use of closed network connection": after `Close`
extern const Error ErrWriteTimeout;      // "websocket: write timeout" (temporary): a control frame
                                         // late, or the backlog stuck (PingOptions::writeTimeout)
extern const Error ErrDeadlineExceeded;  // "i/o timeout" (temporary): a read or write deadline
extern const Error ErrPongTimeout;       // "websocket: pong timeout" (close code 1001)

/// Keep-alive pings of a connection; zero turns each off.
struct PingOptions {
  /// A ping goes to a connection from which nothing arrived for this long (again every
  /// interval while it stays silent and `timeout` is off).
  std::chrono::milliseconds interval{0};
  /// Nothing from the peer (a pong or anything else) for this long after a ping: the
  /// connection gets close 1001 and is closed; its reads fail with ErrPongTimeout. Only with
  /// `interval`.
  std::chrono::milliseconds timeout{0};
  /// Frames waiting in the backlog (bytes the socket did not take) with none of them taken for
  /// this long: the connection is closed without a close frame, which could not get through;
  /// its reads fail with ErrWriteTimeout.
  std::chrono::milliseconds writeTimeout{0};
};

extern const Error ErrInputBudget;       // "websocket: input budget exceeded": close 1009 sent

/// The bound on buffered incoming bytes, shared with the engine (its bodies count as well).
using InputBudget = util::InputBudget;

/// Limits of one connection's incoming side; the defaults are the transport's own.
struct ConnLimits {
  /// The largest incoming message, fragments joined; a larger one gets close 1009.
  std::uint64_t maxMessage = MaxMessageSize;
  /// Shared with other connections; none: no bound beyond `maxMessage`.
  std::shared_ptr<InputBudget> budget;
  /// The sockets come on event loops that one thread each runs (the HTTP server's
  /// `serialLoops`): a connection keeps its socket's loop as its executor, with no strand.
  bool serialLoops = false;
  /// The end this connection is: a client (`Dial`) masks what it writes and refuses masked
  /// frames from the server.
  Role role = Role::Server;
};

/// The receive loop the engine hands over.
using HandoverFunc = std::function<asio::awaitable<void>()>;

/// One server-side WebSocket connection. Its I/O runs on a strand of its own (`Executor()`):
/// `Read`, `Write` and `WriteV` called from elsewhere hop onto it. One task reads and one
/// writes at a time; `Close`, the deadline setters and `HandleWebsocket` may be called from
/// any thread.
class Conn final : public StreamConn,
                   public WebsocketConn,
                   public std::enable_shared_from_this<Conn> {
 public:
  /// Wraps the socket of a connection whose handshake is done. `hold` is kept until the socket
  /// closes (a place the HTTP server counts the connection in). A socket in non-blocking mode
  /// is taken as set up by the HTTP server (with TCP_NODELAY); any other is set up here. Ends
  /// given with a port (as the accept saw them) are not asked of the socket.
  explicit Conn(tcp::socket socket, const ConnLimits& limits = {},
                std::shared_ptr<void> hold = {}, const tcp::endpoint& local = {},
                const tcp::endpoint& remote = {});
  ~Conn() override;

  /// Copies the rest of the current message into `b` (at most `b.size()` bytes); reads the
  /// next message first when nothing is buffered. An empty message gives 0 bytes, no error.
  /// Running out of memory for a message sends close 1011 and fails with ErrOutOfMemory.
  asio::awaitable<IoResult> Read(std::span<std::uint8_t> b) override;
  /// Its messages are read straight out of its own buffers.
  bool BuffersInput() const noexcept override { return true; }
  /// Waits for bytes from the peer without a buffer; returns at once when a message is
  /// buffered, and on an error, a close or the read deadline.
  asio::awaitable<void> WaitReadable() override;
  /// Copies all of `b` from the current message when it holds that many bytes, without
  /// waiting; the engine reads its messages straight out of this buffer. On `Executor()` only.
  bool TryReadFull(std::span<std::uint8_t> b) noexcept override;
  /// What is left of the current message. On `Executor()` only.
  std::size_t Buffered() const noexcept override { return curLen_; }
  /// Sends `b` as one final binary frame.
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> b) override;
  /// Sends each buffer as one final binary frame, all in one gathered socket write.
  asio::awaitable<IoResult> WriteV(std::span<const std::span<const std::uint8_t>> bufs) override;
  bool OnExecutor() const noexcept override { return onStrand(); }
  bool InputPending() const noexcept override;
  /// Not while a write deadline is set or frames wait in the backlog: those go through `Write`.
  bool TryWriteNow(std::span<const std::uint8_t> b, Error& err) override;
  /// Not while a write deadline is set or frames wait in the backlog; close frames and control
  /// frames are never held.
  void HoldWrites(bool on) noexcept override;
  void FlushHeld() noexcept override;
  /// Closes the socket (no close frame); waiting reads and writes fail with ErrConnClosed.
  /// A second call returns ErrConnClosed. While `CloseWith` runs, it leaves the close to it.
  Error Close() override;
  /// Sends close `code` with `reason` behind the frames already on their way (a second at
  /// most), then closes; reads fail with that close error.
  asio::awaitable<void> CloseWith(int code, std::string reason) override;
  /// Frame bytes waiting for the socket; any thread.
  std::uint64_t Backlog() const noexcept override {
    return unwritten_.load(std::memory_order_relaxed);
  }
  nubo::Addr LocalAddr() const override;
  nubo::Addr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  /// Applies to socket reads started later; the zero time point removes it.
  Error SetReadDeadline(TimePoint t) override;
  /// Applies to frame writes started later; the zero time point removes it.
  Error SetWriteDeadline(TimePoint t) override;
  asio::any_io_executor Executor() const override { return strand_; }

  /// Takes the engine's receive loop. Before the hand-over wait has given up, the first one is
  /// kept for `WaitHandover` and later ones are dropped. After it gave up (the connection is
  /// closed then), the loop is started in a new task on `Executor()`: its first `Read` fails
  /// with ErrConnClosed, so the engine ends its client the usual way.
  void HandleWebsocket(HandoverFunc handler) override;

  /// Waits at most `limit` for `HandleWebsocket`; returns the receive loop, or nothing when it
  /// gave up. Runs on `Executor()`; called once.
  asio::awaitable<HandoverFunc> WaitHandover(std::chrono::steady_clock::duration limit);

  /// Runs the receive loop in a task of its own on `Executor()` and closes the connection once
  /// it ends. A loop that parks (`Park`) is run again when bytes, an error or the close come:
  /// meanwhile the connection waits as a registered socket, with no task.
  void RunLoop(HandoverFunc loop);
  /// True, on `Executor()` inside a loop that `RunLoop` runs, when nothing is buffered, the
  /// socket is drained and no read deadline is set.
  bool Park() noexcept override;

  /// Turns pings and the write timeout on as `options` say; nothing when both are zero. Both
  /// are checked by one sweep per event loop, a quarter of the shortest duration apart, so a
  /// ping or a close comes up to that much late. Call once, before the connection is used.
  void StartPings(const PingOptions& options);

  /// Reads and writes through `tls` (the session of a TLS listener's connection, its
  /// handshake done) instead of the bare socket; call before the connection is used.
  void UseTls(std::unique_ptr<http::TlsSession> tls);

  /// Makes this a connection that this end dialed, before it is used: no listener waits for
  /// the engine's hand-over, so `HandleWebsocket` runs the receive loop at once; `ahead` holds
  /// bytes read past the handshake's response (at most the read buffer's 4096).
  void Dialed(std::span<const std::uint8_t> ahead);

 private:
  class Deadline;
  class Watch;
  using DrainSignal = util::LeanChannel<void(boost::system::error_code)>;

  asio::awaitable<IoResult> readOnStrand(std::span<std::uint8_t> b);
  // Copies what `b` takes of the current message and releases the message once it is all out.
  std::size_t takeBuffered(std::span<std::uint8_t> b) noexcept;
  asio::awaitable<Error> nextMessage();
  asio::awaitable<Error> readMessage();
  asio::awaitable<Error> fill();
  // Drops the message, answers close 1009 and gives ErrInputBudget.
  asio::awaitable<Error> refuseForBudget();
  // One frame with `payload`; control frames (close, ping, pong) get at most a second.
  // What a frame is to the write path: control frames get at most a second, a close frame
  // ends the writing, and `CloseWith`'s own is the one frame that goes out while it closes.
  enum class FrameKind : std::uint8_t { Data, Control, Close, LastClose };
  asio::awaitable<Error> writeFrame(Opcode opcode, std::span<const std::uint8_t> payload,
                                    FrameKind kind = FrameKind::Data);
  asio::awaitable<Error> writeClose(int code, std::string_view reason,
                                    FrameKind kind = FrameKind::Close);
  // The one write path: writes what the socket takes at once; what it does not take waits in
  // `backlog_` behind earlier frames, and the call returns once its frame is written.
  template <class Buffers>
  asio::awaitable<Error> send(const Buffers& buffers, FrameKind kind);
  template <class Buffers>
  void appendBacklog(const Buffers& buffers, std::size_t skip);
  // Writes what the socket takes now, behind the backlog if there is one and after the held
  // frames; the rest goes into the backlog. False when some of it waits there; sets
  // `writeErr_` when the socket failed.
  template <class Buffers>
  bool writeSome(const Buffers& buffers, const Error& timeout);
  // `writeSome`, with a task of its own that writes what waits in the backlog.
  template <class Buffers>
  void writeOrQueue(const Buffers& buffers);
  // Keeps `buffers` back when holding is on and they fit; true when they were kept.
  template <class Buffers>
  bool hold(const Buffers& buffers);
  void releaseHeld() noexcept;
  // Waits until the backlog is written up to `mark`, writing it when no other call does.
  asio::awaitable<Error> waitWritten(std::uint64_t mark, Deadline& deadline, const Error& timeout);
  asio::awaitable<Error> flushTo(std::uint64_t mark, Deadline& deadline, const Error& timeout);
  // Wakes the calls waiting behind the writer and drops the backlog (nothing more is written).
  void releaseBacklog();
  std::optional<std::chrono::steady_clock::time_point> deadlineOf(
      const std::atomic<std::int64_t>& d) const;
  // Both false when the input budget refuses the memory.
  [[nodiscard]] bool appendMessage(std::span<const std::uint8_t> bytes);
  [[nodiscard]] bool reserveMessage(std::uint64_t incoming);
  [[nodiscard]] bool growMessage(std::size_t cap);
  void releaseMessage();
  void noteBacklog() noexcept;
  // A read would not wait for the peer: bytes at hand or an error or close to report.
  bool readReady() const noexcept;
  // Drops the parsed-out read buffer before a wait, which then holds none.
  void releaseReadBuffer() noexcept;
  // What reads and writes fail with once the socket is closed.
  Error closedError() const;
  // Keeps the first reason the connection ended for; later ones are dropped.
  void endWith(const Error& why);
  bool closed() const noexcept { return phase_.load() == Phase::Closed; }
  // Closed for silence: reads fail with ErrPongTimeout.
  bool pongTimedOut() const noexcept { return endErr_ == ErrPongTimeout; }
  void shutdown();
  // On the strand: pings the peer, at once when the socket takes it.
  void ping();
  void startCloseSilent();
  // On the strand: closes a connection whose backlog the socket stopped taking.
  void closeStuck();
  // The backlog waits and the socket took none of it since the last ping.
  bool writesStuck() const noexcept { return backlog_ && backlogWritten_ == writtenAtPing_; }
  // Writes one final frame straight to the socket, on the strand with nothing queued ahead
  // and no write deadline; false when it cannot. What the socket does not take waits in the
  // backlog; `err` is set when the socket failed.
  bool writeNow(Opcode op, std::span<const std::uint8_t> b, Error& err);
  // What `takeControlFrame` found at the head of the read buffer.
  enum class Ahead : std::uint8_t { Ping, Pong, Other };
  // Takes a whole ping or pong frame at the head of the read buffer through the parser (a
  // ping's payload is left in `ev`); `Other` for anything else, left for the read.
  Ahead takeControlFrame(Event& ev) noexcept;
  // After a wait: reads what came into the read buffer; false when nothing did (the socket is
  // drained) or the socket failed, which the next read reports (`heldEc_`).
  bool readAhead() noexcept;
  // Reads what woke the wait and takes the pings and pongs at its head, so that answering
  // keep-alives leaves an idle connection waiting where it waited, without the frames of a
  // read; true when nothing else came and the wait goes on. Anything else stays buffered for
  // the read, which then needs no system call of its own.
  asio::awaitable<bool> answerKeepAlives();
  asio::awaitable<void> closeSilent();
  bool onStrand() const noexcept;
  // The error a failed socket call leaves: the connection's own after `Close`, `timeout` when
  // the call's deadline passed, the close error 1006 when the peer's stream ended, else the
  // socket's error with its code.
  Error socketError(const boost::system::error_code& ec, bool timedOut, const Error& timeout) const;

  // What serialises the connection's work: its event loop itself when one thread runs it
  // (`ConnLimits::serialLoops`), else a strand straight on the io_context when there is one
  // (it fits in the executor without a heap wrapper, and completions take one queue hop
  // instead of one per nested strand). "On the strand" below means on this executor.
  asio::any_io_executor strand_;
  tcp::socket socket_;
  // On a TLS connection, what reads and writes the socket; null on a plain one, whose reads
  // and writes are the socket's own.
  std::unique_ptr<http::TlsSession> tls_;
  // The socket's non-blocking read and write, through `tls_` when there is one: the same
  // semantics either way (a short read drained the socket, the bytes written are gone).
  std::size_t readSocket(void* p, std::size_t n, boost::system::error_code& ec);
  template <class Buffers>
  std::size_t writeSocket(const Buffers& buffers, boost::system::error_code& ec);
  // Kept as endpoints: an `Addr` holds a string as well.
  tcp::endpoint local_;
  tcp::endpoint remote_;

  std::shared_ptr<InputBudget> budget_;
  std::size_t charged_ = 0;  // of `budget_`, for `msg_`
  std::shared_ptr<void> hold_;

  // The connection's life (see the top of this file); only `step` changes it.
  enum class Phase : std::uint8_t { Open, CloseSent, Closing, Closed };
  // The named transitions (see `step` for the table):
  //   SendClose    Open -> CloseSent            a close frame is written (not `CloseWith`'s)
  //   BeginClose   Open, CloseSent -> Closing   `CloseWith` starts
  //   Close        Open, CloseSent -> Closed    `Close`, or the backlog stuck
  //   FinishClose  Closing -> Closed            `CloseWith` is done
  enum class Step : std::uint8_t { SendClose, BeginClose, Close, FinishClose };
  // Takes step `s` when the phase allows it; `was` gets the phase it was taken from, or that
  // refused it.
  bool step(Step s, Phase* was = nullptr) noexcept;
  std::atomic<Phase> phase_{Phase::Open};
  // Why the connection ended, the first reason only (the write timeout, the pong timeout or
  // `CloseWith`'s close): what reads report once the socket is closed. On the strand.
  Error endErr_;
  std::atomic<std::uint64_t> unwritten_{0};

  FrameParser parser_;
  // A client's frames, masked: one copy of the payload, in a buffer kept for the next frame.
  // Only a client has one (the server's connections carry a null pointer, not the buffer).
  struct Masking {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t cap = 0;
  };
  std::unique_ptr<Masking> masking_;
  // Masks the frames with these payloads into `masking_`; valid until the next call, which
  // is why every write path hands it to the socket or the backlog before it awaits anything.
  asio::const_buffer maskFrames(Opcode op, std::span<const std::span<const std::uint8_t>> payloads);
  // Gives a large masking buffer back once the frame that needed it is out.
  void trimMasked() noexcept;
  std::unique_ptr<std::uint8_t[]> readBuf_;  // held only while bytes are there to read
  std::uint32_t readPos_ = 0;
  std::uint32_t readEnd_ = 0;
  // Payload of the current message when it did not arrive whole in `readBuf_`.
  std::unique_ptr<std::uint8_t[]> msg_;
  std::size_t msgSize_ = 0;
  std::size_t msgCap_ = 0;
  // The part of the current message not yet handed out by `Read`, in `readBuf_` or `msg_`.
  const std::uint8_t* cur_ = nullptr;
  std::size_t curLen_ = 0;
  // False once a read has drained the socket, until a wait reports it readable again: reads
  // and waits then skip a read that would find nothing.
  bool mayHaveBytes_ = false;
  // Which of the three executors `strand_` holds, found once: asking the type-erased
  // executor compares type names, several times per request.
  enum class Exec : std::uint8_t { Strand, Loop, AnyStrand };
  Exec exec_;
  // A socket error met by a read ahead of the engine's, reported by the next read.
  boost::system::error_code heldEc_;
  Error readErr_;
  Error writeErr_;
  // Frame bytes the socket has not taken yet, in order, from `pos` on, and the signal that
  // wakes the calls waiting behind the one writing them. Allocated only while the peer reads
  // slower than the server writes.
  struct backlogBuffer {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    std::shared_ptr<DrainSignal> drained;
  };
  std::unique_ptr<backlogBuffer> backlog_;
  std::uint64_t backlogQueued_ = 0;   // bytes ever put into the backlog
  std::uint64_t backlogWritten_ = 0;  // bytes of it the socket has taken
  std::atomic<std::uint64_t> written_{0};  // `backlogWritten_`, for the sweeper
  std::uint64_t writtenAtPing_ = 0;
  // The write side (see the top of this file). Holding ends at `FlushHeld` or when a frame
  // has to wait; it is refused while Flushing, when a backlog makes it useless.
  enum class Writer : std::uint8_t { Direct, Holding, Flushing };
  Writer writer_ = Writer::Direct;
  // Frames kept back while Holding; a pooled read-sized buffer, held only during a burst.
  std::uint32_t heldLen_ = 0;
  std::unique_ptr<std::uint8_t[]> held_;

  std::unique_ptr<Watch> watch_;  // only with pings or the write timeout on
  std::atomic<std::int64_t> readDeadline_{0};  // system clock ticks; 0 = none
  std::atomic<std::int64_t> writeDeadline_{0};

  // Where the engine's receive loop is (see the top of this file).
  enum class Loop : std::uint8_t { Awaited, Dialed, Kept, GaveUp, Running, Parking, Parked, Ended };
  Loop loop_ = Loop::Awaited;
  void takeHandover(HandoverFunc handler);
  HandoverFunc handover_;
  // Runs `loop`, and when it parks, waits for the socket with it; `woken` when the socket woke
  // a parked loop, whose keep-alives are answered first.
  asio::awaitable<void> serveLoop(HandoverFunc loop, bool woken);
  void spawnServe(HandoverFunc loop, bool woken);
  // Registers the wait of a parked loop, which moves the loop into it (a copy of the function
  // would allocate on every wake-up); false, with `loop` as it was, when it could not.
  bool park(HandoverFunc& loop) noexcept;
  asio::steady_timer* handoverWait_ = nullptr;  // `WaitHandover`'s, which a hand-over cancels
  // `HandleWebsocket` may come from any thread: the first one alone goes to the strand.
  std::atomic<bool> handedOver_{false};
};

}  // namespace nubo::websocket
