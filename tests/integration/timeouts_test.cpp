// The time limits against the real binary with short settings: a late request header, and a
// silent WebSocket pinged, then closed with 1001 and logged as a disconnect.
#include "tests/support/harness.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace nubo::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Frame {
  int opcode = 0;
  std::string payload;
};

// The next frame the server sent (never masked, payloads here are short).
std::optional<Frame> readFrame(RawClient& c) {
  const std::string h = c.ReadExactly(2);
  if (h.size() != 2) return std::nullopt;
  const std::size_t len = static_cast<unsigned char>(h[1]) & 0x7f;
  if (len >= 126) return std::nullopt;
  std::string payload = c.ReadExactly(len);
  if (payload.size() != len) return std::nullopt;
  return Frame{h[0] & 0x0f, std::move(payload)};
}

std::string localAddr(RawClient& c) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

class Timeouts : public ::testing::Test {
 protected:
  static ServerProcess::Options settings() {
    ServerProcess::Options o;
    o.args = {"--header-timeout", "300ms", "--idle-timeout",  "300ms",
              "--ping-interval",  "200ms", "--pong-timeout", "300ms"};
    return o;
  }
  void SetUp() override { ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr(); }
  ServerProcess server{settings()};
};

TEST_F(Timeouts, HalfSentRequestIsClosedAfterTheHeaderTimeout) {
  const auto start = Clock::now();
  RawClient half(ServerPort, 5s);
  ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\nHost: localhost\r\n"));
  // Others are served meanwhile.
  const auto page = Exchange(GetRequest("/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  const auto rest = half.ReadUntilClose();
  ASSERT_TRUE(rest) << "still open";
  EXPECT_EQ(*rest, "") << "no reply to a late header";
  EXPECT_GE(Clock::now() - start, 300ms);
}

// Nearly all of a 1 MiB body, then nothing: without --body-timeout the header timeout bounds
// the body too, counted from the header's end.
TEST_F(Timeouts, StalledBodiesAreClosedWithoutAReply) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<RawClient>(ServerPort, 5s));
    ASSERT_TRUE(stalled.back()->Send(head + std::string(1000000, 'b')));
  }
  const auto start = Clock::now();
  for (auto& c : stalled) {
    const auto rest = c->ReadUntilClose();
    ASSERT_TRUE(rest) << "a stalled body is still open";
    EXPECT_EQ(*rest, "") << "no reply to a late body";
  }
  EXPECT_LT(Clock::now() - start, 3s);
  const auto page = Exchange(GetRequest("/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// Clients that pipeline requests for a large file and never read: the first reply that stops
// moving for --write-timeout closes the connection.
TEST(WriteTimeout, PipelinerThatNeverReadsIsClosed) {
  ServerProcess::Options o;
  o.files["nubo.js"] = std::string(4 << 20, 'j');
  o.args = {"--write-timeout", "300ms"};
  ServerProcess server(o);
  ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
  constexpr int requests = 16;
  std::string pipeline;
  for (int i = 0; i < requests; ++i) pipeline += GetRequest("/nubo.js");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(ServerPort, 5s));
    ASSERT_TRUE(clients.back()->Send(pipeline));
  }
  // Long past the limit, then read: what the buffers held, and the end.
  std::this_thread::sleep_for(1500ms);
  for (auto& c : clients) {
    const auto got = c->ReadUntilClose();
    ASSERT_TRUE(got) << "still open";
    EXPECT_LT(got->size(), std::size_t{requests} << 22) << "every reply was written";
  }
  const auto page = Exchange(GetRequest("/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(Timeouts, SilentWebSocketIsPingedThenClosedWith1001AndLogged) {
  const auto start = Clock::now();
  WsClient ws("/ws", 5s);
  ASSERT_TRUE(ws.Open());
  const std::string peer = localAddr(ws.Raw());

  const auto ping = readFrame(ws.Raw());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 0x9);
  EXPECT_GE(Clock::now() - start, 200ms);
  // Neither HTTP limit reaches the upgraded connection: it ends with a close frame, after the
  // pong timeout.
  const auto close = readFrame(ws.Raw());
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload, std::string("\x03\xe9pong timeout", 14));
  EXPECT_GE(Clock::now() - start, 500ms);
  EXPECT_EQ(ws.Raw().ReadUntilClose(), "");

  EXPECT_TRUE(server.WaitStdout(" [ERR] [NUBO SVR]\t" + peer +
                                "\tDisconnected: websocket: pong timeout\n"))
      << server.Stdout();
}

}  // namespace
}  // namespace nubo::testing
