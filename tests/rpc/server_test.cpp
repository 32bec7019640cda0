/*
 * Runs the server over in-memory connections and checks its client set, load count, log and
 * message numbers. Most tests start a `Serving`, which runs the accept loop on an `io_context` and
 * pushes connections into its listener, then wait until the set or the load shows that the server
 * has caught up. Closing the listener ends `Serve`, which in turn stops the clients that are left.
 * The load falls as the stops run, so tests wait for it as well as for `ended` before their locals
 * go away. The last test skips the listener's queue and hands connections to the server on their
 * own event loops.
 */
#include "rpc/server.hpp"
#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace nubo {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MemConn;
using testing::MemListener;
using testing::Request;
using testing::RunTask;
using testing::WaitFor;

// Each search starts one character after the last hit, so overlapping hits count: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A server serving a `MemListener`; `Serve`'s result lands in `served`.
struct Serving {
  explicit Serving(asio::any_io_executor ex) : listener(std::make_shared<MemListener>(ex)) {}
  // The coroutine holds `this`, so the object has to stay alive until `ended` is true.
  void start(asio::any_io_executor ex) {
    asio::co_spawn(
        ex,
        [this]() -> asio::awaitable<void> {
          served = co_await server->Serve(listener);
          // Set after `served`, so whoever sees `ended` as true can read the result.
          ended = true;
        },
        asio::detached);
  }
  // Each connection gets a strand of its own, so `ex` may be run by several threads. The port is
  // what tells connections apart in the log.
  std::shared_ptr<MemConn> connect(asio::any_io_executor ex, std::uint16_t port) {
    auto c = std::make_shared<MemConn>(asio::make_strand(ex), port);
    listener->Push(c);
    return c;
  }
  // The live clients, copied under the server's lock.
  std::vector<ClientPtr> clients() const {
    // Only the copy is made under the lock. A caller can then call `Stop` on a client, which
    // changes this same set, without holding `mux`.
    std::lock_guard lock(server->mux);
    return {server->clients.begin(), server->clients.end()};
  }
  std::size_t size() const { return clients().size(); }

  ServerPtr server = NewServer();
  std::shared_ptr<MemListener> listener;
  Error served;
  std::atomic<bool> ended{false};
};

TEST(Server, NewServerClonesDefaultHandler) {
  auto s = NewServer();
  EXPECT_EQ(s->Handler->LogTag(), "[NUBO SVR]");
  EXPECT_EQ(DefaultHandler->LogTag(), "[NUBO CLI]");
  // The handler is compared by pointer: hooks set on this server's handler must not end up on the
  // default one. The codec, in contrast, is shared.
  EXPECT_NE(s->Handler, DefaultHandler);
  EXPECT_EQ(s->Codec, DefaultCodec);
  EXPECT_EQ(s->MaxLoad, 0);
  EXPECT_EQ(s->CurrLoad, 0);
  EXPECT_EQ(s->Accepted, 0);
}

TEST(Server, ServesUntilTheListenerFailsThenStopsEveryClient) {
  LogCapture cap;
  asio::io_context ioc;
  Serving s(ioc.get_executor());
  std::vector<std::shared_ptr<MemConn>> conns;
  int connectHooks = 0;
  s.server->Handler->HandleConnected([&](const ClientPtr& c) {
    ++connectHooks;
    // The sizes must be 1 and then 2, so this also checks that the first client's hook runs before
    // the second client is added.
    EXPECT_EQ(s.size(), static_cast<std::size_t>(connectHooks)) << "added before the hooks run";
    (void)c;
  });
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    s.start(ioc.get_executor());
    conns.push_back(s.connect(ioc.get_executor(), 1001));
    conns.push_back(s.connect(ioc.get_executor(), 1002));
    EXPECT_TRUE(co_await WaitFor([&] { return s.size() == 2; }));
    EXPECT_EQ(s.server->CurrLoad, 2);
    s.listener->Close();
    EXPECT_TRUE(co_await WaitFor([&] { return s.ended.load(); }));
    EXPECT_EQ(s.size(), 0u);
    // The set is already empty here, but each client gives back its load only when its own stop
    // runs, so this has to be waited for.
    EXPECT_TRUE(co_await WaitFor([&] { return s.server->CurrLoad == 0; }));
  }()));
  EXPECT_EQ(s.served, MemListener::closedErr());
  EXPECT_EQ(connectHooks, 2);
  EXPECT_EQ(s.server->Accepted, 2);
  for (auto& c : conns) EXPECT_EQ(c->CloseCount(), 1);
  const std::string text = cap.text();
  const auto running = text.find(" [INF] [NUBO SVR] Running On: \"127.0.0.1:8888\"\n");
  const auto connected = text.find(" [INF] [NUBO SVR]\t127.0.0.1:1001\tConnected\n");
  const auto failed = text.find(" [ERR] [NUBO SVR] Accept error: listener closed\n");
  const auto stopped = text.find(" [INF] [NUBO SVR] Stopped\n");
  // A missing line gives `npos`, the largest value, which is less than nothing, so each comparison
  // also proves that its left side was found. Only `stopped` is never on the left, hence the
  // separate check for it below.
  EXPECT_LT(running, connected);
  EXPECT_LT(connected, failed);
  EXPECT_LT(failed, stopped);
  EXPECT_NE(stopped, std::string::npos) << text;
}

