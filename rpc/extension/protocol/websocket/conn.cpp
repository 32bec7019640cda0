#include "rpc/extension/protocol/websocket/conn.hpp"

#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/strand.hpp"
#include "base/sweep.hpp"
#include "http/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace nubo::websocket {

namespace {

// Close codes as error codes, in a category of their own: a close error carries its code.
class closeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket close"; }
  std::string message(int code) const override { return CloseErrorText(code, {}); }
};

boost::system::error_code closeCode(int code) {
  static const closeCategory category;
  return {code, category};
}

}  // namespace

const Error ErrCloseSent = Error::New("websocket: close sent");
const Error ErrReadLimit = Error::New("websocket: read limit exceeded");
const Error ErrOutOfMemory = Error::New("websocket: out of memory");
const Error ErrAbnormalClosure = Error::WithCode(
    CloseErrorText(CloseAbnormalClosure, "unexpected EOF"), closeCode(CloseAbnormalClosure));
const Error ErrConnClosed = Error::New("use of closed network connection");
const Error ErrWriteTimeout = Error::Temporary("websocket: write timeout");
const Error ErrDeadlineExceeded = Error::Temporary("i/o timeout");
const Error ErrPongTimeout = Error::WithCode("websocket: pong timeout", closeCode(1001));
const Error ErrInputBudget = Error::New("websocket: input budget exceeded");

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t ReadBufferSize = 4096;
constexpr auto ControlWriteLimit = std::chrono::seconds(1);

// Read buffers of connections waiting for bytes, kept per thread for the next busy one.
constexpr std::size_t ReadBufferPoolLimit = 64;
thread_local std::vector<std::unique_ptr<std::uint8_t[]>> readBufferPool;

std::unique_ptr<std::uint8_t[]> takeReadBuffer() {
  if (readBufferPool.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(ReadBufferSize);
  auto b = std::move(readBufferPool.back());
  readBufferPool.pop_back();
  return b;
}

void giveBackReadBuffer(std::unique_ptr<std::uint8_t[]> b) {
  if (b && readBufferPool.size() < ReadBufferPoolLimit) readBufferPool.push_back(std::move(b));
}

steady::time_point toSteady(std::int64_t systemTicks) {
  TimePoint t{TimePoint::duration(systemTicks)};
  return steady::now() +
         std::chrono::duration_cast<steady::duration>(t - std::chrono::system_clock::now());
}

nubo::Addr toAddr(const tcp::endpoint& e) { return nubo::Addr{"tcp", e.address(), e.port()}; }

using IoStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;

// A strand for a socket whose executor is not one to keep: a strand on a strand would cost
// a second queue hop per completion, so one over a type-erased executor is replaced by one on
// the executor underneath.
asio::any_io_executor strandFor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<AnyStrand>()) return util::StrandOn(s->get_inner_executor());
  return util::StrandOn(ex);
}

using IoExecutor = asio::io_context::executor_type;

// A socket whose executor already serialises its work (as the HTTP server gives its
// connections: a strand straight on an io_context, or with `serialLoops` a loop one thread
// runs) is kept as it is: re-homing it costs two epoll registrations.
bool adoptsExecutor(tcp::socket& socket, bool serialLoops) {
  const auto& ex = socket.get_executor();
  return ex.target<IoStrand>() != nullptr || (serialLoops && ex.target<IoExecutor>() != nullptr);
}

}  // namespace

