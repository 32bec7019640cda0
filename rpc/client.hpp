#pragma once
/// One live connection of the engine: its receive loop, its send queue and send loop, and the
/// tables that match responses to the calls waiting for them.

#include "base/lean_channel.hpp"
#include "rpc/codec/codec.hpp"
#include "rpc/conn.hpp"
#include "rpc/error.hpp"
#include "rpc/handler.hpp"
#include "rpc/proto.hpp"
#include "rpc/util/reader.hpp"
#include "rpc/util/value.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nubo {

/// A signal that is only ever closed: closing it wakes every waiter, then and later.
using CloseSignal = util::LeanChannel<void(boost::system::error_code)>;
/// A client's send queue.
using SendQueue = util::LeanChannel<void(boost::system::error_code, MessagePtr)>;

/// A client's channel, made on the connection's executor when it is first sent to or waited
/// on: pushes to an idle connection are written at once and few clients are ever waited on,
/// while a channel is larger than the rest of an idle client. Any thread.
template <class Channel>
class LazyChannel {
 public:
  LazyChannel(const std::shared_ptr<StreamConn>& conn, std::size_t capacity) noexcept
      : conn_(conn), capacity_(capacity) {}
  ~LazyChannel() { delete made_.load(); }
  LazyChannel(const LazyChannel&) = delete;
  LazyChannel& operator=(const LazyChannel&) = delete;

  template <class... Args>
  bool try_send(Args&&... args) {
    return get().try_send(std::forward<Args>(args)...);
  }
  template <class... Args>
  auto async_send(Args&&... args) {
    return get().async_send(std::forward<Args>(args)...);
  }
  template <class Token>
  auto async_receive(Token&& token) {
    return get().async_receive(std::forward<Token>(token));
  }
  /// False, taking nothing, while nothing was ever sent.
  template <class F>
  bool try_receive(F&& f) {
    Channel* c = made_.load(std::memory_order_acquire);
    return c != nullptr && c->try_receive(std::forward<F>(f));
  }
  void close() {
    closed_.store(true);
    if (Channel* c = made_.load()) c->close();
  }

 private:
  Channel& get() {
    if (Channel* c = made_.load(std::memory_order_acquire)) return *c;
    auto fresh = std::make_unique<Channel>(conn_->Executor(), capacity_);
    Channel* made = nullptr;
    if (!made_.compare_exchange_strong(made, fresh.get())) return *made;
    // A close that did not see the channel made is seen here.
    if (closed_.load()) fresh->close();
    return *fresh.release();
  }
  const std::shared_ptr<StreamConn>& conn_;  // the client's own `Conn`
  const std::size_t capacity_;
  std::atomic<Channel*> made_{nullptr};
  std::atomic<bool> closed_{false};
};

/// Opens a fresh connection for a client that dials out. Awaited: a dial must not hold up its
/// event loop.
using DialerFunc =
    std::function<asio::awaitable<std::pair<std::shared_ptr<StreamConn>, Error>>()>;
/// Runs once a dialing client is connected, before anything else may rely on the connection
/// (to authenticate again, to join topics again).
using ConnectedFunc = std::function<asio::awaitable<void>(ClientPtr)>;

/// The waits of a dialing client between its attempts to connect again: the first attempt
/// goes at once, each failure doubles the wait from `initial` up to `max`, and each wait is
/// drawn between half and all of that (jitter, so that clients of one server do not come back
/// all at once).
struct Backoff {
  Duration initial = std::chrono::seconds(1);
  Duration max = std::chrono::seconds(30);
};

