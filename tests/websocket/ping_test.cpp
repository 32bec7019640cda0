// Keep-alive pings of a Conn over loopback, with short durations: who gets a ping, when a
// silent peer is closed, and that a peer that speaks is left alone.
#include "base/sweep.hpp"
#include "tests/websocket/conn_fixture.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace nubo::websocket::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConnPing : public ConnFixture {};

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
