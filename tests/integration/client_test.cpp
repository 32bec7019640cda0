// The engine as a client: Client::Call, pushes and reconnecting, against the real nubo-server
// (on free ports) and, for calls that are never answered, an engine server made here.

#include "http/server.hpp"
#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "rpc/extension/protocol/websocket/dial.hpp"
#include "rpc/extension/protocol/websocket/listener.hpp"
#include "rpc/server.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace nubo::testing {
namespace {

namespace ws = nubo::websocket;

std::string bodyOf(const MessagePtr& m) {
  if (!m) return "<none>";
  const auto d = m->Data();
  return std::string(d.begin(), d.end());
}

// The client side: one event loop on a thread of its own, and a handler that counts the
// server's /notify pushes.
class ClientSide {
 public:
  ClientSide() : handler(NewHandler()) {
    handler->Handle("/notify", [this](Context& c) -> asio::awaitable<void> {
      if (bodyOf(c.Message).ends_with(",this is end of Data")) pushes.fetch_add(1);
      co_return;
    });
  }
  // The order matters. The client is stopped while its loop still runs, then the work guard is
  // released so that run() can return once the remaining handlers are done, and only then is the
  // thread joined. Joining with the guard still held would block forever.
  ~ClientSide() {
    if (client) client->Stop();
    work_.reset();
    thread_.join();
  }
  // Runs a coroutine on the loop thread and blocks the calling thread for its result; an exception
  // thrown inside it comes out of get(). It must not be called from a handler on the loop, which
  // would then wait for itself. Running out of the 30 seconds throws but does not cancel the
  // coroutine.
  template <class T>
  T Run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  // Replaces `client` with whatever the dial returned, even when it also returned an error, so the
  // error has to be checked before the client is used.
  Error Dial(std::uint16_t port, ws::ClientOptions o = {}) {
    Error err;
    std::tie(client, err) = Run(ws::DialClient(ioc.get_executor(),
                                               "ws://127.0.0.1:" + std::to_string(port) + "/ws",
                                               handler, std::move(o)));
    return err;
  }
  // Needs an earlier successful Dial. The default timeout is shorter than the 30 seconds in Run,
  // so a missing answer comes back as the call's own Error and not as an exception.
  template <class T>
  std::pair<MessagePtr, Error> Call(std::string_view method, const T& v, Duration timeout = 10s) {
    return Run(client->Call(method, v, timeout));
  }

  asio::io_context ioc;
  std::shared_ptr<Handler> handler;
  ClientPtr client;
  // Atomic because the loop thread counts while the test thread polls.
  std::atomic<int> pushes{0};

 private:
  // Keeps run() from returning while no operation is pending, such as before the first dial.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc);
  // Declared last on purpose: members are initialised in order of declaration, and the thread uses
  // `ioc` at once, so the context and its guard must already exist.
  std::thread thread_{[this] { ioc.run(); }};
};

// The caller picks the port, which lets a test start a second server at the address of the first.
// The arguments in `more` follow --listen.
ServerProcess::Options onPort(std::uint16_t port, std::vector<std::string> more = {}) {
  ServerProcess::Options o;
  o.args = {"--listen", "127.0.0.1:" + std::to_string(port)};
  o.args.insert(o.args.end(), more.begin(), more.end());
  o.waitPortFree = false;
  return o;
}

TEST(EngineClient, CallsAnswersErrorsAndPushesFromTheServer) {
  const std::uint16_t port = FreePort();
  ServerProcess server(onPort(port));
  // The server is a separate process, so dialling before its port accepts could fail just because
  // it is still starting.
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 30s)) << server.Stderr();

  ClientSide side;
  ASSERT_FALSE(side.Dial(port)) << server.Stdout();
  struct Case {
    std::string method;
    std::string body;
    std::string answer;
    std::string error;
  };
  // A rejected login is still a normal answer, with body "1" and no Error. Just the unknown method
  // gives an error message, and its text then appears both as the message body and in the returned
  // Error. The successful login comes second because the pushes awaited below depend on it.
  for (const Case& c : {Case{"/auth", "wrong", "1", ""}, Case{"/auth", "qzj", "0", ""},
                        Case{"/nothing", "", "method not found", "method not found"}}) {
    auto [msg, err] = side.Call(c.method, c.body);
    EXPECT_EQ(bodyOf(msg), c.answer) << c.method;
    EXPECT_EQ(err.text(), c.error) << c.method;
    EXPECT_EQ(msg && msg->IsError(), !c.error.empty()) << c.method;
  }
  // Authenticated: the server's pushes (one a second) reach the client's /notify route.
  EXPECT_TRUE(WaitUntil([&] { return side.pushes.load() >= 2; }, 10s));
  // The calls were numbered from 1, and nothing waits any more.
  EXPECT_EQ(side.client->seq, 3u);
  EXPECT_TRUE(side.client->sessionMap.empty());
}

