/*
 * Implements the default message handler: the settings, hooks and middleware of an RPC endpoint,
 * plus the table that maps method names to handler chains. `Recv` turns bytes from a client's
 * reader into a message, under a shared input budget when one is set and the body has not arrived
 * yet. `OnMessage` then decodes it and either runs the route's chain or hands a response to the
 * call waiting for it. Chains are replaced by changed copies rather than edited. Setters and route
 * registration take no lock, so they must not run while other threads use the handler.
 */
#include "rpc/handler.hpp"

#include "base/budget.hpp"
#include "base/text.hpp"
#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "rpc/log/log.hpp"
#include "rpc/metrics.hpp"
#include "rpc/util/guard.hpp"
#include "rpc/util/reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace nubo {

const Error ErrInputBudget = Error::New("input budget exceeded");

namespace {

struct routerHandler {
  bool async = false;
  std::shared_ptr<const HandlerChain> handlers;
  // The method's handler-time histogram; the not-found route counts as "other".
  std::uint16_t metricSlot = metrics::OtherMethod;
};

// Lets the route table be searched with the method bytes of a message, without a string.
struct MethodHash {
  using is_transparent = void;
  // Stored names and looked-up views both pass through this hash, so equal text gives equal hashes
  // whichever type holds it.
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using RouteTable = std::unordered_map<std::string, routerHandler, MethodHash, std::equal_to<>>;

// Chain elements: each does its own work, then advances the chain as `Context::Next` does.
asio::awaitable<void> callThenNext(const HandlerFunc& f, Context& c) {
  co_await f(c);
  // The handler may already have advanced the chain itself; then nothing is left and this does
  // nothing.
  if (c.HasNext()) co_await c.Next();
}

// The returned coroutine refers to the captured `f` instead of copying it, so the chain element
// must stay alive until that coroutine has finished.
HandlerFunc chainElement(HandlerFunc f) {
  return [f = std::move(f)](Context& c) { return callThenNext(f, c); };
}

// Advances after the error reply because `Use` appends to existing chains, this one included:
// middleware added later still has to run.
asio::awaitable<void> notFoundThenNext(Context& c) {
  co_await c.Error(ErrMethodNotFound);
  if (c.HasNext()) co_await c.Next();
}

// Builds a new chain on each call, the middleware first and `last` at the end: two entries in
// `head` give a chain of three.
std::shared_ptr<const HandlerChain> chainOf(const std::vector<HandlerFunc>& head,
                                            const HandlerFunc& last) {
  auto chain = std::make_shared<HandlerChain>();
  chain->reserve(head.size() + 1);
  chain->insert(chain->end(), head.begin(), head.end());
  chain->push_back(last);
  return chain;
}

// The clock is read only when metrics are on; the chain runs inline, without a frame of its own.
struct handlerTimer {
  std::uint16_t slot;
  std::chrono::steady_clock::time_point start =
      metrics::Enabled() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  // A start at the clock's epoch means metrics were off when the timer was made, so switching them
  // on during a handler records no bogus duration. This is no destructor: a chain that throws is
  // not observed.
  void done() const noexcept {
    if (start != std::chrono::steady_clock::time_point{}) {
      metrics::ObserveHandler(slot, std::chrono::steady_clock::now() - start);
    }
  }
};

// Takes the context by value, so that the frame of the spawned task keeps it alive after
// `OnMessage` has returned.
asio::awaitable<void> runChain(ContextPtr ctx, std::uint16_t slot) {
  const handlerTimer timer{slot};
  co_await ctx->Next();
  timer.done();
}

class handler final : public Handler {
 public:
  bool AsyncResponse() const override { return asyncResponse; }
  bool BatchRecv() const override { return batchRecv; }
  bool BatchSend() const override { return batchSend; }
  void BeforeRecv(ConnHook h) override { beforeRecv = std::move(h); }
  bool HasBeforeRecv() const override { return static_cast<bool>(beforeRecv); }
  void BeforeSend(ConnHook h) override { beforeSend = std::move(h); }

