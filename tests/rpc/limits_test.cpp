// The engine's limits: the largest message it reads, the byte cap on a client's unsent data
// with what happens at it, a close that waits for what is already queued, and the input budget
// that bodies arriving piece by piece are charged to.
#include "base/budget.hpp"
#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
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
class CapConn : public MemConn {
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

TEST(GrowingBuffer, ChargesItsCapacityAsItGrowsAndGivesItBackWithItsLastOwner) {
  constexpr std::size_t KiB = 1024;
  auto budget = std::make_shared<util::InputBudget>(1024 * KiB);
  {
    // Doubling from 64 KiB, never past the message's size; the budget pays before the memory.
    util::GrowingBuffer buf(budget, 300 * KiB);
    EXPECT_EQ(budget->Used(), 0u) << "nothing is taken for the announced size";
    const std::size_t steps[][2] = {{1, 64}, {65 * KiB, 128}, {129 * KiB, 256}, {257 * KiB, 300}};
    for (const auto& [need, cap] : steps) {
      ASSERT_TRUE(buf.Reserve(need));
      EXPECT_EQ(buf.Capacity(), cap * KiB) << need;
      EXPECT_EQ(budget->Used(), cap * KiB) << need;
      // Growing keeps what the buffer held, through a copy or a remapping.
      std::memset(buf.Data() + buf.Capacity() - 1, static_cast<int>(cap), 1);
      EXPECT_EQ(buf.Data()[64 * KiB - 1], 64) << need;
    }
  }
  EXPECT_EQ(budget->Used(), 0u) << "a buffer dropped half-way gives its charge back";

  util::GrowingBuffer big(budget, 2048 * KiB);
  ASSERT_TRUE(big.Reserve(600 * KiB));
  EXPECT_FALSE(big.Reserve(600 * KiB + 1)) << "1200 KiB would pass the budget";
  EXPECT_EQ(big.Capacity(), 600 * KiB) << "a refused growth leaves the buffer as it was";
  EXPECT_EQ(budget->Used(), 600 * KiB);
  EXPECT_EQ(budget->Refused(), 1u);

  util::GrowingBuffer whole(budget, 100 * KiB);
  ASSERT_TRUE(whole.Reserve(100 * KiB));
  auto owner = whole.Release();
  auto second = owner;
  EXPECT_EQ(budget->Used(), 700 * KiB);
  owner.reset();
  EXPECT_EQ(budget->Used(), 700 * KiB) << "still owned";
  second.reset();
  EXPECT_EQ(budget->Used(), 600 * KiB);
}

// A client whose handler has an input budget, over a connection that records its closes.
struct BudgetRig {
  explicit BudgetRig(std::uint64_t limit) {
    handler->SetIncomingBudget(budget = std::make_shared<util::InputBudget>(limit));
  }
  // The header of a request for "/big" announcing a body of `len` bytes, and `len` body bytes.
  static ByteVec head(std::size_t len) {
    ByteVec m = testing::Request("/big", "", 1);
    const auto bodyLen = static_cast<std::uint32_t>(4 + len);
    for (int i = 0; i < 4; ++i) m[i] = static_cast<std::uint8_t>(bodyLen >> (8 * i));
    return m;
  }
  static ByteVec body(std::size_t len, std::uint8_t fill = 'b') { return ByteVec(len, fill); }