// An engine server in this process, for the answers the demonstration server never gives.
class EngineServer {
 public:
  // Connections come in through the HTTP server: the listener's handler is mounted on /ws, and the
  // engine serves what that listener accepts. The port is left to the system, so callers have to
  // ask Port() for it.
  EngineServer() {
    auto [l, err] = ws::Listen("127.0.0.1:0");
    if (err) throw std::runtime_error(err.text());
    listener_ = l;
    auto mux = std::make_shared<http::ServeMux>();
    mux->Handle("/ws", listener_->HttpHandler());
    http_ = std::make_unique<http::Server>(ioc_.get_executor(),
                                           http::ServeMux::AsHandler(std::move(mux)));
    engine_ = NewServer();
    // Never answers.
    engine_->Handler->Handle("/never", [](Context&) -> asio::awaitable<void> { co_return; });
    // Answers after its body's milliseconds, in a task of its own.
    engine_->Handler->Handle(
        "/late",
        [](Context& c) -> asio::awaitable<void> {
          int ms = 0;
          c.Bind(ms);
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
          co_await t.async_wait(asio::use_awaitable);
          co_await c.Write("late");
        },
        true);
    // The loop has to be running before the get() below, since the Listen coroutine makes no
    // progress without it.
    thread_ = std::thread([this] { ioc_.run(); });
    auto f = asio::co_spawn(ioc_, http_->Listen("127.0.0.1:0"), asio::use_future);
    if (f.get()) throw std::runtime_error("listen failed");
    asio::co_spawn(ioc_, http_->Serve(), asio::detached);
    asio::co_spawn(ioc_, engine_->Serve(listener_), asio::detached);
  }
  // The two Serve coroutines are detached and nobody waits for them, so the context is stopped
  // outright instead of being left to run dry. The join comes before the members are destroyed, so
  // no handler can still be using them.
  ~EngineServer() {
    listener_->Close();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return http_->LocalEndpoint().port(); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::shared_ptr<ws::Listener> listener_;
  std::unique_ptr<http::Server> http_;
  ServerPtr engine_;
  std::thread thread_;
};

TEST(EngineClient, TimeoutCancellationAndALateAnswer) {
  EngineServer server;
  ClientSide side;
  // Can be set only once, as a second set_value throws. That fits this test: /never sends nothing,
  // and one /late answer arrives after its call gave up.
  std::promise<std::uint64_t> missed;
  side.handler->HandleSessionMiss(
      [&](const ClientPtr&, const MessagePtr& m) { missed.set_value(m->Seq()); });
  const Error dialErr = side.Dial(server.Port());
  ASSERT_FALSE(dialErr) << dialErr.text();

  const auto start = std::chrono::steady_clock::now();
  auto [msg, err] = side.Call("/never", nullptr, 300ms);
  EXPECT_EQ(err, ErrClientTimeout);
  EXPECT_FALSE(msg);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // Cancelled through the caller's slot while it waits for an answer that never comes.
  asio::cancellation_signal cancel;
  // Spawned directly and not through Run, which would block this thread before it could cancel the
  // call.
  auto pending = asio::co_spawn(
      side.ioc, side.client->Call("/never", nullptr, TimeForever),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Gives the call time to be sent and to start waiting, so that the cancellation hits a waiting
  // call.
  std::this_thread::sleep_for(100ms);
  // Emitted from the loop thread because a cancellation signal is not thread-safe and the
  // coroutine it reaches runs there.
  asio::post(side.ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().second, ErrCallCancelled);

  // An answer after its call gave up goes to the session-miss hook, and the next call works.
  std::tie(msg, err) = side.Call("/late", 400, 50ms);
  // The call gives up after 50 ms while the server answers after 400 ms, so the answer arrives
  // roughly 350 ms too late.
  EXPECT_EQ(err, ErrClientTimeout);
  auto missedSeq = missed.get_future();
  ASSERT_EQ(missedSeq.wait_for(10s), std::future_status::ready);
  // The late call is the newest one so far: the two /never calls took 1 and 2, so both sides
  // should be 3. This must be compared before the next call moves `seq` on.
  EXPECT_EQ(missedSeq.get(), side.client->seq);
  std::tie(msg, err) = side.Call("/late", 0);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(bodyOf(msg), "late");

  // Zero and negative timeouts are refused with errors of their own; waiting without a limit is
  // asked for with TimeForever. The map check below shows that neither these nor the abandoned
  // calls leave an entry behind.
  EXPECT_EQ(side.Call("/late", 0, TimeZero).second, ErrClientInvalidTimeoutZero);
  EXPECT_EQ(side.Call("/late", 0, -1s).second, ErrClientInvalidTimeoutLessThanZero);
  EXPECT_TRUE(side.client->sessionMap.empty());

  // A call waiting when the client stops ends with it.
  auto waiting = asio::co_spawn(side.ioc, side.client->Call("/never", nullptr, TimeForever),
                                asio::use_future);
  std::this_thread::sleep_for(100ms);
  // The destructor of ClientSide calls Stop again later, so Stop has to tolerate being repeated.
  side.client->Stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().second, ErrClientStopped);
  EXPECT_EQ(side.Call("/late", 0).second, ErrClientStopped);
}

TEST(EngineClient, ReconnectsAfterTheServerRestartsAndAuthenticatesAgain) {
  const std::uint16_t port = FreePort();
  auto server = std::make_unique<ServerProcess>(onPort(port));
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 30s)) << server->Stderr();

  ClientSide side;
  std::atomic<int> connects{0};
  std::atomic<int> authOk{0};
  ws::ClientOptions o;
  o.reconnect = true;
  o.backoff = {50ms, 400ms};
  // Runs for the first connection and again after a reconnect. The restarted server knows nothing
  // of the earlier login, so logging in here is what brings the pushes back.
  o.onConnect = [&](ClientPtr c) -> asio::awaitable<void> {
    connects.fetch_add(1);
    auto [msg, err] = co_await c->Call("/auth", "qzj", 5s);
    if (!err && bodyOf(msg) == "0") authOk.fetch_add(1);
  };
  ASSERT_FALSE(side.Dial(port, o));
  // Checked without waiting, so the test relies on the dial returning only after onConnect has
  // finished.
  EXPECT_EQ(authOk.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return side.pushes.load() >= 1; }, 10s));

  // A call in flight when the server dies ends as the connection does.
  auto inFlight = asio::co_spawn(side.ioc, side.client->Call("/auth", "qzj", TimeForever),
                                 asio::use_future);
  server->Signal(SIGKILL);
  ASSERT_TRUE(server->WaitExit());
  ASSERT_EQ(inFlight.wait_for(10s), std::future_status::ready);
  const Error inFlightErr = inFlight.get().second;
  // Answered before the kill, or cut off by it.
  EXPECT_TRUE(!inFlightErr || inFlightErr == ErrClientReconnecting) << inFlightErr.text();
  EXPECT_TRUE(WaitUntil([&] { return side.client->CheckState() == ErrClientReconnecting; }, 10s));
  // During the outage a call fails with this error; it is not held back until the connection
  // returns.
  EXPECT_EQ(side.Call("/auth", "qzj").second, ErrClientReconnecting);
  std::this_thread::sleep_for(600ms);  // several failed attempts, backing off

  // The new process is started before the old object is destroyed. The port is free by then only
  // because WaitExit above saw the old process end.
  server = std::make_unique<ServerProcess>(onPort(port));
  // Waits for the second login and not just the second connection, since `connects` is raised
  // before the login is sent. The exact count of 2 afterwards shows that failed attempts do not
  // run onConnect.
  ASSERT_TRUE(WaitUntil([&] { return authOk.load() == 2; }, 30s)) << server->Stdout();
  EXPECT_EQ(connects.load(), 2);
  EXPECT_FALSE(side.client->CheckState());
  // Authenticated on the new server: its pushes come.
  const int before = side.pushes.load();
  // The counter still holds pushes from the first server, so only growth counts: with 3 before, it
  // must reach 5.
  EXPECT_TRUE(WaitUntil([&] { return side.pushes.load() >= before + 2; }, 10s));
  auto [msg, err] = side.Call("/auth", "wrong");
  EXPECT_EQ(bodyOf(msg), "1");
}

