/*
 * Exercises a client's send queue, its send and receive loops and its shutdown over in-memory
 * connections, so no test here opens a socket. Tests pick how much of the client runs:
 * `IdleClient` starts no loop and shows what `PushMsg` does to the queue alone, `drain` starts
 * just the send loop behind a queue filled beforehand, and `newClientWithConn` gives a client
 * whose loops run by themselves. Handlers get their hooks, coders and queue size before a client
 * is built on them. Test coroutines run through `RunTask` and poll with `WaitFor` for a visible
 * effect, such as bytes written or a log line, because the loops progress as separate tasks.
 */
#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace nubo {
namespace {

using namespace std::chrono_literals;
using testing::ByteVec;
using testing::ClientRig;
using testing::LogCapture;
using testing::MemConn;
using testing::Request;
using testing::RunTask;
using testing::VectoredMemConn;
using testing::WaitFor;
using testing::WsMemConn;

// Builds a notify with method "/n" and body "x". The method starts at byte `HeadLen` of the
// buffer, so its 'n' sits at `HeadLen + 1`, the byte that the coder test rewrites.
MessagePtr note(std::uint64_t seq) {
  return newMessage(CmdNotify, "/n", "x", false, false, seq, nullptr, nullptr);
}

// A running client whose loops are not started, so nothing drains its queue.
struct IdleClient {
  // The default of two slots lets a third push meet a full queue. The overstock hook captures
  // `this`, so an `IdleClient` has to stay where it was built.
  explicit IdleClient(std::int64_t queueSize = 2) {
    handler->SetSendQueueSize(queueSize);
    handler->HandleOverstock(
        [this](const ClientPtr&, const MessagePtr& m) { overstocked.push_back(m); });
    client = std::make_shared<Client>(conn, DefaultCodec, handler, nullptr);
    // Set by hand because constructing a `Client` directly does not go through
    // `newClientWithConn`, which is what starts the loops. The state has to look running while the
    // queue stays untouched.
    client->running = true;
  }
  ~IdleClient() { client->Stop(); }
  // Counts by emptying: each `try_receive` takes one message out and the loop ends when none is
  // ready. A second call therefore finds nothing, so use it as the last look at the queue.
  // Receives that carry an error or a null message are not counted.
  std::size_t queued() {
    std::size_t n = 0;
    while (client->chSend.try_receive([&](auto ec, MessagePtr m) { n += !ec && m; })) {
    }
    return n;
  }