/// A call waiting for its response: the response arrives on `done`; `done` closed without a
/// message means none will come.
struct rpcSession {
  std::uint64_t seq = 0;
  std::shared_ptr<SendQueue> done;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  std::shared_ptr<StreamConn> Conn;
  std::shared_ptr<const nubo::Codec> Codec;
  std::shared_ptr<nubo::Handler> Handler;
  std::shared_ptr<nubo::Reader> Reader;
  /// Set on a client that dials out: when its connection ends (not by `Close`, `Shutdown` or
  /// `Stop`), the client marks itself reconnecting, ends the calls that wait (they get
  /// `ErrClientReconnecting`), and dials again with `ReconnectBackoff` until it is connected
  /// or stopped; then the connect hooks and `OnConnect` run. Such a client swaps its
  /// connection on the connection's executor: a dialer gives connections on one executor, and
  /// the client is used from there.
  DialerFunc Dialer;
  ConnectedFunc OnConnect;
  nubo::Backoff ReconnectBackoff;
  Header Head;
  /// Answers bypass the send queue when set. Kept for the engine's interface; nothing in this
  /// server sets it.
  bool IsAsync = false;

  /// Queues `msg` for sending. `TimeZero` never waits (a full queue calls the overstock hook
  /// and gives `ErrClientOverstock`); `TimeForever` or a negative timeout waits for room or
  /// the stop; any other timeout gives `ErrClientTimeout` when it runs out first.
  /// With the handler's byte cap (`MaxUnsent`) reached, a `TimeZero` push is refused as on a
  /// full queue (`SlowConsumer::Drop`; waiting pushes keep the queue's own bound), or the
  /// client is closed with 1008 and the push gives `ErrClientStopped` (`SlowConsumer::Close`).
  asio::awaitable<Error> PushMsg(MessagePtr msg, Duration timeout);
  /// `PushMsg` with `TimeZero` for callers outside a coroutine (a fan-out pushes to thousands
  /// of clients in one task): never waits, never suspends; the byte cap applies as there.
  Error TryPushMsg(const MessagePtr& msg);
  /// Ends the connection once the messages queued so far are written: the peer then gets a
  /// close with `code` and `reason` where the transport has one (a WebSocket close frame), and
  /// the receive loop ends the client as on any closed connection. With the queue full, the
  /// close goes at once. Any task; the first call counts.
  void Close(int code, std::string reason);
  /// `ErrClientStopped`, `ErrClientReconnecting`, or no error.
  Error CheckState() const noexcept;

  /// Calls `method` on the peer with `v` as the body (as `Context::Write` encodes it) and
  /// waits for the answer. Returns the answer, with an error flagged answer's text as the
  /// error; or `ErrClientTimeout` when `timeout` passes first (`TimeForever`: no limit; zero
  /// or negative: `ErrClientInvalidTimeoutZero` / `...LessThanZero`), `ErrCallCancelled` when
  /// the caller's cancellation slot fires, `ErrClientStopped` when the client stops, and
  /// `ErrClientReconnecting` when the connection ends first (or while the client reconnects).
  /// The call's number is the client's next `seq`; an answer that comes too late goes to the
  /// session-miss hook.
  template <class T>
  asio::awaitable<std::pair<MessagePtr, Error>> Call(std::string_view method, const T& v,
                                                    Duration timeout) {
    const util::Body body = util::valueBody(Codec.get(), v);
    return call(newMessageBody(CmdRequest, method, body.bytes(), false, false, 0, Handler.get(),
                               nullptr),
                timeout);
  }
  /// Why the connection last ended: the read error, which for a close from the peer carries
  /// its code (`code()`) and reason; empty while it has not ended.
  Error EndError() const;
  /// Stops the client once: closes the connection, wakes everything waiting on it, runs the
  /// stop hook and the disconnect hooks. Any number of calls from any task.
  void Stop();
  bool Running() const noexcept { return running.load(std::memory_order_acquire); }
  /// Ends the client in order: the messages queued before the call are written, then the
  /// connection is closed with `code` and `reason` (`StreamConn::CloseWith`: a WebSocket close
  /// frame), or plainly when it has no such close. At `deadline` the client is stopped whatever is
  /// left. Returns once it stopped; a second call only waits.
  asio::awaitable<void> Shutdown(int code, std::string reason,
                                 std::chrono::steady_clock::time_point deadline);