// The deadline of one operation: when it passes, the operation bound to `slot()` is cancelled.
// Without a time point it never fires.
class Conn::Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::optional<steady::time_point> when) {
    if (!when) return;
    if (*when <= steady::now()) {
      passed_ = true;
      return;
    }
    state_ = std::make_shared<State>(ex);
    state_->timer.expires_at(*when);
    state_->timer.async_wait([s = state_](boost::system::error_code ec) {
      if (ec) return;
      s->fired = true;
      s->signal.emit(asio::cancellation_type::terminal);
    });
  }
  ~Deadline() {
    if (state_) state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  /// The time point was already past when the operation started.
  bool Passed() const noexcept { return passed_; }
  /// It passed while the operation ran (or before).
  bool Expired() const noexcept { return passed_ || (state_ && state_->fired); }
  asio::cancellation_slot Slot() {
    return state_ ? state_->signal.slot() : asio::cancellation_slot();
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  bool passed_ = false;
};

// The pings and the write timeout of one connection. The read path marks that bytes arrived;
// at each tick the sweeper turns that into the time the peer went quiet, and posts a ping, or
// the close for silence, to the connection's strand. It also reads the backlog's counters, and
// posts the close of a connection whose backlog the socket took none of for the write timeout.
class Conn::Watch final : public util::Sweeper::Entry {
 public:
  using Clock = util::Sweeper::Clock;

  Watch(Conn& conn, const PingOptions& options)
      : conn_(conn), options_(options), quietSince_(Clock::now()) {}
  ~Watch() { Leave(); }

  void Heard() noexcept {
    if (!heard_.load(std::memory_order_relaxed)) heard_.store(true, std::memory_order_relaxed);
  }

 private:
  void Sweep(Clock::time_point now) noexcept override {
    if (options_.writeTimeout.count() > 0) sweepWrites(now);
    if (options_.interval.count() > 0) sweepPings(now);
  }

  void sweepWrites(Clock::time_point now) noexcept {
    if (conn_.unwritten_.load(std::memory_order_relaxed) == 0) {
      stuckSince_.reset();
      closingStuck_ = false;
      return;
    }
    const std::uint64_t written = conn_.written_.load(std::memory_order_relaxed);
    if (!stuckSince_ || written != writtenSeen_) {
      stuckSince_ = now;
      writtenSeen_ = written;
      closingStuck_ = false;
      return;
    }
    if (!closingStuck_ && now - *stuckSince_ >= options_.writeTimeout) {
      closingStuck_ = post(&Conn::closeStuck);
    }
  }

  void sweepPings(Clock::time_point now) noexcept {
    if (heard_.load(std::memory_order_relaxed)) {
      heard_.store(false, std::memory_order_relaxed);
      quietSince_ = now;
      pingedAt_.reset();
      closing_ = false;
      return;
    }
    if (pingedAt_ && options_.timeout.count() > 0) {
      if (!closing_ && now - *pingedAt_ >= options_.timeout) closing_ = post(&Conn::startCloseSilent);
      return;
    }
    if (now - pingedAt_.value_or(quietSince_) >= options_.interval) {
      if (post(&Conn::ping)) pingedAt_ = now;
    }
  }

  bool post(void (Conn::*step)()) noexcept {
    try {
      auto self = conn_.weak_from_this().lock();
      if (!self) return false;  // on its way out
      // Posted: run here, the step would take the connection's strand under the sweeper's lock.
      asio::post(self->strand_, [self, step] { ((*self).*step)(); });
      return true;
    } catch (...) {
      return false;  // out of memory: the next tick tries again
    }
  }

  Conn& conn_;
  const PingOptions options_;
  std::atomic<bool> heard_{false};
  // The sweeper's own, under its lock.
  Clock::time_point quietSince_;
  std::optional<Clock::time_point> pingedAt_;
  bool closing_ = false;
  // Since when the backlog has waited with no byte of it taken, at `writtenSeen_` taken.
  std::optional<Clock::time_point> stuckSince_;
  std::uint64_t writtenSeen_ = 0;
  bool closingStuck_ = false;
};

Conn::Conn(tcp::socket socket, const ConnLimits& limits, std::shared_ptr<void> hold,
           const tcp::endpoint& local, const tcp::endpoint& remote)
    : strand_(adoptsExecutor(socket, limits.serialLoops) ? socket.get_executor()
                                                          : strandFor(socket.get_executor())),
      socket_(adoptsExecutor(socket, limits.serialLoops) ? std::move(socket)
                                                          : tcp::socket(strand_)),
      budget_(limits.budget),
      hold_(std::move(hold)),
      parser_(limits.maxMessage, limits.role),
      masking_(limits.role == Role::Client ? std::make_unique<Masking>() : nullptr),
      exec_(strand_.target<IoStrand>()    ? Exec::Strand
            : strand_.target<IoExecutor>() ? Exec::Loop
                                           : Exec::AnyStrand) {
  boost::system::error_code ec;
  if (socket.is_open()) {
    // Re-home the descriptor so that the socket's own executor is this connection's strand.
    const auto protocol = socket.local_endpoint(ec).protocol();
    auto fd = socket.release(ec);
    if (!ec) socket_.assign(protocol, fd, ec);
  }
  local_ = local.port() != 0 ? local : socket_.local_endpoint(ec);
  remote_ = remote.port() != 0 ? remote : socket_.remote_endpoint(ec);
  // A socket from the HTTP server has both already; each costs a system call per connection.
  if (!socket_.non_blocking()) {
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
  }
}

void Conn::UseTls(std::unique_ptr<http::TlsSession> tls) {
  tls_ = std::move(tls);
  // Plaintext the HTTP exchange did not read may wait in the session.
  if (tls_) mayHaveBytes_ = true;
}

std::size_t Conn::readSocket(void* p, std::size_t n, boost::system::error_code& ec) {
  if (tls_) [[unlikely]] return tls_->ReadSome(p, n, ec);
  return socket_.read_some(asio::buffer(p, n), ec);
}

template <class Buffers>
std::size_t Conn::writeSocket(const Buffers& buffers, boost::system::error_code& ec) {
  // Every byte the peer gets leaves here, so the records the loop holds go first: a peer
  // that has an answer finds the request's records written.
  log::Flush();
  if (tls_) [[unlikely]] return tls_->WriteSome(buffers, ec);
  return socket_.write_some(buffers, ec);
}

nubo::Addr Conn::LocalAddr() const { return toAddr(local_); }

nubo::Addr Conn::RemoteAddr() const { return toAddr(remote_); }

Conn::~Conn() {
  if (watch_) watch_->Leave();
  releaseMessage();
}

void Conn::StartPings(const PingOptions& options) {
  if (watch_) return;
  std::chrono::milliseconds shortest{0};
  const bool pings = options.interval.count() > 0;
  for (auto d : {pings ? options.interval : shortest, pings ? options.timeout : shortest,
                 options.writeTimeout}) {
    if (d.count() > 0 && (shortest.count() == 0 || d < shortest)) shortest = d;
  }
  if (shortest.count() == 0) return;
  PingOptions kept = options;
  if (!pings) kept.timeout = {};
  watch_ = std::make_unique<Watch>(*this, kept);
  util::Sweeper::For(strand_, shortest / 4).Add(*watch_);
}

void Conn::closeStuck() {
  // A close frame on its way closes the connection itself within its second.
  if (!backlog_ || !step(Step::Close)) return;
  endWith(ErrWriteTimeout);
  // Wakes the writer, which fails with ErrWriteTimeout, and the reader once its input is used.
  shutdown();
}

void Conn::ping() {
  writtenAtPing_ = backlogWritten_;
  // A peer that is not taking what was written gets no ping queued behind it; its silence
  // is timed all the same.
  if (phase_.load() != Phase::Open || writeErr_ || backlog_) return;
  // Written at once: a sweep pings many connections together, and a task for each would
  // leave the heap grown by all of them at one time.
  Error err;
  if (writeNow(Opcode::Ping, {}, err)) return;
  asio::co_spawn(
      strand_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await self->writeFrame(Opcode::Ping, {});
      },
      asio::detached);
}

