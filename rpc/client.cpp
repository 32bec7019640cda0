#include "rpc/client.hpp"

#include "rpc/log/log.hpp"
#include "rpc/metrics.hpp"
#include "rpc/util/guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

namespace nubo {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t maxBatch = 10;

std::size_t queueCapacity(std::int64_t size) {
  return static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
}

// Queued by `Client::Close`: the send loop closes the connection when it takes it.
const MessagePtr closeMarker = std::make_shared<const Message>(std::span<std::uint8_t>(), nullptr);

// Starts `loop` of `c` as a task of its own on the connection's executor, under the guard.
template <class Loop>
void spawnLoop(const ClientPtr& c, Loop loop) {
  // The completion handler holds the client until the loop ends.
  asio::co_spawn(c->Conn->Executor(), ((*c).*loop)(),
                 [c](const std::exception_ptr& e) { util::RecoverFrom(e); });
}

void countSent(const MessagePtr& m) noexcept {
  if (metrics::Enabled()) metrics::CountSent(m->Cmd(), m->Len());
}

}  // namespace

Client::Client(std::shared_ptr<StreamConn> conn, std::shared_ptr<const nubo::Codec> codec,
               std::shared_ptr<nubo::Handler> handler,
               std::function<void(const ClientPtr&)> stopHook)
    : Conn(std::move(conn)),
      Codec(std::move(codec)),
      Handler(std::move(handler)),
      chSend(Conn, queueCapacity(Handler->SendQueueSize())),
      chClose(Conn, 0),
      onStop(std::move(stopHook)),
      // The one question of what a connection is: the transport that runs the receive loop.
      websocket_(dynamic_cast<WebsocketConn*>(Conn.get())),
      maxUnsent_(Handler->MaxUnsent()),
      closeSlow_(Handler->SlowConsumerPolicy() == SlowConsumer::Close),
      sendsAsIs_(Handler->SendsAsIs()),
      batchSend_(Handler->BatchSend()) {}

Error Client::CheckState() const noexcept {
  if (!running.load(std::memory_order_acquire)) return ErrClientStopped;
  if (reconnecting.load(std::memory_order_acquire)) return ErrClientReconnecting;
  return Error();
}

bool Client::sendNow(const MessagePtr& msg) {
  // A push from the connection's own loop to an idle connection needs no trip through the send
  // loop. While more input is at hand the answers of this batch go through the queue, so the
  // send loop writes them together.
  if (!sendsAsIs_ || !Conn->OnExecutor() || sender_.load() != Sender::Idle ||
      queued_.load(std::memory_order_acquire) != 0 || Conn->InputPending()) {
    return false;
  }
  // After a close was asked for, nothing may pass the close marker or the close frame.
  if (reconnecting.load(std::memory_order_acquire) || closing_.load(std::memory_order_acquire)) {
    return false;
  }
  Error err;
  if (!Conn->TryWriteNow(msg->Buffer, err)) return false;
  wrote(err, std::span(&msg, 1));
  return true;
}

void Client::wrote(const Error& err, std::span<const MessagePtr> msgs) {
  // The receive loop sees the closed connection and stops the client.
  if (err) {
    Conn->Close();
    return;
  }
  for (const auto& m : msgs) countSent(m);
}

asio::awaitable<std::pair<std::int64_t, Error>> Client::encodeAndSend(
    std::span<MessagePtr> msgs, std::vector<std::span<const std::uint8_t>>& buffers) {
  // Not a coroutine: the handler's write is awaited by the send loop itself, with no frame of
  // its own per message.
  const auto& coders = Handler->Coders();
  if (!coders.empty()) {
    auto self = shared_from_this();
    for (auto& m : msgs) {
      for (const auto& coder : coders) m = coder->Encode(self, std::move(m));
    }
  }
  if (msgs.size() == 1) return Handler->Send(*Conn, msgs[0]->Buffer);
  buffers.clear();
  for (const auto& m : msgs) buffers.emplace_back(m->Buffer);
  return Handler->SendN(*Conn, buffers);
}