  std::shared_ptr<util::InputBudget> budget;
  asio::io_context ioc;
  std::shared_ptr<CapConn> conn = std::make_shared<CapConn>(asio::make_strand(ioc));
  std::shared_ptr<Handler> handler = NewHandler();
  ClientPtr client;
};

TEST(InputBudget, ABodyGrowsWithItsBytesAndIsGivenBackWhenTheConnectionEndsMidBody) {
  LogCapture cap;
  BudgetRig r(64 << 20);
  EXPECT_TRUE(RunTask(r.ioc, [&]() -> asio::awaitable<void> {
    r.client = newClientWithConn(r.conn, DefaultCodec, r.handler, nullptr);
    // 60 MiB announced, 100 KiB sent.
    r.conn->Feed(BudgetRig::head(60 << 20));
    for (int i = 0; i < 10; ++i) r.conn->Feed(BudgetRig::body(10 * 1024));
    EXPECT_TRUE(co_await WaitFor([&] { return r.budget->Used() >= 100 * 1024; }));
    co_await WaitFor([] { return false; }, 50ms);
    // Charged for what arrived (the capacity at most doubles it), not for what was announced.
    EXPECT_LE(r.budget->Used(), 256u * 1024);
    r.conn->FeedEOF();
    EXPECT_TRUE(co_await WaitFor([&] { return !r.client->Running(); }));
  }()));
  EXPECT_EQ(r.budget->Used(), 0u);
  EXPECT_TRUE(r.conn->Closes().empty()) << "the stream ended: no close of the budget's";
  EXPECT_NE(cap.text().find("\tDisconnected: unexpected EOF"), std::string::npos) << cap.text();
}

TEST(InputBudget, AWholeBodyIsChargedUntilItsMessageIsFreed) {
  struct Case {
    std::size_t len;
    std::size_t pieces;  // the body as the connection gets it
    bool charged;        // held for the peer while it arrived
  };
  // A small request at hand whole takes the plain path; bodies in pieces grow under the budget.
  const Case cases[] = {{20, 1, false}, {1000, 4, true}, {300 * 1024, 30, true}};
  for (const auto& c : cases) {
    BudgetRig r(1 << 20);
    std::uint64_t usedInHandler = 0;
    std::string got;
    MessagePtr kept;
    r.handler->Handle("/big", [&](Context& ctx) -> asio::awaitable<void> {
      usedInHandler = r.budget->Used();
      const auto body = ctx.Message->Data();
      got.assign(body.begin(), body.end());
      kept = ctx.Message;
      co_await ctx.Write(0);
    });
    EXPECT_TRUE(RunTask(r.ioc, [&]() -> asio::awaitable<void> {
      r.client = newClientWithConn(r.conn, DefaultCodec, r.handler, nullptr);
      ByteVec first = BudgetRig::head(c.len);
      if (c.pieces == 1) {
        const ByteVec b = BudgetRig::body(c.len);
        first.insert(first.end(), b.begin(), b.end());
        r.conn->Feed(first);
      } else {
        r.conn->Feed(first);
        for (std::size_t i = 0; i < c.pieces; ++i) {
          r.conn->Feed(BudgetRig::body(c.len / c.pieces, static_cast<std::uint8_t>('a' + i)));
        }
      }
      EXPECT_TRUE(co_await WaitFor([&] { return !r.conn->Written().empty(); }));
      r.conn->FeedEOF();
      EXPECT_TRUE(co_await WaitFor([&] { return !r.client->Running(); }));
    }()));
    std::string want;
    for (std::size_t i = 0; i < c.pieces; ++i) {
      want.append(c.len / c.pieces, c.pieces == 1 ? 'b' : static_cast<char>('a' + i));
    }
    EXPECT_TRUE(got == want) << c.len << ": the body arrived altered";
    EXPECT_EQ(usedInHandler != 0, c.charged) << c.len;
    EXPECT_EQ(r.budget->Used() != 0, c.charged) << "kept by the handler: " << c.len;
    kept.reset();
    EXPECT_EQ(r.budget->Used(), 0u) << c.len;
  }
}

TEST(InputBudget, ABodyPastTheBudgetEndsTheConnectionWith1009) {
  LogCapture cap;
  BudgetRig r(256 * 1024);
  bool handled = false;
  r.handler->Handle("/big", [&](Context&) -> asio::awaitable<void> {
    handled = true;
    co_return;
  });
  EXPECT_TRUE(RunTask(r.ioc, [&]() -> asio::awaitable<void> {
    r.client = newClientWithConn(r.conn, DefaultCodec, r.handler, nullptr);
    r.conn->Feed(BudgetRig::head(1 << 20));
    for (int i = 0; i < 16; ++i) r.conn->Feed(BudgetRig::body(64 * 1024));
    EXPECT_TRUE(co_await WaitFor([&] { return !r.client->Running(); }));
  }()));
  EXPECT_FALSE(handled);
  const auto closes = r.conn->Closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].code, 1009);
  EXPECT_EQ(r.budget->Used(), 0u);
  EXPECT_EQ(r.budget->Refused(), 1u);
  EXPECT_NE(cap.text().find("\tDisconnected: input budget exceeded\n"), std::string::npos)
      << cap.text();
}

}  // namespace
}  // namespace nubo
