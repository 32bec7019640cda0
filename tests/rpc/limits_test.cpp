// The engine's limits: the largest message it reads, the byte cap on a client's unsent data
// with what happens at it, and a close that waits for what is already queued.
#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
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
using testing::WaitFor;

// A connection that reports a backlog the test sets, and records the closes asked of it in
// order with its writes.
class CapConn : public MemConn, public BacklogReporter, public ReasonCloser {
 public:
  using MemConn::MemConn;
  std::uint64_t Backlog() const noexcept override { return backlog.load(); }
  asio::awaitable<void> CloseWith(int code, std::string reason) override {
    {
      std::lock_guard lock(mu);
      closes.push_back({code, reason, Writes().size()});
    }
    Close();
    co_return;
  }
  struct CloseRec {
    int code;
    std::string reason;
    std::size_t writesBefore;
  };
  std::vector<CloseRec> Closes() const {
    std::lock_guard lock(mu);
    return closes;
  }
  std::atomic<std::uint64_t> backlog{0};

 private:
  mutable std::mutex mu;
  std::vector<CloseRec> closes;
};

// 16 + 2 + 10 = 28 bytes.
MessagePtr note(std::uint64_t seq) {
  return newMessage(CmdNotify, "/n", "0123456789", false, false, seq, nullptr, nullptr);
}

TEST(MaxMessageSize, LongerMessagesEndTheConnectionAsAnInvalidLength) {
  struct Case {
    std::string body;
    bool refused;
  };
  // The limit counts the whole message: 16 + "/x" + body.
  const Case cases[] = {{std::string(32, 'a'), false}, {std::string(33, 'a'), true}};
  for (const auto& c : cases) {
    LogCapture cap;
    ClientRig rig;
    rig.handler->SetMaxMessageSize(50);
    rig.ServeExpecting({Request("/x", c.body, 1)}, c.refused ? 0 : 1);
    EXPECT_EQ(rig.Answers().size(), c.refused ? 0u : 1u) << c.body.size();
    EXPECT_EQ(cap.text().find("Disconnected: invalid body length: 35") != std::string::npos,
              c.refused)
        << cap.text();
  }
  EXPECT_EQ(NewHandler()->MaxMessageSize(), 67108864u);
}

// A client whose loops do not run, so its queue only fills.
struct CappedClient {
  CappedClient(std::uint64_t cap, SlowConsumer policy, std::int64_t queueSize = 4096) {
    handler->SetSendQueueSize(queueSize);
    handler->SetMaxUnsent(cap);
    handler->SetSlowConsumer(policy);
    handler->HandleOverstock([this](const ClientPtr&, const MessagePtr&) { ++overstocks; });
    client = std::make_shared<Client>(conn, DefaultCodec, handler, nullptr);
    client->running = true;
  }
  ~CappedClient() { client->Stop(); }
  std::vector<Error> Push(int n, Duration timeout = TimeZero) {
    std::vector<Error> out;
    EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) out.push_back(co_await client->PushMsg(note(1), timeout));
    }()));
    return out;
  }

  asio::io_context ioc;
  std::shared_ptr<CapConn> conn = std::make_shared<CapConn>(asio::make_strand(ioc));
  std::shared_ptr<Handler> handler = NewHandler();
  ClientPtr client;
  int overstocks = 0;
};

TEST(UnsentCap, DropRefusesPushesThatDoNotWaitOnceTheCapIsReached) {
  CappedClient c(100, SlowConsumer::Drop);
  // Three 28-byte messages fit under 100 bytes; the fourth would pass it.
  EXPECT_EQ(c.Push(4), (std::vector<Error>{Error(), Error(), Error(), ErrClientOverstock}));
  EXPECT_EQ(c.overstocks, 1);
  EXPECT_EQ(c.handler->Stats().PushesDropped, 1u);
  // Pushes from outside a coroutine meet the same cap, and their bytes count too.
  EXPECT_EQ(c.client->TryPushMsg(note(1)), ErrClientOverstock);
  EXPECT_EQ(c.handler->Stats().PushesDropped, 2u);
  CappedClient t(100, SlowConsumer::Drop);
  std::vector<Error> tried;
  for (int i = 0; i < 4; ++i) tried.push_back(t.client->TryPushMsg(note(1)));
  EXPECT_EQ(tried, (std::vector<Error>{Error(), Error(), Error(), ErrClientOverstock}));
  // A waiting push keeps the queue's own bound and is queued.
  EXPECT_EQ(c.Push(1, TimeForever), std::vector<Error>{Error()});
  EXPECT_TRUE(c.client->Running());
  EXPECT_TRUE(c.conn->Closes().empty());
}