asio::awaitable<Error> Client::PushMsg(MessagePtr msg, Duration timeout) {
  if (Error err = CheckState()) co_return err;
  if (timeout < TimeZero) timeout = TimeForever;
  const std::size_t len = msg->Len();
  // A waiting push under `Drop` keeps the queue's own bound.
  if (maxUnsent_ != 0 && (closeSlow_ || timeout == TimeZero) && overCap(len)) {
    co_return refuse(msg, Refusal::OverCap);
  }
  if (sendNow(msg)) co_return Error();
  if (chSend.try_send(boost::system::error_code(), msg)) {
    countQueued(len);
    co_return Error();
  }
  // A queue closed by a `Stop` since the check above refuses as a stopped client.
  if (Error err = CheckState()) co_return err;
  if (timeout == TimeZero) co_return refuse(msg, Refusal::QueueFull);
  if (timeout == TimeForever) {
    auto r = co_await (chSend.async_send(boost::system::error_code(), msg, tupleAwaitable) ||
                       chClose.async_receive(tupleAwaitable));
    if (r.index() == 0 && !std::get<0>(std::get<0>(r))) {
      countQueued(len);
      co_return Error();
    }
    co_return ErrClientStopped;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  Error err = co_await pushMessage(std::move(msg), timer);
  timer.cancel();
  co_return err;
}

Error Client::TryPushMsg(const MessagePtr& msg) {
  if (Error err = CheckState()) return err;
  if (maxUnsent_ != 0 && overCap(msg->Len())) return refuse(msg, Refusal::OverCap);
  if (sendNow(msg)) return Error();
  if (chSend.try_send(boost::system::error_code(), msg)) {
    countQueued(msg->Len());
    return Error();
  }
  if (Error err = CheckState()) return err;
  return refuse(msg, Refusal::QueueFull);
}

Error Client::refuse(const MessagePtr& msg, Refusal why) {
  if (why == Refusal::OverCap && closeSlow_) {
    closeSlowConsumer(unsent());
    return ErrClientStopped;
  }
  Handler->Stats().PushesDropped.fetch_add(1, std::memory_order_relaxed);
  if (why == Refusal::QueueFull && metrics::Enabled()) {
    metrics::Add(metrics::Counter::PushesDroppedFull);
  }
  Handler->OnOverstock(shared_from_this(), msg);
  return ErrClientOverstock;
}

std::uint64_t Client::unsent() const noexcept {
  const std::int64_t queued = std::max<std::int64_t>(queuedBytes_.load(), 0);
  return static_cast<std::uint64_t>(queued) + Conn->Backlog();
}

bool Client::overCap(std::size_t incoming) const noexcept {
  const std::uint64_t waiting = unsent();
  // One message may pass the cap when nothing else waits: a cap below one message's size
  // must not silence the client for good.
  return waiting != 0 && waiting + incoming > maxUnsent_;
}

void Client::closeSlowConsumer(std::uint64_t unsent) {
  if (closing_.exchange(true)) return;
  Handler->Stats().SlowConsumersClosed.fetch_add(1, std::memory_order_relaxed);
  log::Warn("{}\t{}\tslow consumer: {} bytes unsent (cap {}), closing", Handler->LogTag(),
            Conn->RemoteAddr(), unsent, maxUnsent_);
  asio::co_spawn(Conn->Executor(),
                 util::SafeAwait(closeConn(ClosePolicyViolation, "slow consumer")),
                 [self = shared_from_this()](const std::exception_ptr&) {});
}

bool Client::claimClose(int code, std::string reason) {
  if (closing_.exchange(true)) return false;
  closeCode_ = code;
  closeReason_ = std::move(reason);
  return true;
}

void Client::Close(int code, std::string reason) {
  if (!Running() || !claimClose(code, std::move(reason))) return;
  if (chSend.try_send(boost::system::error_code(), closeMarker)) {
    countQueued(0);
    return;
  }
  asio::co_spawn(Conn->Executor(), util::SafeAwait(closeConn(closeCode_, closeReason_)),
                 [self = shared_from_this()](const std::exception_ptr&) {});
}

asio::awaitable<void> Client::closeConn(int code, std::string reason) {
  co_await Conn->CloseWith(code, std::move(reason));
}

asio::awaitable<Error> Client::pushMessage(MessagePtr msg, asio::steady_timer& timer) {
  const std::size_t len = msg->Len();
  auto r =
      co_await (chSend.async_send(boost::system::error_code(), std::move(msg), tupleAwaitable) ||
                timer.async_wait(tupleAwaitable) || chClose.async_receive(tupleAwaitable));
  switch (r.index()) {
    case 0:
      if (!std::get<0>(std::get<0>(r))) {
        countQueued(len);
        co_return Error();
      }
      co_return ErrClientStopped;
    case 1:
      co_return ErrClientTimeout;
    default:
      co_return ErrClientStopped;
  }
}

bool Client::takeQueued(MessagePtr& msg) {
  bool got = false;
  chSend.try_receive([&](boost::system::error_code ec, MessagePtr m) {
    got = !ec && m;
    msg = std::move(m);
  });
  if (got) {
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    countTaken(msg);
  }
  return got;
}

void Client::wakeSender() {
  // Most pushes find a task at work: a plain read spares them the locked exchange.
  if (sender_.load() != Sender::Idle) return;
  Sender idle = Sender::Idle;
  if (sender_.compare_exchange_strong(idle, Sender::Active)) {
    spawnLoop(shared_from_this(),
              batchSend_ ? &Client::batchSendLoop : &Client::normalSendLoop);
  }
}

bool Client::pauseSender() {
  Sender active = Sender::Active;
  if (!sender_.compare_exchange_strong(active, Sender::Idle)) return true;
  // A push that counted its message before the state turned idle saw the task running and
  // started none: this task takes that message. The count dips below zero while a push that
  // waited for room has its message in the queue but not yet counted; that push's own count
  // comes later and starts a task.
  if (queued_.load() <= 0) return true;
  Sender idle = Sender::Idle;
  return !sender_.compare_exchange_strong(idle, Sender::Active);
}

void Client::endSender() {
  const Sender was = sender_.exchange(Sender::Ended);
  if (was != Sender::Unstarted && was != Sender::Ended) {
    log::Debug("{}\t{}\tsendLoop stop", Handler->LogTag(), Conn->RemoteAddr());
  }
}

asio::awaitable<void> Client::sendLoop() {
  if (batchSend_) {
    co_await batchSendLoop();
  } else {
    co_await normalSendLoop();
  }
}

bool Client::nextQueued(MessagePtr& msg) {
  for (;;) {
    if (!running.load(std::memory_order_acquire)) return false;
    if (takeQueued(msg)) return true;
    if (pauseSender()) return false;
  }
}

void Client::claimSender() noexcept {
  // A loop started directly, not by a push, takes the role of the task.
  Sender unstarted = Sender::Unstarted;
  sender_.compare_exchange_strong(unstarted, Sender::Active);
}

asio::awaitable<void> Client::normalSendLoop() {
  auto self = shared_from_this();
  // Lets the push that started this task finish its turn first.
  co_await asio::post(Conn->Executor(), asio::use_awaitable);
  claimSender();
  std::vector<std::span<const std::uint8_t>> none;
  for (MessagePtr msg; nextQueued(msg);) {
    if (msg == closeMarker) {
      co_await closeAtMarker();
      co_return;
    }
    if (reconnecting.load(std::memory_order_acquire)) {
      dropMessage(msg);
      continue;
    }
    wrote((co_await encodeAndSend(std::span(&msg, 1), none)).second, std::span(&msg, 1));
  }
}

asio::awaitable<void> Client::closeAtMarker() {
  endSender();
  co_await closeConn(closeCode_, closeReason_);
}

asio::awaitable<void> Client::batchSendLoop() {
  auto self = shared_from_this();
  // Lets the push that started this task finish its turn first: the answers to a batch of
  // requests are then written together.
  co_await asio::post(Conn->Executor(), asio::use_awaitable);
  claimSender();
  // The batches of a backlog drained in one go are kept back and leave with the last one.
  struct HeldFlush {
    StreamConn& conn;
    ~HeldFlush() { conn.FlushHeld(); }
  } held{*Conn};
  // Grown on demand, and given back when the task ends with the queue empty.
  std::vector<MessagePtr> batch;
  std::vector<std::span<const std::uint8_t>> buffers;
  for (MessagePtr first; nextQueued(first);) {
    if (first == closeMarker) {
      co_await closeAtMarker();
      co_return;
    }
    batch.push_back(std::move(first));
    bool closeAfter = false;
    // Half of what waits, at most 10: a backlog drains in shrinking gathered writes.
    while (batch.size() < maxBatch &&
           static_cast<std::int64_t>(batch.size()) < queued_.load(std::memory_order_acquire)) {
      MessagePtr more;
      if (!takeQueued(more)) break;
      if (more == closeMarker) {
        closeAfter = true;
        break;
      }
      batch.push_back(std::move(more));
    }
    if (reconnecting.load(std::memory_order_acquire)) {
      for (const auto& m : batch) dropMessage(m);
      batch.clear();
      continue;
    }
    Conn->HoldWrites(queued_.load(std::memory_order_acquire) > 0);
    wrote((co_await encodeAndSend(batch, buffers)).second, batch);
    buffers.clear();
    batch.clear();
    if (closeAfter) {
      co_await closeAtMarker();
      co_return;
    }
  }
}

asio::awaitable<void> Client::Shutdown(int code, std::string reason,
                                       std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  if (!Running()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // A close already under way (a slow consumer, too many failed /auth) keeps its own code.
  if (claimClose(code, std::move(reason))) {
    // Behind every message already queued, so those are written before the close.
    auto r = co_await (
        chSend.async_send(boost::system::error_code(), closeMarker, tupleAwaitable) ||
        timer.async_wait(tupleAwaitable) || chClose.async_receive(tupleAwaitable));
    if (r.index() == 0 && !std::get<0>(std::get<0>(r))) countQueued(0);
  }
  // The peer answers the close and its end stops the receive loop, which stops the client.
  if (Running()) co_await (chClose.async_receive(tupleAwaitable) || timer.async_wait(tupleAwaitable));
  Stop();
}

bool Client::startLocked() {
  if (running.load(std::memory_order_acquire)) return false;
  running.store(true, std::memory_order_release);
  initReader();
  log::Debug("{}\t{}\tsendLoop start", Handler->LogTag(), Conn->RemoteAddr());
  sender_.store(Sender::Idle);
  if (queued_.load() > 0) wakeSender();
  return true;
}

void Client::run() {
  std::lock_guard lock(mux);
  if (startLocked()) spawnLoop(shared_from_this(), &Client::recvLoop);
}

void Client::runWebsocket() {
  std::lock_guard lock(mux);
  if (!startLocked()) return;
  if (websocket_ != nullptr) handOverLocked();
}

void Client::handOverLocked() {
  parker_ = Reader.get() == Conn.get() ? websocket_ : nullptr;
  // The transport keeps this function, and with it the client, alive while it runs the loop.
  websocket_->HandleWebsocket([self = shared_from_this()] { return self->recvLoop(); });
}

void Client::initReader() {
  Reader = Handler->BatchRecv() ? Handler->WrapReader(Conn) : Conn;
}

asio::awaitable<void> Client::recvLoop() {
  auto self = shared_from_this();
  const std::string& tag = Handler->LogTag();
  // A parked loop runs again when its connection has bytes, an error or the close for it, and
  // goes on to the read it would have waited in.
  bool resumed = std::exchange(recvParked_, false);
  if (!resumed) log::Debug("{}\t{}\trecvLoop start", tag, Conn->RemoteAddr());
  while (resumed || running.load(std::memory_order_acquire)) {
    // An idle connection waits for the peer by itself, without this task's frames.
    if (!resumed && parker_ != nullptr && !Handler->HasBeforeRecv() && parker_->Park()) {
      recvParked_ = true;
      co_return;
    }
    resumed = false;
    std::pair<MessagePtr, Error> received;
    try {
      received = co_await Handler->Recv(*this);
    } catch (...) {
      // Out of memory for a peer's message, or a failing reader: the connection ends as it
      // does on a read error, so the client's hooks run and nothing of it stays behind.
      received.second = Error::New(util::FailureText(std::current_exception()));
    }
    auto& [msg, err] = received;
    if (err) {
      log::Error("{}\t{}\tDisconnected: {}", tag, Conn->RemoteAddr(), err);
      {
        std::lock_guard lock(mux);
        endErr_ = err;
      }
      if (!Dialer || !startReconnect()) Stop();
      break;
    }
    if (metrics::Enabled()) metrics::CountReceived(msg->Cmd(), msg->Len());
    co_await Handler->OnMessage(self, std::move(msg));
  }
  log::Debug("{}\t{}\trecvLoop stop", tag, Conn->RemoteAddr());
}

void Client::Stop() {
  {
    std::lock_guard lock(mux);
    if (!running.load(std::memory_order_acquire)) return;
    running.store(false, std::memory_order_release);
    Conn->Close();
    chClose.close();
    // Wakes any push waiting for room; a send loop at work finds `running` cleared.
    chSend.close();
  }
  endSender();
  // The hooks run once (only the call that cleared `running` gets here) and without the lock,
  // so a hook may use the client's values or stop it again.
  auto self = shared_from_this();
  if (onStop) onStop(self);
  Handler->OnDisconnected(self);
}

Error Client::EndError() const {
  std::lock_guard lock(mux);
  return endErr_;
}

asio::awaitable<std::pair<MessagePtr, Error>> Client::call(std::shared_ptr<Message> msg,
                                                           Duration timeout) {
  using Result = std::pair<MessagePtr, Error>;
  if (timeout == TimeZero) co_return Result{nullptr, ErrClientInvalidTimeoutZero};
  if (timeout < TimeZero) co_return Result{nullptr, ErrClientInvalidTimeoutLessThanZero};
  if (Error err = CheckState()) co_return Result{nullptr, err};
  auto self = shared_from_this();
  const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  const auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  // Room for the one answer: the receive loop hands it over without waiting.
  auto done = std::make_shared<SendQueue>(ex, 1);
  std::uint64_t s = 0;
  {
    std::lock_guard lock(mux);
    s = ++seq;
    sessionMap.emplace(s, rpcSession{s, done});
  }
  msg->SetSeq(s);
  // The wait for room in the send queue counts against the call's time.
  if (Error err = co_await PushMsg(msg, timeout)) {
    deleteSession(s);
    co_return Result{nullptr, err};
  }
  asio::steady_timer timer(ex);
  if (timeout == TimeForever) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_at(start + timeout);
  }
  auto r = co_await (done->async_receive(tupleAwaitable) || timer.async_wait(tupleAwaitable) ||
                     chClose.async_receive(tupleAwaitable));
  deleteSession(s);
  if (cancelled.cancelled() != asio::cancellation_type::none) {
    co_return Result{nullptr, ErrCallCancelled};
  }
  switch (r.index()) {
    case 0: {
      auto [ec, reply] = std::get<0>(std::move(r));
      if (!ec && reply) {
        Error err = reply->IsError() ? reply->Error() : Error();
        co_return Result{std::move(reply), std::move(err)};
      }
      // Closed without an answer: the connection ended while the call waited.
      co_return Result{nullptr, Running() ? ErrClientReconnecting : ErrClientStopped};
    }
    case 1:
      co_return Result{nullptr, ErrClientTimeout};
    default:
      co_return Result{nullptr, ErrClientStopped};
  }
}

bool Client::startReconnect() {
  {
    std::lock_guard lock(mux);
    // A close asked for on this side ends the client as it would without a dialer.
    if (!running.load(std::memory_order_acquire) || closing_.load()) return false;
    reconnecting.store(true, std::memory_order_release);
  }
  spawnLoop(shared_from_this(), &Client::reconnectLoop);
  return true;
}

Duration Client::backoffDelay(int attempt) const {
  Duration d = std::max(ReconnectBackoff.initial, Duration(1));
  for (int i = 1; i < attempt && d < ReconnectBackoff.max; ++i) d *= 2;
  d = std::min(d, std::max(ReconnectBackoff.max, Duration(1)));
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> half(d.count() / 2, d.count());
  return Duration(half(rng));
}

asio::awaitable<void> Client::reconnectLoop() {
  auto self = shared_from_this();
  const std::string& tag = Handler->LogTag();
  const Addr addr = Conn->RemoteAddr();
  Conn->Close();
  // The calls that wait get no answer on a new connection: they end now.
  clearSession();
  clearAsyncHandler();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 1;; ++attempt) {
    if (!Running()) co_return;
    log::Info("{}\t{}\tReconnect Trying {}", tag, addr, attempt);
    auto [conn, err] = co_await Dialer();
    if (!err && conn) {
      if (!adopt(std::move(conn))) co_return;
      break;
    }
    log::Warn("{}\t{}\tReconnect failed: {}", tag, addr, err);
    timer.expires_after(backoffDelay(attempt));
    auto r = co_await (timer.async_wait(tupleAwaitable) || chClose.async_receive(tupleAwaitable));
    if (r.index() != 0) co_return;
  }
  log::Info("{}\t{}\tReconnected", tag, Conn->RemoteAddr());
  Handler->OnConnected(self);
  if (OnConnect) co_await OnConnect(self);
}