void Conn::startCloseSilent() {
  asio::co_spawn(
      strand_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->closeSilent(); },
      asio::detached);
}

asio::awaitable<void> Conn::closeSilent() {
  if (phase_.load() != Phase::Open || readErr_ || pongTimedOut()) co_return;
  boost::system::error_code ec;
  if (!writesStuck() && (socket_.available(ec) != 0 || (tls_ && tls_->Pending()))) {
    // Bytes came that nobody has read yet: the peer spoke, the reader is busy. Not when the
    // reader is busy because the peer takes none of the answers: a peer that only sends is
    // not kept alive by its own unread input.
    watch_->Heard();
    co_return;
  }
  // Also what reads report once the send loop, failing, has closed the connection.
  endWith(ErrPongTimeout);
  watch_->Leave();
  co_await writeClose(1001, "pong timeout");
  // Wakes the reader, which fails with ErrPongTimeout, and any writer.
  socket_.close(ec);
}

bool Conn::onStrand() const noexcept {
  switch (exec_) {
    case Exec::Strand:
      return strand_.target<IoStrand>()->running_in_this_thread();
    case Exec::Loop:
      return strand_.target<IoExecutor>()->running_in_this_thread();
    case Exec::AnyStrand:
      break;
  }
  return strand_.target<AnyStrand>()->running_in_this_thread();
}

asio::awaitable<IoResult> Conn::Read(std::span<std::uint8_t> b) {
  if (onStrand()) co_return co_await readOnStrand(b);
  co_return co_await asio::co_spawn(strand_, readOnStrand(b), asio::use_awaitable);
}

asio::awaitable<void> Conn::WaitReadable() {
  if (!onStrand()) {
    co_await asio::co_spawn(strand_, WaitReadable(), asio::use_awaitable);
    co_return;
  }
  if (readReady()) co_return;
  releaseReadBuffer();
  Deadline deadline(strand_, deadlineOf(readDeadline_));
  for (;;) {
    if (deadline.Passed()) co_return;
    auto [ec] = co_await socket_.async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(deadline.Slot(), asio::as_tuple(asio::use_awaitable)));
    mayHaveBytes_ = true;
    // Pings and pongs are answered here, so a connection kept alive by them goes on waiting
    // without the frames of a read.
    if (ec || !co_await answerKeepAlives()) co_return;
  }
}

asio::awaitable<bool> Conn::answerKeepAlives() {
  for (;;) {
    if (readPos_ == readEnd_) {
      readPos_ = readEnd_ = 0;
      if (!readAhead()) {
        // The socket is drained: the wait goes on without a read buffer.
        giveBackReadBuffer(std::move(readBuf_));
        co_return !heldEc_ && !closed() && !pongTimedOut();
      }
    }
    Event ev;
    switch (takeControlFrame(ev)) {
      case Ahead::Other:
        co_return false;
      case Ahead::Pong:
        break;
      case Ahead::Ping:
        if (Error e = co_await writeFrame(Opcode::Pong, ev.payload); e && !e.temporary()) {
          co_return false;
        }
        break;
    }
  }
}

bool Conn::readAhead() noexcept {
  if (!mayHaveBytes_ || closed() || readErr_ || heldEc_) return false;
  if (!readBuf_) readBuf_ = takeReadBuffer();
  boost::system::error_code ec;
  const std::size_t n = readSocket(readBuf_.get(), ReadBufferSize, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    mayHaveBytes_ = false;
    return false;
  }
  // An error or the end of the stream is for the read to report.
  if (ec) {
    heldEc_ = ec;
    return false;
  }
  mayHaveBytes_ = n == ReadBufferSize;
  readEnd_ = static_cast<std::uint32_t>(n);
  if (watch_) watch_->Heard();
  return true;
}

Conn::Ahead Conn::takeControlFrame(Event& ev) noexcept {
  if (closed() || readErr_) return Ahead::Other;
  std::size_t used = 0;
  ev = parser_.NextKeepAlive({readBuf_.get() + readPos_, readEnd_ - readPos_}, used);
  readPos_ += static_cast<std::uint32_t>(used);
  switch (ev.kind) {
    case Event::Kind::Ping:
      return Ahead::Ping;
    case Event::Kind::Pong:
      return Ahead::Pong;
    default:
      // A frame the parser refused: it keeps the event for the read to act on.
      return Ahead::Other;
  }
}

bool Conn::InputPending() const noexcept {
  return curLen_ != 0 || readPos_ < readEnd_ || mayHaveBytes_;
}

bool Conn::readReady() const noexcept {
  return InputPending() || readErr_ || heldEc_ || closed();
}

void Conn::releaseReadBuffer() noexcept {
  // Everything read so far is parsed.
  readPos_ = readEnd_ = 0;
  giveBackReadBuffer(std::move(readBuf_));
}

bool Conn::TryWriteNow(std::span<const std::uint8_t> b, Error& err) {
  return writeNow(Opcode::Binary, b, err);
}

