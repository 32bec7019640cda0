// The engine over real WebSocket connections to the real binary: the start-up record, the
// not-found answer and its warning, the Connected/Disconnected records, refused headers, and
// many connections at once.
#include "tests/support/harness.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

namespace nubo::testing {
namespace {

// Starts the server as a separate process for each test and judges it from outside, by what comes
// back over the socket and by the records on its standard output. The fixture waits until the
// server is ready before a test body runs. Tests that look for a connection's records take the
// client's address while the socket is open, then wait for text carrying it, because output
// arrives later than the socket traffic that caused it.
constexpr std::uint8_t cmdRequest = 1;

// "127.0.0.1:<port>" of the client's side of `ws`, as the server logs it.
std::string localAddr(WsClient& ws) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // The client's port was picked at connect time, so it is read back from the socket; ntohs turns
  // it from network to host byte order.
  getsockname(ws.Raw().Fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

class Engine : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr(); }
  ServerProcess server;
};

TEST_F(Engine, StartupRecordNamesTheResolvedAddress) {
  ASSERT_TRUE(server.WaitStdout("Running On")) << server.Stdout();
  EXPECT_NE(server.Stdout().find(" [INF] [NUBO SVR] Running On: \"127.0.0.1:8888\"\n"),
            std::string::npos)
      << server.Stdout();
}

TEST_F(Engine, NotFoundAnswerAndConnectionRecords) {
  WsClient ws;
  ASSERT_TRUE(ws.Open());
  const std::string peer = localAddr(ws);
  ASSERT_TRUE(ws.SendBinary(EngineMessage(cmdRequest, 0, "/x", "", 9)));
  const auto answer = ws.ReadEngineMessage();
  ASSERT_TRUE(answer);
  // The first four bytes are the length, low byte first: 0x12 is 18, the 2 bytes of "/x" plus the
  // 16 of "method not found". With the 16-byte header that makes 34, given explicitly because the
  // literal would otherwise end at its first zero byte. The request's sequence number, 9, comes
  // back in the header's last eight bytes.
  const std::string expected(
      "\x12\x00\x00\x00\x00\x02\x01\x02\x09\x00\x00\x00\x00\x00\x00\x00"
      "/xmethod not found",
      34);
  EXPECT_EQ(answer->raw, expected);
  ASSERT_TRUE(server.WaitStdout("no handler")) << server.Stdout();
  EXPECT_NE(server.Stdout().find(" [WRN] [NUBO SVR] OnMessage: invalid method: [/x], no handler\n"),
            std::string::npos)
      << server.Stdout();
  EXPECT_NE(server.Stdout().find(" [INF] [NUBO SVR]\t" + peer + "\tConnected\n"), std::string::npos)
      << server.Stdout();

  ASSERT_TRUE(ws.Close());
  // Even a normal close, code 1000, is logged at ERR level.
  const std::string gone =
      " [ERR] [NUBO SVR]\t" + peer + "\tDisconnected: websocket: close 1000 (normal)\n";
  EXPECT_TRUE(server.WaitStdout(gone)) << server.Stdout();
}

TEST_F(Engine, OverlongBodyLengthEndsTheConnection) {
  WsClient ws;
  ASSERT_TRUE(ws.Open());
  const std::string peer = localAddr(ws);
  // Only the 16-byte header is kept, so the refusal has to come from the declared length, not from
  // a body.
  std::string head = EngineMessage(cmdRequest, 0, "/x", "", 1).substr(0, 16);
  const std::uint32_t tooLong = 67108849;
  // Low byte first: 67108849 is 0x03fffff1 and goes out as f1 ff ff 03.
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((tooLong >> (8 * i)) & 0xff);
  ASSERT_TRUE(ws.SendBinary(head));
  EXPECT_TRUE(server.WaitStdout("\t" + peer + "\tDisconnected: invalid body length: 67108849\n"))
      << server.Stdout();
  // The server closes the connection without reading on.
  EXPECT_TRUE(ws.Raw().ReadUntilClose().has_value());
}

TEST_F(Engine, ManyConnectionsAtOnce) {
  constexpr int count = 100;
  std::vector<std::unique_ptr<WsClient>> conns;
  for (int i = 0; i < count; ++i) {
    conns.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(conns.back()->Open()) << i;
  }
  for (int i = 0; i < count; ++i) {
    // Sequence numbers 1000 to 1099 differ per connection, so an answer sent to the wrong one
    // shows up below.
    ASSERT_TRUE(conns[i]->SendBinary(EngineMessage(cmdRequest, 0, "/x", "", 1000 + i)));
  }
  for (int i = 0; i < count; ++i) {
    const auto answer = conns[i]->ReadEngineMessage();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->seq, static_cast<std::uint64_t>(1000 + i));
    EXPECT_EQ(answer->body, "method not found");
  }
  for (auto& c : conns) ASSERT_TRUE(c->Close());
  // Every connection ended its client once.
  for (int tries = 0; tries < 100; ++tries) {
    // One start-up line plus three per connection (connected, no handler, disconnected) makes 301.
    // The wait gives up after about 5 seconds and the counts below decide.
    if (LinesWithPrefix(server.Stdout(), "").size() >= 1 + 3 * count) break;
    std::this_thread::sleep_for(50ms);
  }
  std::size_t connected = 0, disconnected = 0;
  for (const auto& l : LinesWithPrefix(server.Stdout(), "")) {
    connected += l.ends_with("\tConnected");
    disconnected += l.find("\tDisconnected: ") != std::string::npos;
  }
  EXPECT_EQ(connected, static_cast<std::size_t>(count));
  EXPECT_EQ(disconnected, static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace nubo::testing