bool Client::adopt(std::shared_ptr<StreamConn> conn) {
  std::lock_guard lock(mux);
  if (!running.load(std::memory_order_acquire)) {
    conn->Close();
    return false;
  }
  Conn = std::move(conn);
  websocket_ = dynamic_cast<WebsocketConn*>(Conn.get());
  initReader();
  recvParked_ = false;
  reconnecting.store(false, std::memory_order_release);
  if (websocket_ != nullptr) {
    handOverLocked();
  } else {
    parker_ = nullptr;
    spawnLoop(shared_from_this(), &Client::recvLoop);
  }
  return true;
}

std::pair<bool, std::uint32_t> Client::SampleWarning(std::uint32_t perSecond) noexcept {
  if (perSecond == 0) return {true, 0};
  // A window of one second from its first warning; milliseconds that wrap stay comparable.
  const auto now = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
  if (warnLogged_ == 0 || now - warnSince_ >= 1000) {
    warnSince_ = now;
    warnLogged_ = 0;
  }
  if (warnLogged_ >= perSecond) {
    ++warnSkipped_;
    return {false, 0};
  }
  ++warnLogged_;
  return {true, std::exchange(warnSkipped_, 0)};
}

void Client::SetValue(const std::string& key, std::any value) {
  std::lock_guard lock(mux);
  values[key] = std::move(value);
}