TEST(UnsentCap, TheConnectionsBacklogCountsAndOneMessageMayPassAnEmptyCap) {
  {
    CappedClient c(100, SlowConsumer::Drop);
    c.conn->backlog = 90;
    EXPECT_EQ(c.Push(1), std::vector<Error>{ErrClientOverstock});
    c.conn->backlog = 0;
    EXPECT_EQ(c.Push(1), std::vector<Error>{Error()});
  }
  {
    // A cap below one message still lets one through when nothing else waits.
    CappedClient c(10, SlowConsumer::Drop);
    EXPECT_EQ(c.Push(2), (std::vector<Error>{Error(), ErrClientOverstock}));
  }
}

TEST(UnsentCap, CloseEndsTheSlowConsumerOnceWith1008) {
  LogCapture cap;
  CappedClient c(100, SlowConsumer::Close);
  EXPECT_EQ(c.Push(5), (std::vector<Error>{Error(), Error(), Error(), ErrClientStopped,
                                           ErrClientStopped}));
  EXPECT_EQ(c.overstocks, 0);
  EXPECT_EQ(c.handler->Stats().SlowConsumersClosed, 1u);
  EXPECT_EQ(c.handler->Stats().PushesDropped, 0u);
  const auto closes = c.conn->Closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].code, 1008);
  EXPECT_EQ(closes[0].reason, "slow consumer");
  EXPECT_NE(cap.text().find("[WRN] [NUBO CLI]\t127.0.0.1:54321\tslow consumer: 84 bytes unsent "
                            "(cap 100), closing"),
            std::string::npos)
      << cap.text();
}

TEST(UnsentCap, OffByDefaultWhereOnlyAFullQueueRefuses) {
  EXPECT_EQ(NewHandler()->MaxUnsent(), 0u);
  EXPECT_EQ(NewHandler()->SlowConsumerPolicy(), SlowConsumer::Drop);
  // No cap: the close policy has nothing to act on, and the full queue refuses as always.
  CappedClient c(0, SlowConsumer::Close, 2);
  c.conn->backlog = 1 << 30;
  EXPECT_EQ(c.Push(3), (std::vector<Error>{Error(), Error(), ErrClientOverstock}));
  EXPECT_EQ(c.overstocks, 1);
  EXPECT_EQ(c.handler->Stats().PushesDropped, 1u);
  EXPECT_EQ(c.handler->Stats().SlowConsumersClosed, 0u);
  EXPECT_TRUE(c.conn->Closes().empty());
}

TEST(ClientClose, GoesAfterTheMessagesQueuedBeforeIt) {
  for (bool batch : {true, false}) {
    LogCapture cap;
    asio::io_context ioc;
    auto conn = std::make_shared<CapConn>(asio::make_strand(ioc));
    auto handler = NewHandler();
    handler->SetBatchSend(batch);
    handler->Handle("/bye", [](Context& ctx) -> asio::awaitable<void> {
      co_await ctx.Write("one");
      co_await ctx.Write("two");
      ctx.Client->Close(ClosePolicyViolation, "too many");
      ctx.Client->Close(CloseGoingAway, "second call does nothing");
    });
    ClientPtr client;
    EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
      client = newClientWithConn(conn, DefaultCodec, handler, nullptr);
      conn->Feed(Request("/bye", "", 1));
      EXPECT_TRUE(co_await WaitFor([&] { return !client->Running(); }));
    }()));
    const auto closes = conn->Closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].code, 1008);
    EXPECT_EQ(closes[0].reason, "too many");
    EXPECT_EQ(testing::SplitMessages(conn->Written()).size(), 2u);
    EXPECT_EQ(closes[0].writesBefore, conn->Writes().size()) << "nothing written after it";
    EXPECT_NE(cap.text().find("\tDisconnected: "), std::string::npos) << cap.text();
  }
}

TEST(ClientClose, OnAPlainConnectionClosesIt) {
  asio::io_context ioc;
  auto conn = std::make_shared<MemConn>(asio::make_strand(ioc));
  ClientPtr client;
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    client = newClientWithConn(conn, DefaultCodec, NewHandler(), nullptr);
    client->Close(ClosePolicyViolation, "bye");
    EXPECT_TRUE(co_await WaitFor([&] { return !client->Running(); }));
  }()));
  EXPECT_TRUE(conn->Closed());
}

}  // namespace
}  // namespace nubo
