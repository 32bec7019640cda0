/*
 * Checks the orderly shutdown of one client and of a whole server: queued messages are written
 * first, then the closing notice goes out, and a peer that stays silent is cut off at the
 * deadline. `NoticeConn` overrides `CloseWith` to record what the client passes and when, and
 * either ends its input as an answering peer would or leaves the client waiting. The tests then
 * compare those records and the elapsed time with the limits they gave to `Shutdown`.
 */
#include "rpc/server.hpp"
#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace nubo {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using testing::LogCapture;
using testing::MemConn;
using testing::MemListener;
using testing::RunTask;
using testing::SplitMessages;
using testing::WaitFor;

// A connection with a close reason: it records the close, what was written before it, and
// when; a peer that `answers` ends its side then (a transport that closes at once looks the
// same to the client).
class NoticeConn : public MemConn {
 public:
  NoticeConn(asio::any_io_executor ex, std::uint16_t port, bool answers)
      : MemConn(ex, port), answers_(answers) {}
  asio::awaitable<void> CloseWith(int code, std::string reason) override {
    // Recorded before the end of input is fed, so the count of messages and the time describe the
    // moment the notice came.
    notice = Notice{code, std::move(reason), SplitMessages(Written()).size(), steady::now()};
    if (answers_) FeedEOF();
    co_return;
  }
  struct Notice {
    int code;
    std::string reason;
    std::size_t writtenBefore;
    steady::time_point at;
  };
  // Stays empty until `CloseWith` is called, so the tests assert that it has a value before they
  // read it.
  std::optional<Notice> notice;

 private:
  bool answers_;
};

TEST(Shutdown, ClientWritesWhatIsQueuedThenEndsWithItsNotice) {
  struct Case {
    const char* name;
    // Whether the queue is sent in batches or message by message; both ways have to empty it
    // before the notice.
    bool batchSend;
    bool notice;   // the connection has a closing notice
    bool answers;  // the peer closes on the notice
  };
  for (const Case& c : {Case{"batch, answered", true, true, true},
                        Case{"one by one, answered", false, true, true},
                        Case{"peer silent: stopped at the deadline", true, true, false},
                        Case{"no notice: closed once written", true, false, false}}) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    asio::io_context ioc;
    auto handler = NewHandler();
    handler->SetBatchSend(c.batchSend);
    // Held by the base type: without a notice the connection is a plain `MemConn`, whose own
    // `CloseWith` is used.
    std::shared_ptr<MemConn> conn =
        c.notice ? std::make_shared<NoticeConn>(asio::make_strand(ioc), 1, c.answers)
                 : std::make_shared<MemConn>(asio::make_strand(ioc), 1);
    const auto limit = 300ms;
    steady::time_point start;
    steady::time_point ended;
    EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
      auto client = newClientWithConn(conn, DefaultCodec, handler, nullptr);
      for (int i = 0; i < 3; ++i) {
        auto m = newMessage(CmdNotify, "/n", i, false, false, 1, nullptr, nullptr);
        // An `Error` that converts to false means success. The push only has to be accepted here;
        // the writes are checked after the shutdown.
        EXPECT_FALSE(co_await client->PushMsg(m, TimeZero));
      }
      start = steady::now();
      co_await client->Shutdown(1001, "going away", start + limit);
      ended = steady::now();
      EXPECT_FALSE(client->Running());
      // Pushes after the end are refused.
      auto late = newMessage(CmdNotify, "/n", 9, false, false, 1, nullptr, nullptr);
      EXPECT_EQ(co_await client->PushMsg(late, TimeZero), ErrClientStopped);
    }()));
    // The three queued messages and nothing else: the refused late push must not have been
    // written.
    EXPECT_EQ(SplitMessages(conn->Written()).size(), 3u);
    EXPECT_TRUE(conn->Closed());
    if (c.notice) {
      // The cast is valid only because `c.notice` chose a `NoticeConn` above.
      const auto& n = static_cast<NoticeConn&>(*conn).notice;
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(n->code, 1001);
      EXPECT_EQ(n->reason, "going away");
      EXPECT_EQ(n->writtenBefore, 3u);
    }
    // Only the silent peer uses up the whole 300 ms. With an answer, or with no notice to wait on,
    // the shutdown has to return earlier.
    if (c.answers || !c.notice) {
      EXPECT_LT(ended - start, limit);
    } else {
      EXPECT_GE(ended - start, limit);
    }
  }
}

TEST(Shutdown, ServerStopsAcceptingAndSpreadsTheNoticesThenStopsTheRestAtTheDeadline) {
  LogCapture cap;
  asio::io_context ioc;
  auto server = NewServer();
  auto listener = std::make_shared<MemListener>(ioc.get_executor());
  std::vector<std::shared_ptr<NoticeConn>> conns;
  constexpr int answering = 5;
  // The bound is inclusive, which makes six connections: ports 1000 to 1004 answer and 1005 does
  // not.
  for (int i = 0; i <= answering; ++i) {
    // The last peer never answers.
    conns.push_back(std::make_shared<NoticeConn>(asio::make_strand(ioc),
                                                 static_cast<std::uint16_t>(1000 + i),
                                                 i < answering));
  }
  const auto spread = 200ms;
  const auto grace = 600ms;
  bool served = false;
  steady::time_point start;
  steady::time_point returned;
  EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await server->Serve(listener);
          served = true;
        },
        asio::detached);
    for (auto& c : conns) listener->Push(c);
    // All six have to be clients before the shutdown starts, since each is expected to get a
    // notice.
    EXPECT_TRUE(co_await WaitFor([&] { return server->CurrLoad == answering + 1; }));
    start = steady::now();
    co_await server->Shutdown(1001, "going away", spread, start + grace);
    returned = steady::now();
    // Nobody closes the listener in this test, so `Shutdown` itself has to end the accept loop,
    // and do so before it returns.
    EXPECT_TRUE(served);
    EXPECT_EQ(server->CurrLoad, 0);
  }()));
  std::vector<steady::time_point> at;
  for (const auto& c : conns) {
    // Holds for the silent peer too: it gets its notice like the others and only fails to answer
    // it.
    ASSERT_TRUE(c->notice.has_value());
    EXPECT_EQ(c->notice->code, 1001);
    EXPECT_TRUE(c->Closed());
    at.push_back(c->notice->at);
  }
  // Evenly spread: the last starts no sooner than 5/6 of the spread.
  EXPECT_GE(*std::max_element(at.begin(), at.end()) - start, spread * answering / (answering + 1));
  // Notices must not all wait for the end of the spread: the earliest comes within 100 ms, while
  // the check above wants the latest at 200 * 5 / 6 = 166 ms or later.
  EXPECT_LT(*std::min_element(at.begin(), at.end()) - start, spread / 2);
  // The silent peer held the shutdown until the deadline.
  EXPECT_GE(returned - start, grace);
  // An accept loop ended by a shutdown logs no error, unlike one whose listener is closed while it
  // serves.
  EXPECT_EQ(cap.text().find("Accept error"), std::string::npos) << cap.text();
}

}  // namespace
}  // namespace nubo