bool Conn::writeNow(Opcode op, std::span<const std::uint8_t> b, Error& err) {
  if (!onStrand() || backlog_ || writer_ == Writer::Flushing || phase_.load() != Phase::Open ||
      writeErr_ ||
      writeDeadline_.load() != 0) {
    return false;
  }
  if (masking_) {
    writeOrQueue(std::array<asio::const_buffer, 1>{maskFrames(op, std::span(&b, 1))});
    trimMasked();
    err = writeErr_;
    return true;
  }
  std::array<std::uint8_t, MaxHeaderSize> header;
  const std::size_t hn = EncodeHeader(header, true, op, b.size());
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header.data(), hn),
                                                  asio::buffer(b.data(), b.size())};
  writeOrQueue(buffers);
  err = writeErr_;
  return true;
}

template <class Buffers>
bool Conn::writeSome(const Buffers& buffers, const Error& timeout) {
  if (heldLen_ != 0) {
    // What was kept back goes first, in the same system call.
    boost::container::small_vector<asio::const_buffer, 24> all{
        asio::buffer(held_.get(), heldLen_)};
    all.insert(all.end(), asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    heldLen_ = 0;
    const bool written = writeSome(all, timeout);
    releaseHeld();
    return written;
  }
  std::size_t sent = 0;
  if (!backlog_) {
    boost::system::error_code ec;
    sent = writeSocket(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec) {
      // A frame may be cut off in the middle: nothing more can be written after it.
      writeErr_ = socketError(ec, false, timeout);
      return true;
    }
    if (sent == asio::buffer_size(buffers)) return true;
  }
  appendBacklog(buffers, sent);
  return false;
}

template <class Buffers>
void Conn::writeOrQueue(const Buffers& buffers) {
  if (writeSome(buffers, ErrDeadlineExceeded)) return;
  // The rest is written by a task of its own; later frames queue behind it.
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), mark = backlogQueued_]() -> asio::awaitable<void> {
        Deadline none(self->strand_, std::nullopt);
        if (co_await self->waitWritten(mark, none, ErrDeadlineExceeded)) self->Close();
      },
      asio::detached);
}

void Conn::HoldWrites(bool on) noexcept {
  if (!onStrand() || writer_ == Writer::Flushing) return;
  writer_ = on ? Writer::Holding : Writer::Direct;
}

void Conn::FlushHeld() noexcept {
  if (writer_ == Writer::Holding) writer_ = Writer::Direct;
  if (heldLen_ == 0) return;
  // Off the strand only when the writer is torn down with its event loop: nothing is sent then.
  if (onStrand() && phase_.load() == Phase::Open && !writeErr_) {
    writeOrQueue(std::array<asio::const_buffer, 0>{});
  }
  releaseHeld();
}

template <class Buffers>
bool Conn::hold(const Buffers& buffers) {
  const std::size_t n = asio::buffer_size(buffers);
  if (heldLen_ + n > ReadBufferSize) return false;
  if (!held_) held_ = takeReadBuffer();
  for (asio::const_buffer b : buffers) {
    if (b.size() != 0) std::memcpy(held_.get() + heldLen_, b.data(), b.size());
    heldLen_ += static_cast<std::uint32_t>(b.size());
  }
  return true;
}

void Conn::releaseHeld() noexcept {
  heldLen_ = 0;
  giveBackReadBuffer(std::move(held_));
}

bool Conn::TryReadFull(std::span<std::uint8_t> b) noexcept {
  if (curLen_ < b.size()) return false;
  takeBuffered(b);
  return true;
}

std::size_t Conn::takeBuffered(std::span<std::uint8_t> b) noexcept {
  const std::size_t n = std::min(b.size(), curLen_);
  if (n != 0) std::memcpy(b.data(), cur_, n);
  cur_ += n;
  curLen_ -= n;
  if (curLen_ == 0) releaseMessage();
  return n;
}

asio::awaitable<IoResult> Conn::readOnStrand(std::span<std::uint8_t> b) {
  if (curLen_ == 0) {
    if (readErr_) co_return IoResult{0, readErr_};
    // Frames already in the read buffer are not handed out after `Close` either.
    if (closed()) co_return IoResult{0, closedError()};
    releaseMessage();
    if (Error e = co_await nextMessage()) {
      readErr_ = e;
      releaseMessage();
      co_return IoResult{0, e};
    }
  }
  co_return IoResult{takeBuffered(b), Error{}};
}

asio::awaitable<Error> Conn::nextMessage() {
  // The message buffer grows as a peer's bytes arrive: when memory runs out, only this
  // connection fails.
  try {
    co_return co_await readMessage();
  } catch (const std::bad_alloc&) {
    // Answered below: a handler may not co_await.
  }
  releaseMessage();  // before the close, which may wait up to its limit
  try {
    co_await writeClose(CloseInternalServerErr, "internal server error");
  } catch (const std::bad_alloc&) {
    // The peer sees the connection end without a close frame.
  }
  co_return ErrOutOfMemory;
}

