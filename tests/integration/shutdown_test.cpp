// SIGTERM and SIGINT against the real binary: with a shutdown grace, every WebSocket is closed
// with 1001 over a spread and the process exits 0 by the deadline; without one, the signal
// ends the process as it always did.
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace nubo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A connected WebSocket whose "/auth" was answered, so the engine serves it.
std::unique_ptr<WsClient> servedClient(std::uint64_t seq) {
  auto ws = std::make_unique<WsClient>();
  if (!ws->Open() || !ws->SendBinary(EngineMessage(1, 0, "/auth", "qzj", seq))) return nullptr;
  for (;;) {
    auto m = ws->ReadEngineMessage();
    if (!m) return nullptr;
    if (m->cmd == 2 && m->seq == seq) return ws;
  }
}

// Reads until the server's close frame; skips the notifies still on their way.
bool readUntilCloseFrame(WsClient& ws) {
  while (ws.ReadMessage()) {
  }
  return ws.CloseCode().has_value();
}

TEST(Shutdown, GraceClosesEveryWebSocketWith1001OverASpreadAndExitsZero) {
  constexpr auto grace = std::chrono::milliseconds(2000);
  ServerProcess::Options opts;
  opts.args = {"--shutdown-grace", "2s"};
  ServerProcess server(opts);
  ASSERT_TRUE(server.WaitReady());
  constexpr int clientCount = 5;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < clientCount; ++i) {
    clients.push_back(servedClient(static_cast<std::uint64_t>(i + 1)));
    ASSERT_TRUE(clients.back());
  }

  const auto signalled = Clock::now();
  server.Signal(SIGTERM);
  Clock::time_point lastClose = signalled;
  for (int i = 0; i < clientCount; ++i) {
    WsClient& ws = *clients[static_cast<std::size_t>(i)];
    ASSERT_TRUE(readUntilCloseFrame(ws)) << "client " << i;
    lastClose = std::max(lastClose, Clock::now());
    EXPECT_EQ(ws.CloseCode(), 1001);
    EXPECT_EQ(ws.CloseReason(), "going away");
    if (i == 0) {
      EXPECT_FALSE(PortAccepts(ServerPort)) << "no new connections once draining";
    }
    // Only some answer the close: the server does not wait for an answer.
    if (i % 2 == 0) ws.SendClose(1001);
    EXPECT_TRUE(ws.Raw().ReadUntilClose()) << "the server ends the connection after its close";
  }
  // The closes start evenly over the first half of the grace: the last no sooner than 4/5 of
  // that half.
  EXPECT_GE(lastClose - signalled, grace / 2 * (clientCount - 1) / clientCount - grace / 20);

  const auto status = server.WaitExit(grace + std::chrono::seconds(2));
  const auto exited = Clock::now();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_LT(exited - signalled, grace);
  const std::string out = server.Stdout();
  EXPECT_NE(out.find("Shutting down on Terminated: 5 connections to close within 2000 ms"),
            std::string::npos)
      << out;
  std::size_t disconnects = 0;
  for (auto pos = out.find("\tDisconnected: "); pos != std::string::npos;
       pos = out.find("\tDisconnected: ", pos + 1)) {
    ++disconnects;
  }
  EXPECT_EQ(disconnects, static_cast<std::size_t>(clientCount)) << out;
  EXPECT_NE(out.find("Shut down"), std::string::npos) << out;
}

TEST(Shutdown, SignalsEndTheProcessAsBeforeWithoutAGraceAndAtOnceWithNothingToDrain) {
  struct Case {
    int signal;
    bool grace;
    int status;
  };
  for (const Case& c : {Case{SIGTERM, false, 128 + SIGTERM}, Case{SIGINT, false, 128 + SIGINT},
                        Case{SIGTERM, true, 0}, Case{SIGINT, true, 0}}) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.signal << (c.grace ? " with" : " without")
                                      << " a grace");
    ServerProcess::Options opts;
    if (c.grace) opts.args = {"--shutdown-grace", "30s"};
    ServerProcess server(opts);
    ASSERT_TRUE(server.WaitReady());
    const auto signalled = Clock::now();
    server.Signal(c.signal);
    const auto status = server.WaitExit(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(5));
    EXPECT_EQ(server.Stdout().find("Shutting down") != std::string::npos, c.grace);
  }
}

}  // namespace
}  // namespace nubo::testing