  std::shared_ptr<Handler> Clone() const override {
    // The copy takes over settings, hooks, coders and middleware. The input budget is a shared
    // pointer, so original and clone draw on the same budget.
    auto h = std::make_shared<handler>(*this);
    // Without a new object the clone would count into the original's statistics.
    h->stats = std::make_shared<ClientStats>();
    // The table is present even when the source had none, but then it is empty and lacks the
    // default not-found route; `OnMessage` handles that case.
    h->routes.emplace();
    if (routes) {
      for (const auto& [method, route] : *routes) {
        h->routes->emplace(method,
                           routerHandler{route.async,
                                         std::make_shared<HandlerChain>(*route.handlers),
                                         route.metricSlot});
      }
    }
    return h;
  }

  const std::vector<std::shared_ptr<MessageCoder>>& Coders() const override { return msgCoders; }

  Bytes GetBuffer(std::size_t size) const override {
    if (bufferFactory) return bufferFactory(size);
    return Bytes{std::make_shared<std::uint8_t[]>(size), size};
  }

  // Connect and disconnect hooks add up over several calls, while the message hooks below replace
  // the previous one.
  void HandleConnected(ClientHook h) override { chainHook(onConnected, std::move(h)); }
  void HandleDisconnected(ClientHook h) override { chainHook(onDisConnected, std::move(h)); }
  void HandleMessageDropped(MessageHook h) override { onMessageDropped = std::move(h); }
  // The not-found handler lives in the route table under the empty name. No peer can call it
  // directly, as `OnMessage` drops messages with an empty method.
  void HandleNotFound(HandlerFunc cb) override { handle("", std::move(cb), std::nullopt); }
  void HandleOverstock(MessageHook h) override { onOverstock = std::move(h); }
  void HandleSessionMiss(MessageHook h) override { onSessionMiss = std::move(h); }
  const std::string& LogTag() const override { return logtag; }

  void OnConnected(const ClientPtr& c) const override {
    if (onConnected) onConnected(c);
  }
  void OnDisconnected(const ClientPtr& c) const override {
    if (onDisConnected) onDisConnected(c);
  }
  void OnMessageDropped(const ClientPtr& c, const MessagePtr& m) const override {
    if (onMessageDropped) onMessageDropped(c, m);
  }
  void OnOverstock(const ClientPtr& c, const MessagePtr& m) const override {
    if (onOverstock) onOverstock(c, m);
  }
  void OnSessionMiss(const ClientPtr& c, const MessagePtr& m) const override {
    if (onSessionMiss) onSessionMiss(c, m);
  }

  asio::awaitable<void> OnMessage(ClientPtr c, MessagePtr msg) const override;
  asio::awaitable<std::pair<MessagePtr, Error>> Recv(Client& c) const override;
  // Reads a body that is not at hand whole under the input budget.
  asio::awaitable<std::pair<MessagePtr, Error>> recvBudgeted(Client& c) const;

  std::int64_t RecvBufferSize() const override { return recvBufferSize; }

  // True only when nothing would have to run between the caller's bytes and the connection: any
  // send hook or coder makes it false.
  bool SendsAsIs() const override { return !beforeSend && msgCoders.empty(); }

  asio::awaitable<std::pair<std::int64_t, Error>> Send(
      StreamConn& conn, std::span<const std::uint8_t> buf) const override {
    if (beforeSend) {
      // A hook's error stops the send before a byte is written and is reported with a count of -1.
      if (Error err = beforeSend(conn)) co_return std::pair<std::int64_t, Error>{-1, err};
    }
    auto [n, err] = co_await conn.Write(buf);
    co_return std::pair<std::int64_t, Error>{static_cast<std::int64_t>(n), err};
  }

  asio::awaitable<std::pair<std::int64_t, Error>> SendN(
      StreamConn& conn, std::span<const std::span<const std::uint8_t>> bufs) const override {
    if (beforeSend) {
      if (Error err = beforeSend(conn)) co_return std::pair<std::int64_t, Error>{-1, err};
    }
    auto [n, err] = co_await conn.WriteV(bufs);
    co_return std::pair<std::int64_t, Error>{static_cast<std::int64_t>(n), err};
  }