asio::awaitable<Error> Conn::readMessage() {
  // A message that arrives whole in the read buffer is handed out from there; only messages
  // spread over several reads or frames are gathered in `msg_`.
  std::span<const std::uint8_t> pending;
  auto flush = [&] {
    const bool ok = pending.empty() || appendMessage(pending);
    pending = {};
    return ok;
  };
  for (;;) {
    std::span<std::uint8_t> in;
    if (readBuf_) in = {readBuf_.get() + readPos_, readEnd_ - readPos_};
    std::size_t used = 0;
    Event ev = parser_.Next(in, used);
    readPos_ += static_cast<std::uint32_t>(used);
    switch (ev.kind) {
      case Event::Kind::Data:
        if (msgSize_ == 0 && pending.empty()) {
          pending = ev.payload;
        } else if (!flush() || !appendMessage(ev.payload)) {
          co_return co_await refuseForBudget();
        }
        break;
      case Event::Kind::MessageEnd:
        if (msgSize_ == 0) {
          cur_ = pending.data();
          curLen_ = pending.size();
        } else {
          if (!flush()) co_return co_await refuseForBudget();
          cur_ = msg_.get();
          curLen_ = msgSize_;
        }
        co_return Error{};
      case Event::Kind::NeedMore:
        if (!flush()) co_return co_await refuseForBudget();
        if (Error e = co_await fill()) {
          if (e == ErrInputBudget) co_return co_await refuseForBudget();
          co_return e;
        }
        break;
      case Event::Kind::Ping:
        if (Error e = co_await writeFrame(Opcode::Pong, ev.payload)) {
          // After a close frame of ours the read goes on to the peer's answer.
          const Phase p = phase_.load();
          if (p != Phase::CloseSent && p != Phase::Closing && !e.temporary()) co_return e;
        }
        break;
      case Event::Kind::Pong:
        break;
      case Event::Kind::Close: {
        Error closeErr = Error::WithCode(CloseErrorText(ev.code, ev.text), closeCode(ev.code));
        // The echo carries the peer's code, or nothing when it sent none.
        if (ev.code == CloseNoStatusReceived) {
          co_await writeFrame(Opcode::Close, {});
        } else {
          co_await writeClose(ev.code, {});
        }
        co_return closeErr;
      }
      case Event::Kind::ProtocolError: {
        Error err = Error::New("websocket: " + std::string(ev.text));
        co_await writeClose(ev.code, ev.text);
        co_return err;
      }
      case Event::Kind::TooBig:
        co_await writeClose(ev.code, ev.text);
        co_return ErrReadLimit;
    }
  }
}

asio::awaitable<Error> Conn::refuseForBudget() {
  releaseMessage();
  co_await writeClose(CloseMessageTooBig, {});
  co_return ErrInputBudget;
}

asio::awaitable<Error> Conn::fill() {
  if (closed()) co_return closedError();
  // A large payload goes straight into the message buffer instead of through the read buffer.
  const std::uint64_t direct = parser_.DataRemaining();
  const bool toMessage = direct >= ReadBufferSize;
  readPos_ = readEnd_ = 0;

  Deadline deadline(strand_, deadlineOf(readDeadline_));
  if (deadline.Passed()) co_return ErrDeadlineExceeded;
  for (;;) {
    std::span<std::uint8_t> into;
    if (toMessage) {
      if (!reserveMessage(direct)) co_return ErrInputBudget;
      into = {msg_.get() + msgSize_,
              static_cast<std::size_t>(std::min<std::uint64_t>(msgCap_ - msgSize_, direct))};
    } else {
      if (!readBuf_) readBuf_ = takeReadBuffer();
      into = {readBuf_.get(), ReadBufferSize};
    }
    // The socket is non-blocking: bytes already there are read at once, without a wait. After
    // a read that drained it, go straight to the wait, which reports bytes that came since.
    boost::system::error_code ec = asio::error::would_block;
    std::size_t n = 0;
    if (heldEc_) {
      ec = std::exchange(heldEc_, {});
    } else if (mayHaveBytes_) {
      n = readSocket(into.data(), into.size(), ec);
    }
    if (!ec) {
      mayHaveBytes_ = n == into.size();
      if (watch_) watch_->Heard();
      if (toMessage) {
        std::size_t used = 0;
        parser_.Next(into.first(n), used);  // a Data event for exactly these bytes, unmasked
        msgSize_ += n;
      } else {
        readEnd_ = static_cast<std::uint32_t>(n);
      }
      co_return Error{};
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return socketError(ec, deadline.Expired(), ErrDeadlineExceeded);
    }
    // An idle connection waits for bytes without holding a read buffer.
    if (!toMessage) giveBackReadBuffer(std::move(readBuf_));
    auto [wec] = co_await socket_.async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(deadline.Slot(), asio::as_tuple(asio::use_awaitable)));
    mayHaveBytes_ = true;
    if (wec) co_return socketError(wec, deadline.Expired(), ErrDeadlineExceeded);
  }
}

bool Conn::reserveMessage(std::uint64_t incoming) {
  // A frame that announces more than the budget has left is refused before its bytes come.
  if (budget_ && incoming > msgCap_ - msgSize_ &&
      !budget_->Fits(incoming - (msgCap_ - msgSize_))) {
    return false;
  }
  if (msgCap_ > msgSize_) return true;
  // Grow with what has arrived, never to what the peer announced.
  std::uint64_t cap = std::max<std::uint64_t>(2 * msgCap_, 4 * ReadBufferSize);
  cap = std::min<std::uint64_t>(cap, msgSize_ + incoming);
  return growMessage(static_cast<std::size_t>(cap));
}

bool Conn::appendMessage(std::span<const std::uint8_t> bytes) {
  if (msgCap_ - msgSize_ < bytes.size() &&
      !growMessage(std::max({2 * msgCap_, msgSize_ + bytes.size(), ReadBufferSize}))) {
    return false;
  }
  std::memcpy(msg_.get() + msgSize_, bytes.data(), bytes.size());
  msgSize_ += bytes.size();
  return true;
}

