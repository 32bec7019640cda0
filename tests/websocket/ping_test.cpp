// Keep-alive pings and the write timeout of a Conn over loopback, with short durations: who gets
// a ping, when a silent peer is closed, that a peer that speaks is left alone, and that a peer
// that takes none of what is written is closed, whatever it sends.
#include "base/sweep.hpp"
#include "tests/websocket/conn_fixture.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace nubo::websocket::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConnPing : public ConnFixture {
 protected:
  // The engine's idle wait for the next message, started on the connection's strand.
  std::future<int> StartIdleWait() {
    return Start([](std::shared_ptr<Conn> c) -> asio::awaitable<int> {
      co_await c->WaitReadable();
      co_return 0;
    }(conn_));
  }
};

TEST_F(ConnPing, SilentPeerIsPingedThenClosedWith1001AndTheReadFails) {
  const auto start = Clock::now();
  conn_->StartPings({.interval = 150ms, .timeout = 200ms});
  auto read = StartRead(64);  // the engine's receive loop, waiting

  auto ping = client_->ReadFrame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->b0, 0x89) << "a final ping";
  EXPECT_EQ(ping->payload, "");
  EXPECT_GE(Clock::now() - start, 150ms);

  auto close = client_->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->b0, 0x88);
  EXPECT_EQ(close->payload, ClosePayload(1001, "pong timeout"));
  EXPECT_GE(Clock::now() - start, 350ms);
  EXPECT_TRUE(client_->AtEnd()) << "the connection is closed after the close frame";

  ReadOut r = Await(std::move(read));
  EXPECT_TRUE(r.err == ErrPongTimeout) << r.err.text();
  EXPECT_EQ(r.err.text(), "websocket: pong timeout");
  EXPECT_EQ(r.err.code(), 1001);
  EXPECT_TRUE(Write("late").second) << "a write after the close succeeded";
}

TEST_F(ConnPing, PeerThatAnswersPingsStays) {
  conn_->StartPings({.interval = 100ms, .timeout = 150ms});
  auto read = StartRead(64);
  // Five rounds take at least twice the interval and the timeout together.
  for (int i = 0; i < 5; ++i) {
    auto ping = client_->ReadFrame();
    ASSERT_TRUE(ping) << "round " << i;
    ASSERT_EQ(ping->opcode(), 9) << "round " << i;
    client_->Send(Frame(10, ping->payload));
  }
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout) << "the read ended";
  client_->Send(Frame(2, "still here"));
  EXPECT_EQ(Await(std::move(read)).data, "still here");
}

// Data from the peer counts as much as a pong: no ping while it keeps talking.
TEST_F(ConnPing, PeerThatSendsDataIsNotPinged) {
  conn_->StartPings({.interval = 150ms, .timeout = 150ms});
  for (int i = 0; i < 10; ++i) {
    client_->Send(Frame(2, "tick"));
    EXPECT_EQ(Read().data, "tick");
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_FALSE(client_->Readable(0ms)) << "pinged while the peer was talking";
  auto ping = client_->ReadFrame();  // silence now
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode(), 9);
}

// Without a timeout, pings go on for as long as the peer is silent, and it is not closed.
TEST_F(ConnPing, WithoutTimeoutASilentPeerIsPingedEveryIntervalAndKept) {
  conn_->StartPings({.interval = 100ms});
  auto read = StartRead(64);
  auto last = Clock::now();
  for (int i = 0; i < 3; ++i) {
    auto ping = client_->ReadFrame();
    ASSERT_TRUE(ping) << "ping " << i;
    EXPECT_EQ(ping->opcode(), 9);
    const auto now = Clock::now();
    if (i > 0) {
      EXPECT_GE(now - last, 80ms) << "pings closer together than the interval";
    }
    last = now;
  }
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout) << "the read ended";
}

// The engine's idle wait answers keep-alives itself and returns only when a message comes, so a
// connection that is pinged for hours keeps waiting where an idle one waits.
TEST_F(ConnPing, IdleWaitAnswersPingsAndPongsAndReturnsForData) {
  auto wait = StartIdleWait();
  client_->Send(Frame(9, "a"));
  client_->Send(Frame(10, "unsolicited"));
  client_->Send(Frame(9, "b"));
  for (const char* payload : {"a", "b"}) {
    auto pong = client_->ReadFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->b0, 0x8a);
    EXPECT_EQ(pong->payload, payload);
  }
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout) << "a keep-alive ended the wait";

  client_->Send(Concat({Frame(9, "c"), Frame(2, "data")}));
  Await(std::move(wait));
  EXPECT_EQ(Read().data, "data");
  auto pong = client_->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "c");
}