std::any Client::GetValue(const std::string& key) const {
  std::lock_guard lock(mux);
  auto it = values.find(key);
  return it == values.end() ? std::any() : it->second;
}

std::optional<rpcSession> Client::getSession(std::uint64_t s) {
  std::lock_guard lock(mux);
  auto it = sessionMap.find(s);
  if (it == sessionMap.end()) return std::nullopt;
  return it->second;
}

std::optional<rpcSession> Client::deleteSession(std::uint64_t s) {
  std::lock_guard lock(mux);
  auto it = sessionMap.find(s);
  if (it == sessionMap.end()) return std::nullopt;
  rpcSession session = std::move(it->second);
  sessionMap.erase(it);
  return session;
}

void Client::clearSession() {
  std::lock_guard lock(mux);
  for (auto& [s, session] : sessionMap) {
    if (session.done) session.done->close();
  }
  sessionMap.clear();
}

std::optional<HandlerFunc> Client::getAndDeleteAsyncHandler(std::uint64_t s) {
  std::lock_guard lock(mux);
  auto it = asyncHandlerMap.find(s);
  if (it == asyncHandlerMap.end()) return std::nullopt;
  HandlerFunc cb = std::move(it->second);
  asyncHandlerMap.erase(it);
  return cb;
}

void Client::deleteAsyncHandler(std::uint64_t s) {
  std::lock_guard lock(mux);
  asyncHandlerMap.erase(s);
}

void Client::clearAsyncHandler() {
  std::lock_guard lock(mux);
  asyncHandlerMap.clear();
}

void Client::dropMessage(const MessagePtr& msg) {
  const std::uint64_t s = msg->Seq();
  if (msg->IsAsync()) {
    deleteAsyncHandler(s);
  } else if (auto session = deleteSession(s); session && session->done) {
    session->done->close();
  }
  Handler->OnMessageDropped(shared_from_this(), msg);
}

ClientPtr newClientWithConn(std::shared_ptr<StreamConn> conn, std::shared_ptr<const Codec> codec,
                            std::shared_ptr<Handler> handler,
                            std::function<void(const ClientPtr&)> onStop) {
  log::Info("{}\t{}\tConnected", handler->LogTag(), conn->RemoteAddr());
  auto c = std::make_shared<Client>(std::move(conn), std::move(codec), std::move(handler),
                                    std::move(onStop));
  if (c->websocket_ != nullptr) {
    c->runWebsocket();
  } else {
    c->run();
  }
  return c;
}

}  // namespace nubo