bool Conn::growMessage(std::size_t cap) {
  // The budget pays for the buffer's capacity, taken before the memory is.
  if (budget_ && !budget_->Take(cap - charged_)) return false;
  if (budget_) charged_ = cap;
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  if (msgSize_ != 0) std::memcpy(bigger.get(), msg_.get(), msgSize_);
  msg_ = std::move(bigger);
  msgCap_ = cap;
  return true;
}

void Conn::releaseMessage() {
  msg_.reset();
  msgSize_ = 0;
  msgCap_ = 0;
  if (charged_ != 0) budget_->Give(std::exchange(charged_, 0));
}

asio::awaitable<IoResult> Conn::Write(std::span<const std::uint8_t> b) {
  if (!onStrand()) {
    co_return co_await asio::co_spawn(strand_, Write(b), asio::use_awaitable);
  }
  if (Error err = co_await writeFrame(Opcode::Binary, b)) co_return IoResult{0, err};
  co_return IoResult{b.size(), Error{}};
}

asio::awaitable<IoResult> Conn::WriteV(std::span<const std::span<const std::uint8_t>> bufs) {
  if (!onStrand()) {
    co_return co_await asio::co_spawn(strand_, WriteV(bufs), asio::use_awaitable);
  }
  if (masking_) {
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    Error err = co_await send(std::array<asio::const_buffer, 1>{maskFrames(Opcode::Binary, bufs)},
                              FrameKind::Data);
    trimMasked();
    co_return IoResult{err ? 0 : total, err};
  }
  // Room for the send loop's largest batch without a heap allocation.
  boost::container::small_vector<std::array<std::uint8_t, MaxHeaderSize>, 10> headers(bufs.size());
  boost::container::small_vector<asio::const_buffer, 20> buffers;
  std::size_t total = 0;
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    std::size_t hn = EncodeHeader(headers[i], true, Opcode::Binary, bufs[i].size());
    buffers.emplace_back(headers[i].data(), hn);
    if (!bufs[i].empty()) buffers.emplace_back(bufs[i].data(), bufs[i].size());
    total += bufs[i].size();
  }
  if (buffers.empty()) co_return IoResult{0, Error{}};
  if (Error err = co_await send(buffers, FrameKind::Data)) co_return IoResult{0, err};
  co_return IoResult{total, Error{}};
}

asio::awaitable<Error> Conn::writeFrame(Opcode opcode, std::span<const std::uint8_t> payload,
                                        FrameKind kind) {
  if (kind == FrameKind::Data && opcode >= Opcode::Close) {
    kind = opcode == Opcode::Close ? FrameKind::Close : FrameKind::Control;
  }
  if (masking_) {
    Error err =
        co_await send(std::array<asio::const_buffer, 1>{maskFrames(opcode, std::span(&payload, 1))},
                      kind);
    trimMasked();
    co_return err;
  }
  std::array<std::uint8_t, MaxHeaderSize> header;
  std::size_t hn = EncodeHeader(header, true, opcode, payload.size());
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header.data(), hn),
                                            asio::buffer(payload.data(), payload.size())};
  co_return co_await send(buffers, kind);
}

asio::awaitable<Error> Conn::writeClose(int code, std::string_view reason, FrameKind kind) {
  std::array<std::uint8_t, MaxControlPayload> payload;
  payload[0] = static_cast<std::uint8_t>(code >> 8);
  payload[1] = static_cast<std::uint8_t>(code);
  std::size_t n = std::min(reason.size(), MaxControlPayload - 2);
  if (n != 0) std::memcpy(payload.data() + 2, reason.data(), n);
  co_return co_await writeFrame(Opcode::Close, std::span(payload.data(), 2 + n), kind);
}

template <class Buffers>
asio::awaitable<Error> Conn::send(const Buffers& buffers, FrameKind kind) {
  const Phase p = phase_.load();
  if (p == Phase::Closed) co_return ErrConnClosed;
  if (writeErr_) co_return writeErr_;
  // While closing, only `CloseWith`'s own close frame goes out.
  if (p == Phase::CloseSent || (p == Phase::Closing && kind != FrameKind::LastClose)) {
    co_return ErrCloseSent;
  }
  const bool control = kind != FrameKind::Data;

  // Control frames answer from the reading side: they get at most a second, waiting for the
  // frames ahead of them included.
  std::optional<steady::time_point> when = deadlineOf(writeDeadline_);
  if (control) {
    const steady::time_point limit = steady::now() + ControlWriteLimit;
    if (!when || limit < *when) when = limit;
  }
  const Error& timeoutErr = control ? ErrWriteTimeout : ErrDeadlineExceeded;
  if (when && *when <= steady::now()) co_return timeoutErr;

  if (writer_ == Writer::Holding && !control && !when && !backlog_ && hold(buffers)) {
    co_return Error{};
  }
  // Nothing queued ahead: the socket is non-blocking, and usually takes the whole frame now.
  const bool written = writeSome(buffers, timeoutErr);
  if (writeErr_) co_return writeErr_;
  if (kind == FrameKind::Close) step(Step::SendClose);
  if (written) co_return Error{};
  // Others may write while this call waits: none of that is held.
  if (writer_ == Writer::Holding) writer_ = Writer::Direct;
  // Only a frame that has to wait needs its deadline armed.
  Deadline deadline(strand_, when);
  co_return co_await waitWritten(backlogQueued_, deadline, timeoutErr);
}

template <class Buffers>
void Conn::appendBacklog(const Buffers& buffers, std::size_t skip) {
  if (!backlog_) backlog_ = std::make_unique<backlogBuffer>();
  auto& bytes = backlog_->bytes;
  if (backlog_->pos == bytes.size()) {
    bytes.clear();
    backlog_->pos = 0;
  }
  for (asio::const_buffer b : buffers) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    const auto* p = static_cast<const std::uint8_t*>(b.data()) + skip;
    bytes.insert(bytes.end(), p, p + (b.size() - skip));
    backlogQueued_ += b.size() - skip;
    skip = 0;
  }
  noteBacklog();
}