// A frame the parser refuses is taken by the wait, and the read that follows reports it.
TEST_F(ConnPing, IdleWaitLeavesARefusedControlFrameToTheRead) {
  struct Case {
    Bytes frame;
    std::string text;
  };
  const Case cases[] = {
      {RawFrame(0x09, "x"), "control frame not final"},
      {Frame(10, "x", false), "incorrect mask flag"},
  };
  for (const auto& c : cases) {
    Reconnect();
    auto wait = StartIdleWait();
    client_->Send(c.frame);
    Await(std::move(wait));
    ReadOut r = Read();
    EXPECT_EQ(r.err.text(), "websocket: " + c.text);
    auto close = client_->ReadFrame();
    ASSERT_TRUE(close) << c.text;
    EXPECT_EQ(close->payload, ClosePayload(1002, c.text));
  }
}

// The wait reads what woke it; when that is the end of the stream or a reset, the read that
// follows fails as it would have without the wait.
TEST_F(ConnPing, IdleWaitLeavesTheEndOrResetOfTheStreamToTheRead) {
  struct Case {
    void (RawClient::*end)();
    std::string text;
  };
  const Case cases[] = {
      {&RawClient::ShutdownWrite, ErrAbnormalClosure.text()},
      {&RawClient::Reset, std::system_error(ECONNRESET, std::system_category()).what()},
  };
  for (const auto& c : cases) {
    Reconnect();
    auto wait = StartIdleWait();
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    ((*client_).*c.end)();
    Await(std::move(wait));
    EXPECT_EQ(Read().err.text(), c.text);
  }
}

// More than the kernel's buffers on both ends of a loopback connection take.
const std::string backlogged(32 << 20, 'x');

TEST_F(ConnPing, BacklogThePeerTakesNoneOfClosesTheConnectionAfterTheWriteTimeout) {
  conn_->StartPings({.writeTimeout = 300ms});
  auto read = StartRead(64);
  const auto start = Clock::now();
  const IoResult w = Await(StartWrite(backlogged));
  EXPECT_TRUE(w.second == ErrWriteTimeout) << w.second.text();
  EXPECT_GE(Clock::now() - start, 300ms);
  const ReadOut r = Await(std::move(read));
  EXPECT_TRUE(r.err == ErrWriteTimeout) << r.err.text();
  EXPECT_EQ(r.err.text(), "websocket: write timeout");
  // No close frame could get through: the peer reads what the kernel took, then the end.
  const std::string rest = client_->ReadToEnd();
  EXPECT_LT(rest.size(), backlogged.size());
  EXPECT_EQ(rest.find("\x88"), std::string::npos) << "a close frame was queued";
}

// Each read of the peer is progress: pauses shorter than the timeout add up to more than it.
TEST_F(ConnPing, PeerThatTakesTheBacklogSlowlyIsKept) {
  conn_->StartPings({.writeTimeout = 300ms});
  auto write = StartWrite(backlogged);
  const auto start = Clock::now();
  // 4 MiB per pause: the 32 MiB take eight pauses, far longer than the timeout in all.
  while (write.wait_for(150ms) == std::future_status::timeout) {
    for (std::size_t taken = 0; taken < (4u << 20) && client_->Readable(0ms);) {
      taken += client_->ReadSome().size();
    }
  }
  const IoResult w = write.get();
  EXPECT_FALSE(w.second) << w.second.text();
  EXPECT_GE(Clock::now() - start, 600ms) << "the backlog never waited longer than the timeout";
}

// A peer that sends while it takes none of the answers: its bytes wait unread in the socket,
// as the reader waits for room to answer. That must not count as the peer speaking.
TEST_F(ConnPing, UnreadInputDoesNotKeepAPeerWhoseBacklogIsStuck) {
  conn_->StartPings({.interval = 150ms, .timeout = 200ms});
  auto write = StartWrite(backlogged);
  client_->Send(Frame(2, "request"));
  const IoResult w = Await(std::move(write), std::chrono::seconds(10));
  EXPECT_TRUE(w.second == ErrPongTimeout) << w.second.text();
}

// A closed connection costs its loop's sweeper nothing more.
TEST_F(ConnPing, ClosedConnectionLeavesTheSweeper) {
  conn_->StartPings({.interval = 100ms, .timeout = 100ms});
  util::Sweeper& sweeper = util::Sweeper::For(conn_->Executor(), 25ms);
  EXPECT_EQ(sweeper.Size(), 1u);
  conn_->Close();
  for (int i = 0; i < 1000 && sweeper.Size() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sweeper.Size(), 0u);
}

}  // namespace
}  // namespace nubo::websocket::testing