  // Declared first so that it is destroyed last: the connection's strand and the client's queue
  // both depend on this context.
  asio::io_context ioc;
  std::shared_ptr<MemConn> conn = std::make_shared<MemConn>(asio::make_strand(ioc));
  std::shared_ptr<Handler> handler = NewHandler();
  ClientPtr client;
  std::vector<MessagePtr> overstocked;
};

// The state check has to win over the timeout. Even `TimeForever` and a negative timeout must
// return at once instead of waiting, and a refused message must reach neither the queue nor the
// overstock hook.
TEST(PushMsg, StoppedOrReconnectingRefusesEveryTimeout) {
  for (Duration timeout : {TimeZero, TimeForever, Duration(-1), Duration(1s)}) {
    IdleClient idle;
    idle.client->reconnecting = true;
    Error reconnecting, stopped;
    EXPECT_TRUE(RunTask(idle.ioc, [&]() -> asio::awaitable<void> {
      reconnecting = co_await idle.client->PushMsg(note(1), timeout);
      // Cleared before `Stop` so that the second push can only be refused for being stopped.
      idle.client->reconnecting = false;
      idle.client->Stop();
      stopped = co_await idle.client->PushMsg(note(2), timeout);
    }()));
    EXPECT_EQ(reconnecting, ErrClientReconnecting);
    EXPECT_EQ(stopped, ErrClientStopped);
    EXPECT_TRUE(idle.overstocked.empty());
    EXPECT_EQ(idle.queued(), 0u);
    EXPECT_EQ(idle.client->CheckState(), ErrClientStopped);
  }
}

// With space free the timeout plays no part. Four slots take exactly the four pushes, one for each
// kind of timeout, and a default `Error` means success.
TEST(PushMsg, RoomQueuesForEveryTimeout) {
  IdleClient idle(4);
  std::vector<Error> results;
  EXPECT_TRUE(RunTask(idle.ioc, [&]() -> asio::awaitable<void> {
    for (Duration t : {TimeZero, TimeForever, Duration(-5), Duration(1s)}) {
      results.push_back(co_await idle.client->PushMsg(note(1), t));
    }
  }()));
  EXPECT_EQ(results, std::vector<Error>(4));
  EXPECT_EQ(idle.queued(), 4u);
}

// `TimeZero` means do not wait: with both slots taken, the third push returns `ErrClientOverstock`
// at once and its message goes to the overstock hook. The test keeps its own pointer to that
// message to check that the hook receives the very same one, and the two queued messages stay
// where they are.
TEST(PushMsg, FullQueueWithTimeZeroOverstocks) {
  IdleClient idle(2);
  std::vector<Error> results;
  auto third = note(3);
  EXPECT_TRUE(RunTask(idle.ioc, [&]() -> asio::awaitable<void> {
    results.push_back(co_await idle.client->PushMsg(note(1), TimeZero));
    results.push_back(co_await idle.client->PushMsg(note(2), TimeZero));
    results.push_back(co_await idle.client->PushMsg(third, TimeZero));
  }()));
  EXPECT_EQ(results, (std::vector<Error>{Error(), Error(), ErrClientOverstock}));
  ASSERT_EQ(idle.overstocked.size(), 1u);
  EXPECT_EQ(idle.overstocked[0], third);
  EXPECT_EQ(idle.queued(), 2u);
}

// With a timeout other than `TimeZero`, a push on a full queue suspends. It ends in one of three
// ways: the client stops, the time runs out, or a slot becomes free. Negative timeouts wait like
// `TimeForever`. None of these endings counts as an overstock.
TEST(PushMsg, FullQueueWaitsUntilStopOrTimeoutOrRoom) {
  struct Case {
    Duration timeout;
    std::string event;  // what happens 30 ms after the push starts waiting
    Error want;
  };
  const std::vector<Case> cases = {
      {TimeForever, "stop", ErrClientStopped},  {Duration(-1), "stop", ErrClientStopped},
      {Duration(5s), "stop", ErrClientStopped}, {Duration(30ms), "none", ErrClientTimeout},
      {TimeForever, "room", Error()},           {Duration(5s), "room", Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + std::to_string(c.timeout.count()));
    IdleClient idle(1);
    // A value that no case expects, so a push that never returned cannot pass for a success, which
    // is the default `Error`.
    Error result = Error::New("unset");
    bool returned = false;
    bool returnedEarly = false;
    EXPECT_TRUE(RunTask(idle.ioc, [&]() -> asio::awaitable<void> {
      // Takes the only slot, so the next push has to wait.
      EXPECT_EQ(co_await idle.client->PushMsg(note(1), TimeZero), Error());
      // The second push runs as its own task because this coroutine must go on to trigger the
      // event that releases it. The task refers to locals of the loop body, which is why the test
      // waits for `returned` before leaving.
      asio::co_spawn(
          idle.ioc,
          [&]() -> asio::awaitable<void> {
            result = co_await idle.client->PushMsg(note(2), c.timeout);
            returned = true;
          },
          asio::detached);
      asio::steady_timer t(idle.ioc, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      // Sampled after the 20 ms pause and before the event, to prove that the push really was
      // waiting. The shortest timeout, 30 ms, has not run out by then.
      returnedEarly = returned;
      if (c.event == "stop") idle.client->Stop();
      if (c.event == "room") {
        // Taking message 1 out frees the slot, and the waiting push puts message 2 into it. That
        // is why the queue still counts one message at the end.
        EXPECT_TRUE(idle.client->chSend.try_receive([](auto, auto) {}));
      }
      EXPECT_TRUE(co_await WaitFor([&] { return returned; }));
    }()));
    EXPECT_FALSE(returnedEarly);
    EXPECT_EQ(result, c.want);
    // The first message, or the second in place of it; a stopped client's queue is closed and
    // hands out nothing.
    EXPECT_EQ(idle.queued(), c.event == "stop" ? 0u : 1u);
    EXPECT_TRUE(idle.overstocked.empty());
  }
}

// Pushes `n` messages before the send loop starts, then lets it drain them.
std::vector<MemConn::WriteRec> drain(std::shared_ptr<MemConn> conn, asio::io_context& ioc, int n,
                                     bool batch) {
  // Works only for as many messages as the handler's default queue size holds, since each push
  // uses `TimeZero` and must succeed without a reader. Filling the queue before the loop starts
  // makes the batch sizes predictable, because the loop finds all `n` messages waiting at its
  // first look.
  auto handler = NewHandler();
  handler->SetBatchSend(batch);
  auto client = std::make_shared<Client>(conn, DefaultCodec, handler, nullptr);
  client->running = true;
  ByteVec expected;
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    for (int i = 1; i <= n; ++i) {
      auto m = note(static_cast<std::uint64_t>(i));
      expected.insert(expected.end(), m->Buffer.begin(), m->Buffer.end());
      EXPECT_EQ(co_await client->PushMsg(m, TimeZero), Error());
    }
    asio::co_spawn(conn->Executor(), client->sendLoop(), asio::detached);
    // `Stop` must wait until every expected byte is out: a stopped client's queue hands out
    // nothing, so an earlier stop would lose the rest.
    EXPECT_TRUE(co_await WaitFor([&] { return conn->WrittenLen() == expected.size(); }));
    client->Stop();
  }()));
  // Batching may change how the bytes are split into writes, but never their order or content.
  EXPECT_EQ(conn->Written(), expected);
  return conn->Writes();
}