void Conn::noteBacklog() noexcept {
  unwritten_.store(backlog_ ? backlogQueued_ - backlogWritten_ : 0, std::memory_order_relaxed);
  written_.store(backlogWritten_, std::memory_order_relaxed);
}

asio::awaitable<Error> Conn::waitWritten(std::uint64_t mark, Deadline& deadline,
                                         const Error& timeout) {
  for (;;) {
    if (backlogWritten_ >= mark) co_return Error{};
    if (writeErr_) co_return writeErr_;
    if (closed()) co_return ErrConnClosed;
    // A deadline that passed before the wait began still ends the write side in `flushTo`:
    // the frame may be partly on the wire, and its rest must not follow later.
    if (writer_ != Writer::Flushing) {
      writer_ = Writer::Flushing;
      Error err = co_await flushTo(mark, deadline, timeout);
      writer_ = Writer::Direct;
      if (backlog_) {
        if (backlog_->drained) std::exchange(backlog_->drained, nullptr)->close();
        // Drained: a connection that keeps up holds no backlog.
        if (backlog_->pos == backlog_->bytes.size()) backlog_.reset();
      }
      co_return err;
    }
    if (deadline.Expired()) co_return timeout;
    // Another call is writing the frames ahead of this one (so there is a backlog); wait for
    // it to stop.
    if (!backlog_->drained) backlog_->drained = std::make_shared<DrainSignal>(strand_, 0);
    auto signal = backlog_->drained;
    co_await signal->async_receive(
        asio::bind_cancellation_slot(deadline.Slot(), asio::as_tuple(asio::use_awaitable)));
  }
}