TEST(Server, TemporaryAcceptErrorIsRetried) {
  LogCapture cap;
  asio::io_context ioc;
  Serving s(ioc.get_executor());
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    s.start(ioc.get_executor());
    // Queued ahead of the connection, so a served client proves that the accept loop went on after
    // the error.
    s.listener->PushError(Error::Temporary("too many open files"));
    s.connect(ioc.get_executor(), 1001);
    EXPECT_TRUE(co_await WaitFor([&] { return s.size() == 1; }));
    s.listener->Close();
    EXPECT_TRUE(co_await WaitFor([&] { return s.ended && s.server->CurrLoad == 0; }));
  }()));
  EXPECT_NE(cap.text().find(" [ERR] [NUBO SVR] Accept error: too many open files; retrying...\n"),
            std::string::npos)
      << cap.text();
  // One line for the temporary error and one for the close that ends the loop.
  EXPECT_EQ(count(cap.text(), "Accept error"), 2u);
}

TEST(Server, MaxLoadRefusesWithoutTrace) {
  LogCapture cap;
  asio::io_context ioc;
  Serving s(ioc.get_executor());
  // Set before the accept loop starts. The default of 0 means no limit: the test with 200
  // connections runs with it and has them all accepted.
  s.server->MaxLoad = 2;
  int connectHooks = 0;
  s.server->Handler->HandleConnected([&](const ClientPtr&) { ++connectHooks; });
  std::shared_ptr<MemConn> third;
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    s.start(ioc.get_executor());
    s.connect(ioc.get_executor(), 1001);
    s.connect(ioc.get_executor(), 1002);
    third = s.connect(ioc.get_executor(), 1003);
    EXPECT_TRUE(co_await WaitFor([&] { return third->Closed(); }));
    EXPECT_EQ(s.server->RefusedForLoad, 1u);
    EXPECT_EQ(s.server->CurrLoad, 2);
    EXPECT_EQ(s.server->Accepted, 2);
    EXPECT_EQ(s.size(), 2u);
    // A slot frees up when a client stops.
    s.clients().front()->Stop();
    // Read with no wait in between: `Stop` gives the slot back before it returns.
    EXPECT_EQ(s.server->CurrLoad, 1);
    auto fourth = s.connect(ioc.get_executor(), 1004);
    // The stop left one client in the set, so a size of 2 means the fourth got in.
    EXPECT_TRUE(co_await WaitFor([&] { return s.size() == 2; }));
    EXPECT_FALSE(fourth->Closed());
    s.listener->Close();
    EXPECT_TRUE(co_await WaitFor([&] { return s.ended && s.server->CurrLoad == 0; }));
  }()));
  // Ports 1001, 1002 and 1004. The refused 1003 reaches neither the hooks nor the log.
  EXPECT_EQ(connectHooks, 3);
  EXPECT_EQ(cap.text().find("127.0.0.1:1003"), std::string::npos);
  EXPECT_EQ(count(cap.text(), "\tConnected\n"), 3u);
}

TEST(Server, StoppedClientLeavesTheSetOnce) {
  LogCapture cap;
  asio::io_context ioc;
  Serving s(ioc.get_executor());
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    s.start(ioc.get_executor());
    s.connect(ioc.get_executor(), 1001);
    s.connect(ioc.get_executor(), 1002);
    EXPECT_TRUE(co_await WaitFor([&] { return s.size() == 2; }));
    auto c = s.clients().front();
    c->Stop();
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.server->CurrLoad, 1);
    // A second stop must not give the slot back again, or the load would fall to 0 with one client
    // still connected.
    c->Stop();
    EXPECT_EQ(s.server->CurrLoad, 1);
    // Adding a stopped client leaves the set as it is.
    s.server->addClient(c);
    EXPECT_EQ(s.size(), 1u);
    // The client is no longer in the set, so removing it again must leave the other one alone.
    s.server->deleteClient(c);
    EXPECT_EQ(s.size(), 1u);
    s.listener->Close();
    EXPECT_TRUE(co_await WaitFor([&] { return s.ended && s.server->CurrLoad == 0; }));
  }()));
}