// Only a connection with gathered writes shows batches as such, hence `VectoredMemConn`. `buffers`
// is the number of messages that went out in one write.
TEST(SendLoop, BatchesShrinkByHalfUpToTen) {
  asio::io_context ioc;
  auto conn = std::make_shared<VectoredMemConn>(asio::make_strand(ioc));
  auto writes = drain(conn, ioc, 19, true);
  std::vector<std::size_t> sizes;
  std::vector<bool> vectored;
  for (const auto& w : writes) {
    sizes.push_back(w.buffers);
    vectored.push_back(w.vectored);
  }
  // Each batch takes half of what is queued, rounded up: 19 gives 10 and leaves 9, then 5 leaves
  // 4, 2 leaves 2, 1 leaves 1, and the last goes alone.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 5, 2, 1, 1}));
  // A batch of a single message uses the plain write, so the last two are not vectored.
  EXPECT_EQ(vectored, (std::vector<bool>{true, true, true, false, false}));
}

// On a connection that cannot gather buffers the batch setting makes no difference: 19 messages
// give 19 writes of one buffer either way.
TEST(SendLoop, WithoutGatheredWriteOneWritePerMessage) {
  for (bool batch : {true, false}) {
    asio::io_context ioc;
    auto conn = std::make_shared<MemConn>(asio::make_strand(ioc));
    auto writes = drain(conn, ioc, 19, batch);
    EXPECT_EQ(writes.size(), 19u);
    for (const auto& w : writes) EXPECT_EQ(w.buffers, 1u);
  }
}