TEST(EngineClient, AGracefulShutdownIsSeenAsClose1001) {
  const std::uint16_t port = FreePort();
  ServerProcess server(onPort(port, {"--shutdown-grace", "1s"}));
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 30s)) << server.Stderr();

  ClientSide side;
  std::promise<void> stopped;
  ws::ClientOptions o;
  o.onStop = [&](const ClientPtr&) { stopped.set_value(); };
  ASSERT_FALSE(side.Dial(port, o));
  ASSERT_EQ(bodyOf(side.Call("/auth", "qzj").first), "0");
  server.Signal(SIGTERM);
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // Read after onStop has fired, when the reason for the end is settled. 1001 is the WebSocket
  // close code for an endpoint that is going away.
  const Error end = side.client->EndError();
  EXPECT_EQ(end.code(), 1001) << end.text();
  EXPECT_NE(end.text().find("going away"), std::string::npos) << end.text();
  EXPECT_EQ(server.WaitExit(10s), 0);
}

// An empty status equals no expected number, so a run that yields no exit status fails its
// comparison.
struct Ran {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs nubo-call with `args` to its end.
Ran nuboCall(std::vector<std::string> args) {
  ServerProcess::Options o;
  o.binary = NUBO_CALL_BINARY;
  o.args = std::move(args);
  o.files = {};
  o.waitPortFree = false;
  ServerProcess p(o);
  Ran r;
  r.status = p.WaitExit(30s);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

TEST(NuboCall, AnswersErrorAnswersRefusedConnectionsAndPushes) {
  const std::uint16_t port = FreePort();
  ServerProcess server(onPort(port));
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 30s)) << server.Stderr();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  // Nothing is started on this second free port, so a connection to it is refused.
  const std::string nowhere = "ws://127.0.0.1:" + std::to_string(FreePort()) + "/ws";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errPart;
  };
  // The exit status tells the outcomes apart: 0 for an answer, 1 for an error answer, 2 when no
  // connection was made and 64 for a bad command line. Standard output holds the answer alone;
  // error text goes to standard error.
  for (const Case& c : {
           Case{{url, "/auth", "qzj"}, 0, "0\n", ""},
           Case{{url, "/auth", "wrong"}, 0, "1\n", ""},
           Case{{url, "/nothing", "[1,2]"}, 1, "", "method not found\n"},
           Case{{nowhere, "/auth", "qzj"}, 2, "", "Connection refused"},
           // The server refuses a foreign origin's upgrade.
           Case{{"--origin", "http://elsewhere.example", url, "/auth", "qzj"}, 2, "",
                "bad handshake: status 403"},
           Case{{"--timeout", "soon", url, "/auth"}, 64, "", "--timeout"},
       }) {
    const Ran r = nuboCall(c.args);
    // Labels a failure with the last two arguments, for example "wrong /auth". Each case needs at
    // least two, or the index would wrap around.
    const std::string what = c.args.back() + " " + c.args[c.args.size() - 2];
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << what << ": " << r.err;
  }

  ServerProcess::Options o;
  o.binary = NUBO_CALL_BINARY;
  o.args = {"--listen", url, "/auth", "qzj"};
  o.files = {};
  o.waitPortFree = false;
  ServerProcess listen(o);
  // Waits for the end of a whole JSON line, so that the parse below does not get half a push. The
  // call's own answer is expected ahead of it, as the first line.
  ASSERT_TRUE(listen.WaitStdout("}\n", 10s)) << listen.Stdout() << listen.Stderr();
  const auto lines = LinesWithPrefix(listen.Stdout(), "{");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(listen.Stdout().starts_with("0\n")) << listen.Stdout();
  const auto push = boost::json::parse(lines.front()).as_object();
  EXPECT_EQ(push.at("method").as_string(), "/notify");
  EXPECT_TRUE(std::string_view(push.at("data").as_string()).ends_with(",this is end of Data"));
  // With --listen the program keeps running after its answer, and an interrupt is its normal end,
  // hence status 0.
  listen.Signal(SIGINT);
  EXPECT_EQ(listen.WaitExit(10s), 0) << listen.Stderr();
}

}  // namespace
}  // namespace nubo::testing