  std::int64_t SendQueueSize() const override { return sendQueueSize; }
  std::uint64_t MaxMessageSize() const override { return maxMessageSize; }
  void SetMaxMessageSize(std::uint64_t size) override { maxMessageSize = size; }
  std::uint32_t PeerWarnings() const override { return peerWarnings; }
  void SetPeerWarnings(std::uint32_t perSecond) override { peerWarnings = perSecond; }
  std::uint64_t MaxUnsent() const override { return maxUnsent; }
  void SetMaxUnsent(std::uint64_t bytes) override { maxUnsent = bytes; }
  const std::shared_ptr<util::InputBudget>& IncomingBudget() const override {
    return inputBudget;
  }
  void SetIncomingBudget(std::shared_ptr<util::InputBudget> budget) override {
    inputBudget = std::move(budget);
  }
  SlowConsumer SlowConsumerPolicy() const override { return slowConsumer; }
  void SetSlowConsumer(SlowConsumer policy) override { slowConsumer = policy; }
  ClientStats& Stats() const override { return *stats; }
  void SetAsyncResponse(bool async) override { asyncResponse = async; }
  void SetBatchRecv(bool batch) override { batchRecv = batch; }
  void SetBatchSend(bool batch) override { batchSend = batch; }
  void SetBufferFactory(BufferFactory f) override { bufferFactory = std::move(f); }
  void SetLogTag(std::string tag) override { logtag = std::move(tag); }
  void SetReaderWrapper(ReaderWrapper w) override {
    defaultWrapper = false;
    wrapReader = std::move(w);
  }
  void SetRecvBufferSize(std::int64_t size) override { recvBufferSize = size; }
  void SetSendQueueSize(std::int64_t size) override { sendQueueSize = size; }

  void Use(HandlerFunc f) override {
    if (!f) return;
    HandlerFunc element = chainElement(std::move(f));
    // Kept for routes registered later; the loop below adds it to those that exist. The order of
    // calls therefore matters: `Use(a)`, a route `m`, then `Use(b)` gives the chain a, m, b, so b
    // runs after the handler.
    middles.push_back(element);
    if (!routes) return;
    for (auto& [method, route] : *routes) {
      // Changes a copy, since a context may still be working through the old chain.
      auto chain = std::make_shared<HandlerChain>(*route.handlers);
      chain->push_back(element);
      route = routerHandler{route.async, std::move(chain), route.metricSlot};
    }
  }

  void UseCoder(std::shared_ptr<MessageCoder> coder) override {
    if (coder) msgCoders.push_back(std::move(coder));
  }

  std::shared_ptr<Reader> WrapReader(const std::shared_ptr<StreamConn>& conn) const override {
    if (defaultWrapper) {
      // A connection that buffers its input already is read from its own buffer: a second
      // buffer would copy every byte once more.
      if (conn->BuffersInput()) return conn;
      // The buffer size is read at each call, so a change applies to later connections.
      const auto size = static_cast<std::size_t>(std::max<std::int64_t>(recvBufferSize, 16));
      // The floor of 16 also covers a zero or negative setting; a negative one would become a huge
      // size in the cast.
      return std::make_shared<util::BufferedReader>(conn, size);
    }
    if (wrapReader) return wrapReader(conn);
    return conn;
  }

  // Registers `cb` behind the middleware known so far. Throws `SetupError` for a name that is too
  // long or already taken, and leaves an existing route as it was.
  void handle(std::string_view method, HandlerFunc cb, std::optional<bool> async) override {
    if (!routes) routes.emplace();
    if (method.size() > MaxMethodLen) {
      throw SetupError(
          fmt::format("invalid method length {}(> MaxMethodLen {})", method.size(), MaxMethodLen));
    }
    // The first registration also installs the default not-found route, so that a request for an
    // unknown method runs the middleware too.
    if (routes->find(std::string_view()) == routes->end()) {
      routes->emplace(std::string(), routerHandler{false, chainOf(middles, notFoundElement())});
    }
    // The empty name is exempt, which lets `HandleNotFound` replace the default route, and do so
    // more than once.
    if (!method.empty() && routes->find(method) != routes->end()) {
      throw SetupError(fmt::format("handler exist for method {} ", method));
    }
    // The default is read now: a later `SetAsyncResponse` does not change routes already
    // registered.
    const bool isAsync = async.value_or(asyncResponse);
    const std::uint16_t slot = method.empty() ? metrics::OtherMethod : metrics::MethodSlot(method);
    (*routes)[std::string(method)] =
        routerHandler{isAsync, chainOf(middles, chainElement(std::move(cb))), slot};
  }