// The two coders show their order by the result. In registration order 'n' becomes 'a' and then
// 'b'; in reverse, the 'a' to 'b' coder would see 'n' and pass it on, and the output would end as
// 'a'.
TEST(SendLoop, EncodersRunInRegistrationOrderOnEveryMessage) {
  struct Swap : MessageCoder {
    std::uint8_t from, to;
    Swap(std::uint8_t f, std::uint8_t t) : from(f), to(t) {}
    MessagePtr Decode(const ClientPtr&, MessagePtr m) override { return m; }
    // Returns a changed copy and leaves its argument alone, because the same message is queued
    // three times here and may be shared between clients in a broadcast. When the byte does not
    // match, the message is passed on without copying.
    MessagePtr Encode(const ClientPtr&, MessagePtr m) override {
      if (m->Buffer[HeadLen + 1] != from) return m;
      // Allocated with the full length of the original, head included, because the copy below
      // overwrites the whole buffer.
      auto copy = detail::plainMessage(m->Len(), nullptr);
      std::copy(m->Buffer.begin(), m->Buffer.end(), copy->Buffer.begin());
      copy->Buffer[HeadLen + 1] = to;
      return copy;
    }
  };
  asio::io_context ioc;
  auto conn = std::make_shared<VectoredMemConn>(asio::make_strand(ioc));
  auto handler = NewHandler();
  handler->UseCoder(std::make_shared<Swap>('n', 'a'));
  handler->UseCoder(std::make_shared<Swap>('a', 'b'));
  auto client = std::make_shared<Client>(conn, DefaultCodec, handler, nullptr);
  client->running = true;
  auto shared = note(1);
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) co_await client->PushMsg(shared, TimeZero);
    asio::co_spawn(conn->Executor(), client->sendLoop(), asio::detached);
    EXPECT_TRUE(co_await WaitFor([&] { return conn->WrittenLen() == 3 * shared->Len(); }));
    client->Stop();
  }()));
  for (const auto& m : testing::SplitMessages(conn->Written())) EXPECT_EQ(m[HeadLen + 1], 'b');
  // The queued message itself is never changed.
  EXPECT_EQ(shared->method(), "/n");
}

// Hooks and log of one client served over a `MemConn`.
struct Lifecycle {
  // Atomic because the hooks run on whichever thread gets to stop the client, while the test
  // thread reads the results.
  std::atomic<int> stops{0};
  std::atomic<int> disconnects{0};
  std::atomic<bool> closedBeforeStopHook{false};
  std::atomic<bool> stopHookBeforeDisconnect{false};

  // The hooks capture `this`, so the `Lifecycle` must outlive any hook call. The connection has to
  // be a `MemConn` or derived from it, since the stop hook casts it without a check.
  ClientPtr make(std::shared_ptr<StreamConn> conn, std::shared_ptr<Handler> handler) {
    handler->HandleDisconnected([this](const ClientPtr&) {
      // True only if the stop hook has already run, and exactly once, when the disconnect hook is
      // called.
      stopHookBeforeDisconnect = stops.load() == 1;
      ++disconnects;
    });
    return newClientWithConn(conn, DefaultCodec, handler, [this, conn](const ClientPtr& c) {
      // Recorded inside the hook, because after `Stop` returns it is too late to tell whether the
      // connection was closed before or after the hook ran.
      closedBeforeStopHook = static_cast<MemConn&>(*conn).Closed() && !c->Running();
      ++stops;
    });
  }
};

// Eight threads call `Stop` on one client while its loops run on a two-thread pool. Whichever call
// comes first, the close and both hooks must happen once. Twenty rounds give the race more chances
// to show.
TEST(ClientStop, RunsOnceUnderConcurrentCalls) {
  asio::thread_pool pool(2);
  for (int round = 0; round < 20; ++round) {
    auto conn = std::make_shared<MemConn>(asio::make_strand(pool));
    Lifecycle life;
    auto client = life.make(conn, NewHandler());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        client->Stop();
      });
    }
    // The threads spin on this flag so that their `Stop` calls overlap instead of following the
    // order in which the threads were created.
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(conn->CloseCount(), 1);
    EXPECT_EQ(life.stops, 1);
    EXPECT_EQ(life.disconnects, 1);
    EXPECT_TRUE(life.closedBeforeStopHook);
    EXPECT_TRUE(life.stopHookBeforeDisconnect);
    EXPECT_FALSE(client->Running());
  }
  // Waits for whatever the clients' loops still have to do on the pool.
  pool.join();
}

