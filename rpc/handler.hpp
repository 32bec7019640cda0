#pragma once
/// The router and the per-connection settings and hooks: routes from method names to handler
/// chains, middlewares, message coders, connection hooks, and the receive and send steps.

#include "rpc/conn.hpp"
#include "rpc/error.hpp"
#include "rpc/proto.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nubo {

namespace util {
class InputBudget;
}

/// "input budget exceeded": a body would pass the handler's input budget; the peer gets
/// close 1009 where its connection has a close of that kind.
extern const Error ErrInputBudget;

class Client;
class Context;
using ClientPtr = std::shared_ptr<Client>;

/// One element of a handler chain.
using HandlerFunc = std::function<asio::awaitable<void>(Context&)>;
using ClientHook = std::function<void(const ClientPtr&)>;
using MessageHook = std::function<void(const ClientPtr&, const MessagePtr&)>;
/// Runs before each read or write of a connection; an error cancels that read or write.
using ConnHook = std::function<Error(StreamConn&)>;
using BufferFactory = std::function<Bytes(std::size_t size)>;
using ReaderWrapper = std::function<std::shared_ptr<Reader>(const std::shared_ptr<StreamConn>&)>;

/// What a push does to a client whose unsent bytes are at the handler's cap.
enum class SlowConsumer : std::uint8_t {
  Drop,   // the push is refused, as on a full send queue
  Close,  // the client is closed with 1008 (policy violation)
};

/// Counts kept by the clients of one handler; read from any thread.
struct ClientStats {
  /// Pushes refused because the send queue was full or the client at its byte cap.
  std::atomic<std::uint64_t> PushesDropped{0};
  /// Clients closed for being at their byte cap.
  std::atomic<std::uint64_t> SlowConsumersClosed{0};
};

/// Transforms messages on their way out (`Encode`, in registration order) and in (`Decode`,
/// last registered first).
class MessageCoder {
 public:
  virtual ~MessageCoder() = default;
  virtual MessagePtr Decode(const ClientPtr& client, MessagePtr msg) = 0;
  virtual MessagePtr Encode(const ClientPtr& client, MessagePtr msg) = 0;
};

/// A set-up mistake (bad or duplicate route); thrown while registering, never while serving.
class SetupError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// The router and connection settings. Configured before it serves, only read afterwards.
/// Most settings and hooks keep their defaults in this server; they are kept as the engine's
/// documented interface.
class Handler {
 public:
  virtual ~Handler() = default;

  virtual bool AsyncResponse() const = 0;
  virtual bool BatchRecv() const = 0;
  virtual bool BatchSend() const = 0;
  virtual void BeforeRecv(ConnHook h) = 0;
  /// Whether a hook runs before each `Recv`: a receive loop then waits inside `Recv`, after it.
  virtual bool HasBeforeRecv() const = 0;
  virtual void BeforeSend(ConnHook h) = 0;
  /// An independent copy: later changes to either leave the other as it is.
  virtual std::shared_ptr<Handler> Clone() const = 0;
  virtual const std::vector<std::shared_ptr<MessageCoder>>& Coders() const = 0;
  /// A buffer of `size` bytes from the buffer factory, or a new zero-filled one.
  virtual Bytes GetBuffer(std::size_t size) const = 0;

  /// Registers `method`. A first option of type bool makes the route async (its chain runs in
  /// a task of its own); other options are disregarded, kept because the engine's documented
  /// registration takes any. Throws `SetupError` for an empty, too long or already registered
  /// method.
  template <class... Opts>
  void Handle(std::string_view method, HandlerFunc cb, const Opts&... opts) {
    if (method.empty()) {
      throw SetupError(
          "empty('') method is reserved for [method not found], should use HandleNotFound to "
          "register '' handler");
    }
    handle(method, std::move(cb), firstBool(opts...));
  }