  std::shared_ptr<Message> newMessageStorage(std::size_t size,
                                             std::shared_ptr<Values> values) const override {
    if (!bufferFactory) return detail::plainMessage(size, std::move(values));
    Bytes b = bufferFactory(size);
    // The view has to be taken before `b` is moved into the message, which empties its pointer.
    // The message then owns the memory its view refers to.
    const std::span<std::uint8_t> buf(b.data.get(), b.size);
    return std::make_shared<Message>(buf, std::move(values), std::move(b));
  }

 private:
  static HandlerFunc notFoundElement() {
    return [](Context& c) { return notFoundThenNext(c); };
  }
  // Appends `f` behind the hooks already set, so they run in the order of registration. An empty
  // `f` is ignored and cannot clear the earlier ones.
  static void chainHook(ClientHook& hook, ClientHook f) {
    if (!f) return;
    if (!hook) {
      hook = std::move(f);
      return;
    }
    hook = [prev = std::move(hook), f = std::move(f)](const ClientPtr& c) {
      prev(c);
      f(c);
    };
  }
  // Returns null for an unknown method and also when no table exists yet. The pointer refers into
  // the table and is valid as long as that entry stays.
  const routerHandler* find(std::string_view method) const {
    if (!routes) return nullptr;
    auto it = routes->find(method);
    return it == routes->end() ? nullptr : &it->second;
  }