  /// Per-connection values for the application; guarded by the client's lock. Kept as the way
  /// to the engine's documented `values`; nothing in this server uses them.
  /// For a warning this client's message causes: whether it may be logged under a cap of
  /// `perSecond` (0: none), and how many were held back since the last one logged. Called from
  /// the client's receive loop only.
  std::pair<bool, std::uint32_t> SampleWarning(std::uint32_t perSecond) noexcept;
  void SetValue(const std::string& key, std::any value);
  std::any GetValue(const std::string& key) const;

  std::optional<rpcSession> getSession(std::uint64_t seq);
  std::optional<rpcSession> deleteSession(std::uint64_t seq);
  std::optional<HandlerFunc> getAndDeleteAsyncHandler(std::uint64_t seq);
  void deleteAsyncHandler(std::uint64_t seq);
  // A dialing client empties both tables when its connection ends.
  void clearSession();
  void clearAsyncHandler();
  void dropMessage(const MessagePtr& msg);

  void run();
  void runWebsocket();
  asio::awaitable<std::pair<MessagePtr, Error>> call(std::shared_ptr<Message> msg,
                                                     Duration timeout);
  void initReader();
  asio::awaitable<void> recvLoop();
  asio::awaitable<void> sendLoop();
  asio::awaitable<void> normalSendLoop();
  asio::awaitable<void> batchSendLoop();
  asio::awaitable<Error> pushMessage(MessagePtr msg, asio::steady_timer& timer);

  /// Use `newClientWithConn`.
  Client(std::shared_ptr<StreamConn> conn, std::shared_ptr<const nubo::Codec> codec,
         std::shared_ptr<nubo::Handler> handler, std::function<void(const ClientPtr&)> onStop);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::atomic<bool> running{false};
  // Only a dialing client reconnects: true from the end of its connection to the next one.
  std::atomic<bool> reconnecting{false};
  mutable std::mutex mux;
  // Numbers the calls this side starts (`Call`).
  std::uint64_t seq = 0;
  std::unordered_map<std::uint64_t, rpcSession> sessionMap;
  std::unordered_map<std::uint64_t, HandlerFunc> asyncHandlerMap;
  LazyChannel<SendQueue> chSend;
  LazyChannel<CloseSignal> chClose;
  std::function<void(const ClientPtr&)> onStop;
  std::map<std::string, std::any> values;
  // The connection as a `WebsocketConn`, when it is one: it runs the receive loop handed to
  // it, and can hold the loop's idle wait (`Park`). Changes only with the connection.
  WebsocketConn* websocket_;
  // `websocket_`, when the loop reads the connection itself and may park; on the
  // connection's executor only.
  WebsocketConn* parker_ = nullptr;
  // The loop returned to its connection to wait; its next run goes on where it left off.
  bool recvParked_ = false;

 private:
  // Under `mux`: marks the client running, picks its reader and starts the send loop; false
  // when it already ran.
  // Under `mux`: hands the receive loop to `websocket_`, which runs it (and may park it).
  void handOverLocked();
  bool startLocked();
  // Takes a message that is already queued, without waiting.
  bool takeQueued(MessagePtr& msg);
  // A dialing client whose connection ended: starts `reconnectLoop`; false when the client
  // is to stop instead.
  bool startReconnect();
  asio::awaitable<void> reconnectLoop();
  // Takes a new connection and starts receiving on it; false when the client stopped.
  bool adopt(std::shared_ptr<StreamConn> conn);
  Duration backoffDelay(int attempt) const;
  Error endErr_;  // under `mux`
  // Writes `msg` straight to the connection when this runs on the connection's executor, no
  // send loop task runs, nothing is queued and no more input is at hand; false otherwise.
  bool sendNow(const MessagePtr& msg);
  // Messages in `chSend` as far as the send loop knows; never more than are really there
  // (for a moment below zero: see `pauseSender`).
  std::atomic<std::int64_t> queued_{0};