  virtual void HandleConnected(ClientHook h) = 0;
  virtual void HandleDisconnected(ClientHook h) = 0;
  virtual void HandleMessageDropped(MessageHook h) = 0;
  /// Replaces the automatic "method not found" answer with `cb`.
  virtual void HandleNotFound(HandlerFunc cb) = 0;
  virtual void HandleOverstock(MessageHook h) = 0;
  virtual void HandleSessionMiss(MessageHook h) = 0;
  virtual const std::string& LogTag() const = 0;
  virtual void OnConnected(const ClientPtr& c) const = 0;
  virtual void OnDisconnected(const ClientPtr& c) const = 0;
  /// Dispatches one received message; never fails towards its caller.
  virtual asio::awaitable<void> OnMessage(ClientPtr c, MessagePtr msg) const = 0;
  virtual void OnMessageDropped(const ClientPtr& c, const MessagePtr& msg) const = 0;
  virtual void OnOverstock(const ClientPtr& c, const MessagePtr& msg) const = 0;
  virtual void OnSessionMiss(const ClientPtr& c, const MessagePtr& msg) const = 0;
  /// Reads the next message of `c`'s stream.
  virtual asio::awaitable<std::pair<MessagePtr, Error>> Recv(Client& c) const = 0;
  virtual std::int64_t RecvBufferSize() const = 0;
  /// True when `Send` writes a message as it is (no before-send hook, no coders), so a client
  /// may hand it to its connection directly.
  virtual bool SendsAsIs() const { return false; }
  /// Writes one buffer; -1 and the hook's error when the before-send hook fails.
  virtual asio::awaitable<std::pair<std::int64_t, Error>> Send(
      StreamConn& conn, std::span<const std::uint8_t> buf) const = 0;
  /// Writes the buffers in order with the connection's `WriteV` (one gathered write where the
  /// transport can, else one `Write` per buffer, stopping at the first error).
  virtual asio::awaitable<std::pair<std::int64_t, Error>> SendN(
      StreamConn& conn, std::span<const std::span<const std::uint8_t>> bufs) const = 0;
  virtual std::int64_t SendQueueSize() const = 0;
  /// The largest message read from a peer, header included; a longer one ends the connection
  /// as an invalid body length. 67108864 (the wire format's largest) by default.
  virtual std::uint64_t MaxMessageSize() const = 0;
  virtual void SetMaxMessageSize(std::uint64_t size) = 0;
  /// Byte cap on a client's unsent data: its send queue plus what its connection has not
  /// written yet. 0 (the default): none. Read when a client is made.
  virtual std::uint64_t MaxUnsent() const = 0;
  virtual void SetMaxUnsent(std::uint64_t bytes) = 0;
  /// A bound shared with other handlers and transports on the bytes held for incoming messages
  /// (`util::InputBudget`). A body that is not at hand whole when its header is read grows
  /// as its bytes arrive, its capacity charged to the budget until the message is freed; past
  /// the budget the connection ends with `ErrInputBudget`. None (the default): bodies are
  /// allocated whole on their header, as always. Read at each message.
  /// Warnings one client's messages may cause per second (a method not found, a bad command,
  /// an answer nobody waits for); past it they are counted and reported in one line before the
  /// next warning that is logged. 0 (the default): every one is logged.
  virtual std::uint32_t PeerWarnings() const = 0;
  virtual void SetPeerWarnings(std::uint32_t perSecond) = 0;
  virtual const std::shared_ptr<util::InputBudget>& IncomingBudget() const = 0;
  virtual void SetIncomingBudget(std::shared_ptr<util::InputBudget> budget) = 0;
  /// What a push does at that cap; `SlowConsumer::Drop` by default.
  virtual nubo::SlowConsumer SlowConsumerPolicy() const = 0;
  virtual void SetSlowConsumer(nubo::SlowConsumer policy) = 0;
  /// The counts of this handler's clients; a clone starts its own.
  virtual ClientStats& Stats() const = 0;
  virtual void SetAsyncResponse(bool async) = 0;
  virtual void SetBatchRecv(bool batch) = 0;
  virtual void SetBatchSend(bool batch) = 0;
  virtual void SetBufferFactory(BufferFactory f) = 0;
  virtual void SetLogTag(std::string tag) = 0;
  virtual void SetReaderWrapper(ReaderWrapper w) = 0;
  virtual void SetRecvBufferSize(std::int64_t size) = 0;
  virtual void SetSendQueueSize(std::int64_t size) = 0;
  /// Adds a middleware: it runs after the callbacks of routes registered before it and before
  /// those of routes registered after it.
  virtual void Use(HandlerFunc f) = 0;
  virtual void UseCoder(std::shared_ptr<MessageCoder> coder) = 0;
  /// The reader a client reads from: the wrapper's result, or the connection itself.
  virtual std::shared_ptr<Reader> WrapReader(const std::shared_ptr<StreamConn>& conn) const = 0;

  /// Registration shared by `Handle` and `HandleNotFound`; `async` absent means the handler's
  /// `AsyncResponse`.
  virtual void handle(std::string_view method, HandlerFunc cb, std::optional<bool> async) = 0;
  /// A message record of `size` bytes with zeroed header bytes, its buffer from the factory or
  /// allocated with the record.
  virtual std::shared_ptr<Message> newMessageStorage(std::size_t size,
                                                     std::shared_ptr<Values> values) const = 0;

 private:
  static std::optional<bool> firstBool() { return std::nullopt; }
  template <class First, class... Rest>
  static std::optional<bool> firstBool(const First& first, const Rest&...) {
    if constexpr (std::is_same_v<First, bool>) {
      return first;
    } else {
      return std::nullopt;
    }
  }
};

/// A new handler with the default settings: log tag "[NUBO CLI]", batched receive and send,
/// 8192-byte receive buffer, 4096-message send queues.
std::shared_ptr<Handler> NewHandler();

/// The process-wide handler; `NewServer` clones it.
extern std::shared_ptr<Handler> DefaultHandler;

}  // namespace nubo