  std::string logtag = "[NUBO CLI]";
  bool batchRecv = true;
  bool batchSend = true;
  bool asyncResponse = false;
  std::int64_t recvBufferSize = 8192;
  std::int64_t sendQueueSize = 4096;
  // The limit counts the header as well as the body; this default admits the largest body the
  // protocol allows.
  std::uint64_t maxMessageSize = HeadLen + MaxBodyLen;
  std::uint64_t maxUnsent = 0;
  // Null means no budget: `Recv` then allocates a message's storage as soon as its length is
  // known.
  std::shared_ptr<util::InputBudget> inputBudget;
  std::uint32_t peerWarnings = 0;
  // A warning caused by `c`'s message, within its share of `peerWarnings`.
  template <class... A>
  void peerWarn(Client& c, fmt::format_string<A...> f, A&&... a) const {
    // Tested before sampling, so that warnings the logger would discard do not use up the client's
    // share.
    if (!log::DefaultLogger || !log::DefaultLogger->Enabled(log::LevelWarn)) return;
    const auto [logged, skipped] = c.SampleWarning(peerWarnings);
    if (!logged) return;
    // Skipped warnings are reported together with the next one that gets through, not at the
    // moment they are dropped.
    if (skipped != 0) {
      log::Warn("{}\t{}\t{} warnings not logged (over {} a second)", logtag, c.Conn->RemoteAddr(),
                skipped, peerWarnings);
    }
    log::Warn(f, std::forward<A>(a)...);
  }
  SlowConsumer slowConsumer = SlowConsumer::Drop;
  std::shared_ptr<ClientStats> stats = std::make_shared<ClientStats>();
  ClientHook onConnected;
  ClientHook onDisConnected;
  MessageHook onOverstock;
  MessageHook onMessageDropped;
  MessageHook onSessionMiss;
  ConnHook beforeRecv;
  ConnHook beforeSend;
  BufferFactory bufferFactory;
  // The default wrapper is a buffered reader of `recvBufferSize`; `SetReaderWrapper` replaces
  // it (an empty one makes clients read the bare connection).
  bool defaultWrapper = true;
  ReaderWrapper wrapReader;
  // The elements are already wrapped by `chainElement`; wrapping them again when a route is built
  // would advance the chain twice.
  std::vector<HandlerFunc> middles;
  std::vector<std::shared_ptr<MessageCoder>> msgCoders;
  // Absent until the first registration or a `Clone`; until then `Use` only records its
  // middleware.
  std::optional<RouteTable> routes;
};

asio::awaitable<void> handler::OnMessage(ClientPtr c, MessagePtr msg) const {
  try {
    // The coder registered last decodes first. With A and then B registered, B's `Decode` sees the
    // received message and A's sees B's result, so the sending side must encode with A before B.
    for (auto it = msgCoders.rbegin(); it != msgCoders.rend(); ++it) msg = (*it)->Decode(c, msg);

    const std::size_t len = msg->MethodLen();
    // The comparison with `HeadLen` comes before the subtraction, which could otherwise go below
    // zero. With the 16-byte header, a 20-byte message has room for a method of at most 4 bytes,
    // so a length of 5 is dropped.
    if (len == 0 || len > MaxMethodLen || msg->Len() < HeadLen || len > msg->Len() - HeadLen) {
      peerWarn(*c, "{} OnMessage: invalid request method length {}, dropped", logtag, len);
      co_return;
    }

    const std::uint8_t cmd = msg->Cmd();
    switch (cmd) {
      case CmdRequest:
      case CmdNotify: {
        if (const routerHandler* route = find(msg->method())) {
          // `c` can be moved because this branch returns without using it again; the not-found
          // branch below copies it, as its warning still needs the client.
          auto ctx = newContext(std::move(c), msg, msg->values, route->handlers);
          if (route->async) {
            // The chain gets a task of its own on the same executor, so this coroutine ends
            // without waiting for it. An exception in the chain therefore does not reach the catch
            // below.
            asio::co_spawn(co_await asio::this_coro::executor,
                           util::SafeAwait(runChain(std::move(ctx), route->metricSlot)),
                           asio::detached);
          } else {
            const handlerTimer timer{route->metricSlot};
            // A synchronous route is awaited, so `OnMessage` does not finish before the chain does
            // or suspends it no longer.
            co_await ctx->Next();
            timer.done();
          }
          co_return;
        }
        // Only a request is answered; a notification for an unknown method just leaves the
        // warning.
        if (cmd == CmdRequest) {
          if (const routerHandler* notFound = find(std::string_view())) {
            auto ctx = newContext(c, msg, msg->values, notFound->handlers);
            const handlerTimer timer{metrics::OtherMethod};
            co_await ctx->Next();
            timer.done();
          } else {
            // Reached when the table is absent or empty, as after cloning a handler without
            // routes. The error is sent directly, with no middleware.
            auto ctx = newContext(c, msg, msg->values, nullptr);
            co_await ctx->Error(ErrMethodNotFound);
          }
        }
        peerWarn(*c, "{} OnMessage: invalid method: [{}], no handler", logtag,
                  util::Escaped{msg->method()});
        co_return;
      }
      case CmdResponse: {
        const std::uint64_t seq = msg->Seq();
        if (msg->IsAsync()) {
          // Looking the callback up also removes it, so a second response with the same sequence
          // number counts as a session miss.
          if (auto cb = c->getAndDeleteAsyncHandler(seq)) {
            auto ctx = newContext(c, msg, msg->values, nullptr);
            co_await (*cb)(*ctx);
          } else {
            OnSessionMiss(c, msg);
            peerWarn(*c, "{} OnMessage: async handler not exist or expired", logtag);
          }
        } else {
          // Never waits for the caller, so a peer cannot stall this loop: an answer the
          // call's queue has no room for (a second one for the same call) is a miss.
          auto session = c->getSession(seq);
          if (session && session->done->try_send(boost::system::error_code(), msg)) {
            co_return;
          }
          OnSessionMiss(c, msg);
          peerWarn(*c, "{} OnMessage: session not exist or expired", logtag);
        }
        co_return;
      }
      default:
        peerWarn(*c, "{} OnMessage: invalid cmd [{}]", logtag, cmd);
        co_return;
    }
  } catch (...) {
    // Has to stay inside the catch block, where the exception is still the current one.
    util::Recover();
  }
}

asio::awaitable<std::pair<MessagePtr, Error>> handler::Recv(Client& c) const {
  using Result = std::pair<MessagePtr, Error>;
  if (beforeRecv) {
    // A hook's error ends the receive before anything is read from the connection.
    if (Error err = beforeRecv(*c.Conn)) co_return Result{nullptr, err};
  }
  // Messages already buffered are taken without a nested read; an idle connection waits here,
  // not deep in a read.
  if (!c.Reader->TryReadFull(c.Head.bytes)) {
    co_await c.Reader->WaitReadable();
    if (Error err = co_await util::ReadFull(*c.Reader, c.Head.bytes)) {
      co_return Result{nullptr, err};
    }
  }
  // The rest of the header (12 bytes) and the method and body.
  if (inputBudget && c.Reader->Buffered() < HeadLen - 4 + c.Head.BodyLen()) {
    // A body that is already buffered needs no charge. For a body of 100 bytes, 112 must be
    // buffered: with 60 the read goes through the budget, with 112 it goes on below.
    co_return co_await recvBudgeted(c);
  }
  auto [msg, err] = c.Head.message(*this);
  if (err) co_return Result{nullptr, err};
  // The first four bytes, which hold the body length, were already read into `c.Head`; reading
  // into the whole buffer would wait for four bytes too many.
  const std::span<std::uint8_t> body = msg->Buffer.subspan(4);
  if (!c.Reader->TryReadFull(body)) {
    if (Error rerr = co_await util::ReadFull(*c.Reader, body)) co_return Result{nullptr, rerr};
  }
  co_return Result{std::move(msg), Error()};
}

// Reads one message while charging its memory to the budget. A buffer factory forces a charge for
// the full size up front; otherwise the buffer grows as bytes arrive, so a peer that announces
// much and sends little holds little. Both ways end in the same close when the budget refuses.
asio::awaitable<std::pair<MessagePtr, Error>> handler::recvBudgeted(Client& c) const {
  using Result = std::pair<MessagePtr, Error>;
  const std::uint32_t bodyLen = c.Head.BodyLen();
  // Tested before memory or budget is taken, because the length is the peer's claim. With
  // `maxMessageSize` at 1024 the largest body is 1008 bytes, as the header's 16 count too.
  if (bodyLen > MaxBodyLen || HeadLen + bodyLen > maxMessageSize) {
    co_return Result{nullptr, Error::New(fmt::format("invalid body length: {}", bodyLen))};
  }
  const std::size_t size = HeadLen + bodyLen;
  if (bufferFactory) {
    // The factory's buffer comes whole: the announced size is charged while it fills.
    if (inputBudget->Take(size)) {
      // Gives the charge back on every way out, read errors included. It covers only the time of
      // filling: the finished message no longer counts.
      struct Charge {
        util::InputBudget& budget;
        std::size_t n;
        ~Charge() { budget.Give(n); }
      } charge{*inputBudget, size};
      auto [msg, err] = c.Head.message(*this);
      if (!err) err = co_await util::ReadFull(*c.Reader, msg->Buffer.subspan(4));
      if (err) co_return Result{nullptr, err};
      co_return Result{std::move(msg), Error()};
    }
  } else {
    std::shared_ptr<std::uint8_t[]> bytes;
    {
      // Freed, and its charge given back, before the close below waits for its frame.
      util::GrowingBuffer buf(inputBudget, size);
      std::size_t got = 0;
      bool refused = false;
      while (got < size) {
        // Asks for room only when the buffer is full, and for just one byte more than it holds;
        // how far it grows is up to the buffer.
        if (got == buf.Capacity() && !buf.Reserve(got + 1)) {
          refused = true;
          break;
        }
        // The first round reserves memory and puts in the four bytes already taken from the
        // reader, so it depends on that first reservation holding at least four.
        if (got == 0) {
          std::memcpy(buf.Data(), c.Head.bytes.data(), c.Head.bytes.size());
          got = c.Head.bytes.size();
          continue;
        }
        auto [n, rerr] = co_await c.Reader->Read(
            std::span<std::uint8_t>(buf.Data() + got, buf.Capacity() - got));
        got += n;
        // An error that comes with the last bytes is ignored, since the message is complete. An
        // end of stream before that is unexpected, because part of the message was already
        // consumed.
        if (rerr && got < size) co_return Result{nullptr, rerr == ErrEOF ? ErrUnexpectedEOF : rerr};
      }
      // After a refusal `bytes` stays null, which leads past the return below to the close.
      if (!refused) bytes = buf.Release();
    }
    if (bytes) {
      // Taken before `bytes` is moved into the message, for the view needs the pointer.
      const std::span<std::uint8_t> whole(bytes.get(), size);
      co_return Result{std::make_shared<Message>(whole, nullptr, Bytes{std::move(bytes), size}),
                       Error()};
    }
  }
  // Reached only when the budget refused. The rest of the message is still unread, so the stream
  // could not be continued at a message boundary.
  co_await c.Conn->CloseWith(CloseMessageTooBig, {});
  co_return Result{nullptr, ErrInputBudget};
}

}  // namespace

std::shared_ptr<Handler> NewHandler() { return std::make_shared<handler>(); }

// One changeable instance for the whole process: a route or setting added here shows for everyone
// who uses it. `Clone` gives a copy with its own chains and statistics.
std::shared_ptr<Handler> DefaultHandler = NewHandler();

}  // namespace nubo