// Hooks are user code: they may read and write the client's values and call Stop again
// without deadlocking on the client's own lock.
TEST(ClientStop, HooksMayUseTheClient) {
  asio::io_context ioc;
  auto conn = std::make_shared<MemConn>(asio::make_strand(ioc));
  auto handler = NewHandler();
  std::any seen;
  handler->HandleDisconnected([&](const ClientPtr& c) {
    c->SetValue("user", std::string("ann"));
    // Reading the value back inside the hook covers both directions of access, and the nested
    // `Stop` after it must simply return.
    seen = c->GetValue("user");
    c->Stop();
  });
  auto client = std::make_shared<Client>(conn, DefaultCodec, handler, nullptr);
  client->running = true;
  std::promise<void> stopped;
  auto done = stopped.get_future();
  // Detached: if Stop deadlocks, the test fails instead of hanging.
  std::thread([client, &stopped]() mutable {
    client->Stop();
    client.reset();  // the test's own reference is the last, gone before its io_context
    stopped.set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "Stop deadlocked in its hook";
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(std::any_cast<std::string>(seen), "ann");
  EXPECT_FALSE(client->Running());
}

// Stops the client from outside while its receive loop is suspended in a read. The close makes
// that read fail, and the loop then reports the disconnect with the closed-pipe error, yet the
// hooks and the close still happen only once.
TEST(ClientStop, FromAnotherTaskWhileReceiving) {
  LogCapture cap;
  asio::io_context ioc;
  auto conn = std::make_shared<MemConn>(asio::make_strand(ioc));
  Lifecycle life;
  ClientPtr client;
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    client = life.make(conn, NewHandler());
    // One read call means that the receive loop has reached its read; stopping sooner would test a
    // loop that has not begun to receive.
    EXPECT_TRUE(co_await WaitFor([&] { return conn->ReadCalls() == 1; }));
    client->Stop();
    EXPECT_TRUE(
        co_await WaitFor([&] { return cap.text().find("Disconnected") != std::string::npos; }));
  }()));
  EXPECT_NE(cap.text().find(" [INF] [NUBO CLI]\t127.0.0.1:54321\tConnected\n"), std::string::npos);
  EXPECT_NE(
      cap.text().find(
          " [ERR] [NUBO CLI]\t127.0.0.1:54321\tDisconnected: io: read/write on closed pipe\n"),
      std::string::npos)
      << cap.text();
  EXPECT_EQ(life.stops, 1);
  EXPECT_EQ(life.disconnects, 1);
  EXPECT_EQ(conn->CloseCount(), 1);
}