  // Byte cap on unsent data: kept only when the handler sets one.
  bool overCap(std::size_t incoming) const noexcept;
  enum class Refusal : std::uint8_t { QueueFull, OverCap };
  // A push refused: counted and handed to the overstock hook, or, at the byte cap under
  // `SlowConsumer::Close`, the client closed.
  Error refuse(const MessagePtr& msg, Refusal why);
  void closeSlowConsumer(std::uint64_t unsent);
  // One message of `len` bytes into / out of `chSend`, in the count and the byte cap.
  void countQueued(std::size_t len) {
    queued_.fetch_add(1);
    if (maxUnsent_ != 0) queuedBytes_.fetch_add(static_cast<std::int64_t>(len));
    wakeSender();
  }
  void countTaken(const MessagePtr& msg) noexcept {
    if (maxUnsent_ != 0) queuedBytes_.fetch_sub(static_cast<std::int64_t>(msg->Len()));
  }
  // Bytes queued and in the connection's backlog.
  std::uint64_t unsent() const noexcept;
  // Closes the connection with a close frame where it can; the send loop's way out after
  // `Close`, and the slow consumer's.
  asio::awaitable<void> closeConn(int code, std::string reason);
  // The first close asked for keeps its code and reason; false for every later one.
  bool claimClose(int code, std::string reason);
  // The send loop took the close marker: no more sending, and the connection closes.
  asio::awaitable<void> closeAtMarker();
  // Encodes `msgs` and starts their write, one gathered write for several; `buffers` is
  // scratch that must live until the write is done.
  asio::awaitable<std::pair<std::int64_t, Error>> encodeAndSend(
      std::span<MessagePtr> msgs, std::vector<std::span<const std::uint8_t>>& buffers);
  // After a write: counts what was sent, or closes the connection on an error.
  void wrote(const Error& err, std::span<const MessagePtr> msgs);
  const std::uint64_t maxUnsent_;
  const bool closeSlow_;
  // The warnings of the current one-second window (`SampleWarning`).
  std::uint32_t warnSince_ = 0;
  std::uint32_t warnLogged_ = 0;
  std::uint32_t warnSkipped_ = 0;
  std::atomic<std::int64_t> queuedBytes_{0};  // may dip below 0 for a moment
  std::atomic<bool> closing_{false};
  int closeCode_ = 0;  // for the send loop, written before the close marker is queued
  std::string closeReason_;
  // Pushes may be written straight to the connection: the handler sends them as they are.
  const bool sendsAsIs_;
  // The send loop runs only while messages wait: an idle client holds no task for it.
  enum class Sender : std::uint8_t {
    Unstarted,  // the client's loops were not started: pushes only queue
    Idle,       // no task: the next queued message starts one
    Active,     // a task runs, or is about to, and takes what is queued
    Ended,      // stopped or closed: nothing more is sent
  };
  std::atomic<Sender> sender_{Sender::Unstarted};
  const bool batchSend_;
  // Starts the send loop's task when none runs.
  void wakeSender();
  // The send loop found the queue empty: true when its task ends here, false when a message
  // came in between and the task goes on.
  bool pauseSender();
  // No more sending; logs the send loop's end once.
  void endSender();
  void claimSender() noexcept;
  // The send loop's next message; false when the client stopped or the queue is empty and
  // the task ends.
  bool nextQueued(MessagePtr& msg);
};

/// Makes the client for `conn`, logs its "Connected" line and starts it: the send loop then
/// runs on the connection's executor whenever messages wait, and the receive loop runs either
/// there or, for a `WebsocketConn`, handed to the connection to run.
ClientPtr newClientWithConn(std::shared_ptr<StreamConn> conn, std::shared_ptr<const Codec> codec,
                            std::shared_ptr<Handler> handler,
                            std::function<void(const ClientPtr&)> onStop);

}  // namespace nubo