TEST(Server, ClearClientsStopsEachInATaskOfItsOwn) {
  LogCapture cap;
  asio::io_context ioc;
  Serving s(ioc.get_executor());
  std::atomic<int> disconnects{0};
  s.server->Handler->HandleDisconnected([&](const ClientPtr& c) {
    // The stop runs outside the server's lock: the server can be asked about its set.
    EXPECT_FALSE(s.clients().size() > 0 && c->Running());
    ++disconnects;
  });
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    s.start(ioc.get_executor());
    for (std::uint16_t p = 1; p <= 5; ++p) s.connect(ioc.get_executor(), p);
    EXPECT_TRUE(co_await WaitFor([&] { return s.size() == 5; }));
    // Nothing is awaited between this call and the two checks after it, so the stops queued on
    // `ioc` have had no turn yet. The set is emptied at once, while the hooks come later.
    s.server->clearClients();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(disconnects, 0);  // not yet: each stop is a task of its own
    EXPECT_TRUE(co_await WaitFor([&] { return disconnects == 5; }));
    EXPECT_EQ(s.server->CurrLoad, 0);
    // Clearing the clients does not end the accept loop; the listener still has to be closed.
    s.listener->Close();
    EXPECT_TRUE(co_await WaitFor([&] { return s.ended.load(); }));
  }()));
}

TEST(Server, NewMessageNumbersFromOneAcrossThreads) {
  auto s = NewServer();
  auto first = s->NewMessage(CmdNotify, "/notify", "text");
  EXPECT_EQ(first->Seq(), 1u);
  EXPECT_EQ(first->Cmd(), CmdNotify);
  EXPECT_FALSE(first->IsError());
  EXPECT_FALSE(first->IsAsync());
  constexpr int threads = 4, each = 500;
  // Sized up front, so each thread appends only to its own inner vector and no lock is needed.
  std::vector<std::vector<std::uint64_t>> seen(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) seen[t].push_back(s->NewMessage(CmdNotify, "/n", i)->Seq());
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // The set drops duplicates, so 4 * 500 = 2000 entries mean that no number was given out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * each));
  EXPECT_EQ(*all.begin(), 2u);
  // `first` took number 1, so the rest run from 2 to 2001. With 2000 distinct values in that
  // range, none was skipped.
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(threads * each + 1));
}

// Many connections come and go on a thread pool: none is left behind.
TEST(Server, ManyConnectionsLeaveNothingBehind) {
  LogCapture cap;
  // The pool runs the connections while `ioc` runs the accept loop, so clients end on other
  // threads than the one that adds them.
  asio::thread_pool pool(2);
  asio::io_context ioc;
  Serving s(ioc.get_executor());
  s.server->Handler->Handle("/x", [](Context& c) -> asio::awaitable<void> { co_await c.Write(1); });
  constexpr int n = 200;
  std::vector<std::shared_ptr<MemConn>> conns;
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    s.start(ioc.get_executor());
    for (int i = 0; i < n; ++i) {
      auto c = s.connect(pool.get_executor(), static_cast<std::uint16_t>(2000 + i));
      c->Feed(Request("/x", "", 1));
      // Odd connections have their end of input queued right behind the request; even ones stay
      // open until all have been accepted.
      if (i % 2) c->FeedEOF();
      conns.push_back(c);
    }
    // Waits on the running total, not on the set's size: odd clients may be gone before the last
    // one is accepted, so the size might never reach 200.
    EXPECT_TRUE(co_await WaitFor([&] { return s.server->Accepted == n; }));
    for (int i = 0; i < n; i += 2) {
      auto c = conns[static_cast<std::size_t>(i)];
      // By now the pool's threads are working on these connections, so the end of input is fed on
      // the connection's own executor.
      asio::post(c->Executor(), [c] { c->FeedEOF(); });
    }
    EXPECT_TRUE(co_await WaitFor([&] { return s.server->CurrLoad == 0; }, 30s));
    EXPECT_EQ(s.size(), 0u);
    s.listener->Close();
    EXPECT_TRUE(co_await WaitFor([&] { return s.ended.load(); }));
  }()));
  // After the join no pool thread is left to write to the log or close a connection, so the counts
  // below are final.
  pool.join();
  EXPECT_EQ(count(cap.text(), "\tConnected\n"), static_cast<std::size_t>(n));
  EXPECT_EQ(count(cap.text(), "\tDisconnected: EOF\n"), static_cast<std::size_t>(n));
  // Closed by the stop, and again by a send loop that still had an answer to write.
  for (auto& c : conns) EXPECT_GE(c->CloseCount(), 1);
}