// The receive loop ends the client by itself, without a call to `Stop` from the test, and logs the
// reason. The end of input between messages is a plain EOF, while three bytes of an unfinished
// head give an unexpected EOF.
TEST(ClientStop, ReceiveErrorsEndTheClient) {
  struct Case {
    std::vector<ByteVec> input;
    std::string line;
  };
  // The second input starts with a little-endian length: F1 FF FF 03 is 0x03FFFFF1, which is
  // 67108849. Only six bytes are fed before the end of input, so the length must be refused before
  // the loop tries to read more, or the reason would be an unexpected EOF.
  const std::vector<Case> cases = {
      {{}, "Disconnected: EOF"},
      {{ByteVec{0xF1, 0xFF, 0xFF, 0x03, 0, 1}}, "Disconnected: invalid body length: 67108849"},
      {{ByteVec{0x10, 0, 0}}, "Disconnected: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The start and stop lines of the loops checked below are logged at debug level.
    LogCapture cap(log::LevelDebug);
    ClientRig rig;
    Lifecycle life;
    EXPECT_TRUE(RunTask(rig.ioc, [&]() -> asio::awaitable<void> {
      rig.client = life.make(rig.conn, rig.handler);
      for (const auto& b : c.input) rig.conn->Feed(b);
      rig.conn->FeedEOF();
      EXPECT_TRUE(co_await WaitFor([&] { return !rig.client->Running(); }));
    }()));
    const std::string text = cap.text();
    EXPECT_NE(text.find("[NUBO CLI]\t127.0.0.1:54321\t" + c.line + "\n"), std::string::npos)
        << text;
    for (const char* debug :
         {"recvLoop start", "recvLoop stop", "sendLoop start", "sendLoop stop"}) {
      EXPECT_NE(text.find(std::string(" [DBG] [NUBO CLI]\t127.0.0.1:54321\t") + debug + "\n"),
                std::string::npos)
          << debug;
    }
    EXPECT_EQ(life.stops, 1);
    EXPECT_EQ(life.disconnects, 1);
  }
}

// Whatever the queue's capacity, a stop ends a send loop that waits for messages.
TEST(ClientStop, SendLoopEndsForEveryQueueSize) {
  for (std::int64_t size : {0, 1, 4096}) {
    LogCapture cap(log::LevelDebug);
    ClientRig rig;
    rig.handler->SetSendQueueSize(size);
    EXPECT_TRUE(RunTask(rig.ioc, [&]() -> asio::awaitable<void> {
      rig.client = newClientWithConn(rig.conn, DefaultCodec, rig.handler, nullptr);
      // Stopping only after the loop has logged its start makes sure that a live loop is ended,
      // not one that never ran.
      EXPECT_TRUE(
          co_await WaitFor([&] { return cap.text().find("sendLoop start") != std::string::npos; }));
      rig.client->Stop();
      EXPECT_TRUE(
          co_await WaitFor([&] { return cap.text().find("sendLoop stop") != std::string::npos; }));
    }()));
  }
}

// A write can fail in the connection itself or be refused by the `BeforeSend` hook just ahead of
// it. Both must lead to the same end: nothing written, the connection closed and the client no
// longer running.
TEST(ClientStop, FailedWriteClosesConnectionAndClientEnds) {
  for (bool hookFails : {false, true}) {
    LogCapture cap;
    ClientRig rig;
    const Error broken = Error::New("broken pipe");
    if (hookFails) {
      rig.handler->BeforeSend([&](StreamConn&) { return broken; });
    } else {
      rig.conn->FailWrites(broken);
    }
    rig.handler->Handle("/x", [](Context& c) -> asio::awaitable<void> { co_await c.Write(1); });
    rig.Serve({Request("/x", "", 1)}, [&] { return !rig.client->Running(); });
    EXPECT_GE(rig.conn->CloseCount(), 1);
    EXPECT_TRUE(rig.conn->Writes().empty());
    // The log does not show "broken pipe": the send side closes the connection, and the receive
    // loop, which reports the disconnect, sees only the closed pipe.
    EXPECT_NE(cap.text().find("\tDisconnected: io: read/write on closed pipe\n"), std::string::npos)
        << cap.text();
  }
}

TEST(ClientSend, AnswersWaitingForRoomInASmallQueueAllGoOutInOrder) {
  // Answers outrun a tiny queue: the send loop's task ends and restarts many times, also while
  // an answer that waited for room is queued but not yet counted.
  for (std::int64_t size : {1, 2}) {
    ClientRig rig;
    rig.handler->SetSendQueueSize(size);
    rig.handler->Handle("/x", [](Context& c) -> asio::awaitable<void> { co_await c.Write(1); });
    // All 200 requests are joined into one block, so they are available to the receive loop at
    // once and the handler answers as fast as it can.
    ByteVec input;
    for (std::uint64_t seq = 1; seq <= 200; ++seq) {
      const ByteVec r = Request("/x", "", seq);
      input.insert(input.end(), r.begin(), r.end());
    }
    rig.ServeExpecting({input}, 200);
    const auto answers = rig.Answers();
    ASSERT_EQ(answers.size(), 200u) << size;
    for (std::uint64_t seq = 1; seq <= 200; ++seq) {
      // Byte 8 holds the low byte of the sequence number that an answer takes from its request. Up
      // to 200 the number fits into this one byte, so a lost, repeated or swapped answer shows up
      // here.
      EXPECT_EQ(answers[seq - 1][8], static_cast<std::uint8_t>(seq)) << size;
    }
  }
}

// The hook's error comes back unchanged beside a count of -1, for a single buffer and for several.
// The count is not 0, and the hook runs before any byte reaches the connection.
TEST(ClientSend, BeforeSendHookFailureGivesMinusOne) {
  asio::io_context ioc;
  auto conn = std::make_shared<MemConn>(ioc.get_executor());
  auto h = NewHandler();
  const Error refused = Error::New("refused");
  h->BeforeSend([&](StreamConn&) { return refused; });
  std::pair<std::int64_t, Error> one, many;
  const ByteVec a{1, 2};
  const std::vector<std::span<const std::uint8_t>> bufs{a, a};
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    one = co_await h->Send(*conn, a);
    many = co_await h->SendN(*conn, bufs);
  }()));
  EXPECT_EQ(one, (std::pair<std::int64_t, Error>{-1, refused}));
  EXPECT_EQ(many, (std::pair<std::int64_t, Error>{-1, refused}));
  EXPECT_TRUE(conn->Writes().empty());
}