asio::awaitable<Error> Conn::flushTo(std::uint64_t mark, Deadline& deadline, const Error& timeout) {
  boost::system::error_code ec;
  while (backlogWritten_ < mark && !deadline.Expired()) {
    std::tie(ec) = co_await socket_.async_wait(
        tcp::socket::wait_write,
        asio::bind_cancellation_slot(deadline.Slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec) break;
    backlogBuffer& b = *backlog_;
    const std::size_t n =
        writeSocket(asio::buffer(b.bytes.data() + b.pos, b.bytes.size() - b.pos), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) break;
    b.pos += n;
    backlogWritten_ += n;
    noteBacklog();
  }
  if (backlogWritten_ >= mark) co_return Error{};
  // A frame may be cut off in the middle: nothing more can be written after it.
  writeErr_ = socketError(ec, deadline.Expired(), timeout);
  releaseBacklog();
  co_return writeErr_;
}

Error Conn::socketError(const boost::system::error_code& ec, bool timedOut,
                        const Error& timeout) const {
  if (closed()) return closedError();
  if (pongTimedOut()) return ErrPongTimeout;
  if (timedOut) return timeout;
  if (ec == asio::error::eof) return ErrAbnormalClosure;
  return Error::From(ec);
}

void Conn::releaseBacklog() {
  if (!backlog_) return;
  if (backlog_->drained) backlog_->drained->close();
  backlog_.reset();
  noteBacklog();
}

std::optional<steady::time_point> Conn::deadlineOf(const std::atomic<std::int64_t>& d) const {
  if (std::int64_t ticks = d.load()) return toSteady(ticks);
  return std::nullopt;
}

Error Conn::closedError() const { return endErr_ ? endErr_ : ErrConnClosed; }

void Conn::endWith(const Error& why) {
  if (!endErr_) endErr_ = why;
}

bool Conn::step(Step s, Phase* was) noexcept {
  Phase from = phase_.load();
  for (;;) {
    if (was != nullptr) *was = from;
    Phase to = from;
    switch (s) {
      case Step::SendClose:
        if (from != Phase::Open) return false;
        to = Phase::CloseSent;
        break;
      case Step::BeginClose:
        if (from != Phase::Open && from != Phase::CloseSent) return false;
        to = Phase::Closing;
        break;
      case Step::Close:
        // A close frame on its way gets its second: `CloseWith` closes when it is written.
        if (from == Phase::Closing || from == Phase::Closed) return false;
        to = Phase::Closed;
        break;
      case Step::FinishClose:
        if (from != Phase::Closing) return false;
        to = Phase::Closed;
        break;
    }
    if (phase_.compare_exchange_weak(from, to)) return true;
  }
}

Error Conn::Close() {
  Phase was = Phase::Open;
  if (!step(Step::Close, &was)) return was == Phase::Closing ? Error{} : ErrConnClosed;
  asio::dispatch(strand_, [self = shared_from_this()] { self->shutdown(); });
  return Error{};
}

asio::awaitable<void> Conn::CloseWith(int code, std::string reason) {
  if (!onStrand()) {
    co_await asio::co_spawn(strand_, CloseWith(code, std::move(reason)), asio::use_awaitable);
    co_return;
  }
  Phase was = Phase::Open;
  if (!step(Step::BeginClose, &was)) co_return;
  auto self = shared_from_this();
  // After a close frame from the read side, none goes out again.
  if (was == Phase::Open) co_await writeClose(code, reason, FrameKind::LastClose);
  endWith(Error::WithCode(CloseErrorText(code, reason), closeCode(code)));
  step(Step::FinishClose);
  boost::system::error_code ignored;
  // FIN after the close frame (and TLS's close alert), so the peer reads it before the end of
  // the stream.
  if (tls_) tls_->Shutdown();
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  shutdown();
}

void Conn::shutdown() {
  if (watch_) watch_->Leave();
  boost::system::error_code ignored;
  // A call writing the backlog wakes with an error and wakes those waiting behind it.
  socket_.close(ignored);
  hold_.reset();
}

Error Conn::SetDeadline(TimePoint t) {
  if (Error e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

Error Conn::SetReadDeadline(TimePoint t) {
  if (closed()) return ErrConnClosed;
  readDeadline_.store(t.time_since_epoch().count());
  return Error{};
}

Error Conn::SetWriteDeadline(TimePoint t) {
  if (closed()) return ErrConnClosed;
  writeDeadline_.store(t.time_since_epoch().count());
  return Error{};
}

void Conn::HandleWebsocket(HandoverFunc handler) {
  if (!handler || handedOver_.exchange(true)) return;  // one receive loop per connection
  if (onStrand()) {
    // Taken on the connection's own strand: the wait for it need not start.
    takeHandover(std::move(handler));
    return;
  }
  asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->takeHandover(std::move(handler));
  });
}

void Conn::Dialed(std::span<const std::uint8_t> ahead) {
  loop_ = Loop::Dialed;
  mayHaveBytes_ = true;
  if (ahead.empty()) return;
  readBuf_ = takeReadBuffer();
  const std::size_t n = std::min(ahead.size(), ReadBufferSize);
  std::memcpy(readBuf_.get(), ahead.data(), n);
  readPos_ = 0;
  readEnd_ = static_cast<std::uint32_t>(n);
}

asio::const_buffer Conn::maskFrames(Opcode op,
                                    std::span<const std::span<const std::uint8_t>> payloads) {
  std::size_t total = 0;
  for (const auto& p : payloads) total += MaxMaskedHeaderSize + p.size();
  Masking& m = *masking_;
  if (total > m.cap) {
    m.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    m.cap = total;
  }
  std::size_t at = 0;
  for (const auto& p : payloads) {
    const auto key = NewMaskKey();
    at += EncodeMaskedHeader(std::span<std::uint8_t, MaxMaskedHeaderSize>(m.bytes.get() + at,
                                                                         MaxMaskedHeaderSize),
                             true, op, p.size(), key);
    MaskCopy({m.bytes.get() + at, p.size()}, p, key);
    at += p.size();
  }
  return asio::buffer(m.bytes.get(), at);
}

void Conn::trimMasked() noexcept {
  if (masking_->cap > 4 * ReadBufferSize) *masking_ = Masking{};
}

void Conn::takeHandover(HandoverFunc handler) {
  if (loop_ == Loop::GaveUp || loop_ == Loop::Dialed) {
    // No listener waits for it: a dialed connection runs it at once, and one whose wait gave
    // up runs it on the closed connection, where its first read fails and the engine ends its
    // client the usual way.
    RunLoop(std::move(handler));
    return;
  }
  handover_ = std::move(handler);
  loop_ = Loop::Kept;
  if (handoverWait_) handoverWait_->cancel();
}

asio::awaitable<HandoverFunc> Conn::WaitHandover(std::chrono::steady_clock::duration limit) {
  if (loop_ == Loop::Awaited) {
    asio::steady_timer timer(strand_, limit);
    handoverWait_ = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    handoverWait_ = nullptr;
  }
  if (loop_ != Loop::Kept) {
    loop_ = Loop::GaveUp;
    co_return nullptr;
  }
  co_return std::exchange(handover_, nullptr);
}

void Conn::RunLoop(HandoverFunc loop) { spawnServe(std::move(loop), false); }

void Conn::spawnServe(HandoverFunc loop, bool woken) {
  asio::co_spawn(strand_, serveLoop(std::move(loop), woken),
                 [](const std::exception_ptr& e) { util::RecoverFrom(e); });
}

bool Conn::Park() noexcept {
  if (!onStrand() || loop_ != Loop::Running || readReady() || pongTimedOut() ||
      readDeadline_.load() != 0) {
    return false;
  }
  loop_ = Loop::Parking;
  return true;
}

asio::awaitable<void> Conn::serveLoop(HandoverFunc loop, bool woken) {
  auto self = shared_from_this();
  if (woken && co_await answerKeepAlives() && park(loop)) co_return;
  for (;;) {
    loop_ = Loop::Running;
    try {
      co_await loop();
    } catch (...) {
      util::RecoverFrom(std::current_exception());
    }
    if (loop_ != Loop::Parking) break;
    // Where the wait cannot be registered, the loop runs on and waits in its read.
    if (park(loop)) co_return;
  }
  loop_ = Loop::Ended;
  Close();
}

bool Conn::park(HandoverFunc& loop) noexcept {
  struct Wake {
    std::shared_ptr<Conn> self;
    HandoverFunc loop;
    void operator()(const boost::system::error_code& ec) {
      self->mayHaveBytes_ = true;
      // An error or the close is left for the loop's read to report.
      self->spawnServe(std::move(loop), !ec);
    }
  };
  releaseReadBuffer();
  Wake wake{shared_from_this(), std::move(loop)};
  try {
    socket_.async_wait(tcp::socket::wait_read, std::move(wake));
    loop_ = Loop::Parked;
    return true;
  } catch (...) {
    // The wait's memory is taken before the handler moves into it: here it is still whole.
    if (wake.loop) loop = std::move(wake.loop);
    return false;
  }
}

}  // namespace nubo::websocket