// A `MemListener` that can also give connections straight to the engine.
class InlineMemListener : public MemListener {
 public:
  using MemListener::MemListener;
  // Returning true accepts the offer to push connections through `take`. The server calls this
  // again with an empty function when its accept loop ends.
  bool AcceptInline(Take take) override {
    std::lock_guard lock(mu_);
    take_ = std::move(take);
    return true;
  }
  // Returns a copy, so it is called without the lock and stays callable after `take_` has been
  // emptied, as the late connection needs.
  Take taker() {
    std::lock_guard lock(mu_);
    return take_;
  }

 private:
  std::mutex mu_;
  Take take_;
};

TEST(Server, InlineAcceptTakesConnectionsOnTheirLoopsOneAtATime) {
  LogCapture cap;
  asio::io_context ioc;  // the accept loop's
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids(2);
  std::atomic<int> started{0};
  for (int l = 0; l < 2; ++l) {
    loops.push_back(std::make_unique<asio::io_context>());
    threads.emplace_back([&, l] {
      // Keeps `run` from returning while the loop has no connections yet.
      auto guard = asio::make_work_guard(*loops[static_cast<std::size_t>(l)]);
      // Written before `started` is raised, so the main thread, which waits for 2, and the hooks
      // read a finished id.
      ids[static_cast<std::size_t>(l)] = std::this_thread::get_id();
      started.fetch_add(1);
      loops[static_cast<std::size_t>(l)]->run();
    });
  }
  while (started.load() < 2) std::this_thread::yield();

  auto server = NewServer();
  auto listener = std::make_shared<InlineMemListener>(ioc.get_executor());
  std::atomic<int> inHook{0};
  std::atomic<bool> overlapped{false}, wrongThread{false};
  server->Handler->HandleConnected([&](const ClientPtr& c) {
    // `fetch_add` returns the value before the addition, so anything but 0 means another hook is
    // still running.
    if (inHook.fetch_add(1) != 0) overlapped = true;
    // Ports 1xxx come from loop 0, 2xxx from loop 1.
    const auto loop = c->Conn->RemoteAddr().port / 1000 - 1;
    if (std::this_thread::get_id() != ids[loop]) wrongThread = true;
    // Keeps the hook open a little longer, so that an overlap between the two loops is more likely
    // to show.
    std::this_thread::sleep_for(50us);
    inHook.fetch_sub(1);
  });
  std::atomic<bool> ended{false};
  Error served;
  constexpr int perLoop = 50;
  // Declared after `loops` and so destroyed before it: a connection must not outlive the loop its
  // strand runs on.
  std::vector<std::shared_ptr<MemConn>> conns;
  std::shared_ptr<MemConn> late;
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          served = co_await server->Serve(listener);
          ended = true;
        },
        asio::detached);
    EXPECT_TRUE(co_await WaitFor([&] { return static_cast<bool>(listener->taker()); }));
    const auto take = listener->taker();
    for (int i = 0; i < perLoop; ++i) {
      for (int l = 0; l < 2; ++l) {
        // Ports are 1000 to 1049 on loop 0 and 2000 to 2049 on loop 1, from which the hook works
        // out the loop: 2049 / 1000 - 1 = 1.
        auto c = std::make_shared<MemConn>(asio::make_strand(*loops[static_cast<std::size_t>(l)]),
                                           static_cast<std::uint16_t>(1000 * (l + 1) + i));
        conns.push_back(c);
        // Posted to the connection's executor, so `take` is called on the thread of the loop that
        // owns the connection.
        asio::post(c->Executor(), [take, c] { take(c); });
      }
    }
    EXPECT_TRUE(co_await WaitFor([&] { return server->CurrLoad == 2 * perLoop; }));
    listener->Close();
    EXPECT_TRUE(co_await WaitFor([&] { return ended.load(); }));
    EXPECT_FALSE(listener->taker()) << "the accept loop's end takes the function back";
    // One that was on its way when the accept loop ended is closed, not served.
    late = std::make_shared<MemConn>(asio::make_strand(*loops[0]), 1999);
    asio::post(late->Executor(), [take, late] { take(late); });
    EXPECT_TRUE(co_await WaitFor([&] { return late->CloseCount() > 0 && server->CurrLoad == 0; }));
  }()));
  // Each thread's work guard lives until its `run` returns, so without the stop the joins would
  // wait forever.
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, MemListener::closedErr());
  EXPECT_FALSE(overlapped) << "connect hooks ran at the same time";
  EXPECT_FALSE(wrongThread) << "a connection was taken off its own loop";
  // The late connection is not counted, so the total stays at exactly 100.
  EXPECT_EQ(server->Accepted, 2 * perLoop);
  EXPECT_EQ(count(cap.text(), "\tConnected\n"), static_cast<std::size_t>(2 * perLoop));
  for (auto& c : conns) EXPECT_GE(c->CloseCount(), 1);
}

}  // namespace
}  // namespace nubo