// Both clients share a handler and an `io_context`, so a send that blocked the thread would stop
// the fast client as well. The slow connection never completes a write, which lets its queue fill
// up.
TEST(ClientSend, PeerThatNeverReadsHoldsOnlyItsOwnClient) {
  asio::io_context ioc;
  auto slowConn = std::make_shared<MemConn>(asio::make_strand(ioc), 1001);
  auto fastConn = std::make_shared<MemConn>(asio::make_strand(ioc), 1002);
  slowConn->BlockWrites();
  auto handler = NewHandler();
  handler->SetSendQueueSize(4);
  int overstocks = 0;
  handler->HandleOverstock([&](const ClientPtr&, const MessagePtr&) { ++overstocks; });
  std::vector<Error> answers;
  handler->Handle(
      "/x", [&](Context& c) -> asio::awaitable<void> { answers.push_back(co_await c.Write(1)); });
  ClientPtr slow, fast;
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    slow = newClientWithConn(slowConn, DefaultCodec, handler, nullptr);
    fast = newClientWithConn(fastConn, DefaultCodec, handler, nullptr);
    // Broadcast-style pushes until the slow queue is full.
    int refused = 0;
    // The 1 ms pauses let the send loop take messages out and get stuck in its write. After that
    // the four slots fill up, well within 20 pushes, and the first refusal ends the loop.
    for (int i = 0; i < 20 && refused == 0; ++i) {
      if (co_await slow->PushMsg(note(1), TimeZero) == ErrClientOverstock) ++refused;
      asio::steady_timer t(ioc, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(refused, 1);
    // A request on the slow client waits for room; the fast client is served meanwhile.
    slowConn->Feed(Request("/x", "", 1));
    fastConn->Feed(Request("/x", "", 2));
    EXPECT_TRUE(co_await WaitFor([&] { return fastConn->WrittenLen() > 0; }));
    // The fast client's answer is the only one so far: the slow client's handler is still
    // suspended in `Write`.
    EXPECT_EQ(answers.size(), 1u);
    // Releases the suspended `Write` with `ErrClientStopped`, which becomes the second entry in
    // `answers`.
    slow->Stop();
    EXPECT_TRUE(co_await WaitFor([&] { return answers.size() == 2; }));
    fast->Stop();
  }()));
  // Only the `TimeZero` push counts as an overstock. The answer that waited for room and was then
  // cut off by the stop does not reach the hook.
  EXPECT_EQ(overstocks, 1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], Error());
  EXPECT_EQ(answers[1], ErrClientStopped);
  EXPECT_TRUE(slowConn->Writes().empty());
}

// On a WebSocket connection the client does not start its own receive loop but passes it to the
// transport, which decides when to run it. Sending does not depend on that and works as on other
// connections.
TEST(ClientWebsocket, ReceiveLoopIsHandedToTheConnection) {
  LogCapture cap;
  asio::io_context ioc;
  auto conn = std::make_shared<WsMemConn>(asio::make_strand(ioc));
  auto handler = NewHandler();
  handler->Handle("/x", [](Context& c) -> asio::awaitable<void> { co_await c.Write("hi"); });
  ClientPtr client;
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    client = newClientWithConn(conn, DefaultCodec, handler, nullptr);
    // `newClientWithConn` has already handed the loop over. Calling both start methods again must
    // not do so twice, or two loops would read from one connection.
    client->runWebsocket();
    client->run();
    EXPECT_EQ(conn->Handovers(), 1);
    conn->Feed(Request("/x", "", 1));
    // Gives a loop started by mistake the time to read the waiting request, so that the zero reads
    // below mean something.
    asio::steady_timer t(ioc, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    // Nothing reads until the transport runs the loop.
    EXPECT_EQ(conn->ReadCalls(), 0);
    asio::co_spawn(ioc, conn->RunHandedOver(), asio::detached);
    EXPECT_TRUE(co_await WaitFor([&] { return conn->WrittenLen() > 0; }));
    conn->FeedEOF();
    EXPECT_TRUE(co_await WaitFor([&] { return !client->Running(); }));
  }()));
  EXPECT_EQ(testing::BodyOf(testing::SplitMessages(conn->Written()).at(0)), "hi");
  EXPECT_NE(cap.text().find("\tDisconnected: EOF\n"), std::string::npos);
}

// The transport may run the loop after the client has ended, and it must then return by itself. On
// a closed connection it tries one read, which fails and is logged as a disconnect. On a stopped
// client it does not read at all and logs no disconnect.
TEST(ClientWebsocket, LoopOnAClosedOrStoppedClientEnds) {
  for (bool stopFirst : {false, true}) {
    LogCapture cap(log::LevelDebug);
    asio::io_context ioc;
    auto conn = std::make_shared<WsMemConn>(asio::make_strand(ioc));
    ClientPtr client;
    EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
      client = newClientWithConn(conn, DefaultCodec, NewHandler(), nullptr);
      // A transport that gave up closes the connection and still runs the late hand-over.
      if (stopFirst) {
        client->Stop();
      } else {
        conn->Close();
      }
      // Awaited directly, so a loop that did not end would keep the test from finishing.
      co_await conn->RunHandedOver();
    }()));
    EXPECT_FALSE(client->Running());
    const std::string text = cap.text();
    EXPECT_NE(text.find("recvLoop stop"), std::string::npos);
    EXPECT_EQ(text.find("Disconnected") != std::string::npos, !stopFirst) << text;
    EXPECT_EQ(conn->ReadCalls(), stopFirst ? 0 : 1);
  }
}

// Starts with misses and clears on empty tables, which must be harmless. The tables are then
// filled directly, which works here because an idle client has no loop that could use them at the
// same time.
TEST(ClientTables, LookupsAndClears) {
  IdleClient idle;
  auto& c = *idle.client;
  EXPECT_FALSE(c.getSession(1).has_value());
  EXPECT_FALSE(c.deleteSession(1).has_value());
  EXPECT_FALSE(c.getAndDeleteAsyncHandler(1).has_value());
  c.clearSession();
  c.clearAsyncHandler();
  auto done = std::make_shared<SendQueue>(idle.ioc, 1);
  c.sessionMap.emplace(1, rpcSession{1, done});
  c.asyncHandlerMap.emplace(2, [](Context&) -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(c.getSession(1).has_value());
  // Asked twice because looking up a session leaves it in the table, whereas taking an async
  // handler removes it, as the next two lines show.
  EXPECT_TRUE(c.getSession(1).has_value());
  EXPECT_TRUE(c.getAndDeleteAsyncHandler(2).has_value());
  EXPECT_FALSE(c.getAndDeleteAsyncHandler(2).has_value());
  c.clearSession();
  EXPECT_FALSE(c.getSession(1).has_value());
  // Clearing also closes each session's queue, which wakes a caller still waiting on it for an
  // answer.
  EXPECT_FALSE(done->is_open());

  // Dropping a queued message releases what waits for its answer.
  int dropped = 0;
  idle.handler->HandleMessageDropped([&](const ClientPtr&, const MessagePtr&) { ++dropped; });
  auto done2 = std::make_shared<SendQueue>(idle.ioc, 1);
  c.sessionMap.emplace(3, rpcSession{3, done2});
  // The request carries sequence number 3, the key of the session just added. That match is how
  // dropping it finds the waiting call, closes its queue and removes the entry, besides calling
  // the dropped-message hook once.
  c.dropMessage(newMessage(CmdRequest, "/a", nullptr, false, false, 3, nullptr, nullptr));
  EXPECT_FALSE(done2->is_open());
  EXPECT_FALSE(c.getSession(3).has_value());
  EXPECT_EQ(dropped, 1);
}

}  // namespace
}  // namespace nubo
