// The real server with its limits set low: oversized messages, subscribers that stop reading,
// floods of connections, failed access checks, and running out of file descriptors.
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <regex>
#include <thread>
#include <vector>

namespace nubo::testing {
namespace {

struct Frame {
  int opcode = 0;
  std::string payload;
};

// The next frame the server sent; nothing when the stream ends first.
std::optional<Frame> readFrame(RawClient& raw) {
  const std::string h = raw.ReadExactly(2);
  if (h.size() != 2) return std::nullopt;
  std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
  if (len >= 126) {
    const std::string ext = raw.ReadExactly(len == 126 ? 2 : 8);
    if (ext.size() != (len == 126 ? 2u : 8u)) return std::nullopt;
    len = 0;
    for (const char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  Frame f{h[0] & 0x0f, raw.ReadExactly(static_cast<std::size_t>(len))};
  if (f.payload.size() != len) return std::nullopt;
  return f;
}

// The close frame that ends the stream after any data frames; nothing if the stream ends
// without one.
std::optional<Frame> closeFrame(RawClient& raw) {
  while (auto f = readFrame(raw)) {
    if (f->opcode == 8) return f;
  }
  return std::nullopt;
}

std::string closePayload(int code, std::string_view reason) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return p.append(reason);
}

std::string authCalls(int n, std::string_view key, std::uint64_t firstSeq = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) out += EngineMessage(1, 0, "/auth", key, firstSeq + i);
  return out;
}

std::unique_ptr<ServerProcess> start(std::vector<std::string> args, unsigned maxFiles = 0) {
  ServerProcess::Options o;
  o.args = std::move(args);
  o.maxFiles = maxFiles;
  auto server = std::make_unique<ServerProcess>(o);
  EXPECT_TRUE(server->WaitReady()) << server->Stdout() << server->Stderr();
  return server;
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(Limits, OversizedMessageGets1009) {
  auto server = start({"--max-message", "1KiB"});
  {
    // 1024 bytes pass: a call with a long key is answered "1".
    WsClient ws;
    ASSERT_TRUE(ws.Open());
    ASSERT_TRUE(ws.SendBinary(EngineMessage(1, 0, "/auth", std::string(1024 - 21, 'k'), 1)));
    const auto answer = ws.ReadEngineMessage();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "1");
  }
  WsClient ws;
  ASSERT_TRUE(ws.Open());
  ASSERT_TRUE(ws.SendBinary(EngineMessage(1, 0, "/auth", std::string(1024 - 20, 'k'), 1)));
  const auto close = closeFrame(ws.Raw());
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, closePayload(1009, ""));
  EXPECT_TRUE(server->WaitStdout("\tDisconnected: websocket: read limit exceeded\n"))
      << server->Stdout();
}

// The next answer, past the notifies that come between.
std::optional<EngineMsg> nextAnswer(WsClient& ws) {
  for (;;) {
    auto m = ws.ReadEngineMessage();
    if (!m || m->cmd == 2) return m;
  }
}

class SlowSubscriber : public ::testing::Test {
 protected:
  // Authenticates `entries` times, reads the answers, then stops reading (with a small
  // receive buffer): every broadcast cycle then queues `entries` notifies of 613 bytes for it.
  void subscribeThenStopReading(WsClient& ws, int entries) {
    ASSERT_TRUE(ws.Open());
    ASSERT_TRUE(ws.SendBinary(authCalls(entries, "qzj")));
    for (int answers = 0; answers < entries;) {
      const auto m = ws.ReadEngineMessage();
      ASSERT_TRUE(m);
      answers += m->cmd == 2;
    }
    receiveBuffer(ws, 4096);
  }
  // A large buffer again lets what piled up be read quickly.
  static void receiveBuffer(WsClient& ws, int bytes) {
    ::setsockopt(ws.Raw().Fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
};

TEST_F(SlowSubscriber, ClosedWith1008AtTheByteCap) {
  // A cycle brings 1.2 MB, under the cap: a reader keeps up, while for one that stopped the
  // queue passes the cap once the kernel's buffers are full.
  auto server = start({"--max-unsent", "2MiB", "--slow-consumer", "close"});
  WsClient ws;
  subscribeThenStopReading(ws, 2000);
  ASSERT_TRUE(server->WaitStdout("\tslow consumer: ", std::chrono::seconds(40)))
      << server->Stdout();
  receiveBuffer(ws, 8 << 20);
  // Read at once: the close frame waits behind what is already on its way, a second at most.
  const auto close = closeFrame(ws.Raw());
  if (close) {
    EXPECT_EQ(close->payload, closePayload(1008, "slow consumer"));
  }
  EXPECT_TRUE(server->WaitStdout(
      "\tDisconnected: websocket: close 1008 (policy violation): slow consumer\n"))
      << server->Stdout();
  EXPECT_EQ(count(server->Stdout(), "\tslow consumer: "), 1u);
  // Everyone else is still served.
  WsClient other;
  ASSERT_TRUE(other.Open());
  ASSERT_TRUE(other.SendBinary(authCalls(1, "qzj")));
  const auto answer = other.ReadEngineMessage();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "0");
}

TEST_F(SlowSubscriber, KeptWithItsPushesDroppedByDefault) {
  constexpr int entries = 4000;
  auto server = start({});
  WsClient ws;
  subscribeThenStopReading(ws, entries);
  const auto cycles = [&] { return count(server->Stderr(), "clients listen Broad casting"); };
  const std::size_t before = cycles();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const std::size_t missed = cycles() - before;
  receiveBuffer(ws, 8 << 20);
  // Read again: what the queue and the socket held arrives, the rest of those cycles was
  // dropped, and the connection still answers.
  ASSERT_TRUE(ws.SendBinary(authCalls(1, "qzj", 99999)));
  std::size_t notifies = 0;
  for (;;) {
    const auto m = ws.ReadEngineMessage();
    ASSERT_TRUE(m) << "the connection was kept";
    if (m->cmd == 2) {
      EXPECT_EQ(m->seq, 99999u);
      EXPECT_EQ(m->body, "0");
      break;
    }
    ++notifies;
  }
  // What the kernel's buffers and the queue held is a few cycles' worth, not all of them.
  ASSERT_GE(missed, 6u);
  EXPECT_LT(notifies, (missed - 2) * entries) << "pushes were dropped";
  EXPECT_EQ(server->Stdout().find("Disconnected"), std::string::npos) << server->Stdout();
}

TEST(Limits, ConnectionFloodFromOneAddressRefusedAboveItsCapOthersServed) {
  auto server = start({"--max-connections-per-address", "5", "--max-connections", "2"});
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 5; ++i) {
    flood.push_back(std::make_unique<RawClient>(ServerPort, std::chrono::seconds(5), "127.0.0.2"));
    ASSERT_TRUE(flood.back()->Connected());
  }
  for (int i = 0; i < 3; ++i) {
    RawClient over(ServerPort, std::chrono::seconds(5), "127.0.0.2");
    ASSERT_TRUE(over.Connected());
    over.Send(GetRequest("/nubo.js"));
    EXPECT_EQ(over.ReadUntilClose(), "") << "closed at once, unanswered";
  }
  const auto page = Exchange(GetRequest("/nubo.js"));
  ASSERT_TRUE(page) << "127.0.0.1 is served";
  EXPECT_EQ(page->status, 200);

  // In total, two engine connections: a third is upgraded, then closed without a trace.
  WsClient a, b;
  ASSERT_TRUE(a.Open() && b.Open());
  for (int i = 0; i < 500 && count(server->Stdout(), "\tConnected\n") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  WsClient c;
  ASSERT_TRUE(c.Open());
  EXPECT_FALSE(closeFrame(c.Raw()));
  ASSERT_TRUE(a.SendBinary(authCalls(1, "qzj")));
  ASSERT_TRUE(a.ReadEngineMessage());
  EXPECT_EQ(count(server->Stdout(), "\tConnected\n"), 2u) << server->Stdout();
}

TEST(Limits, FailedAuthCallsCloseTheConnectionAtTheLimit) {
  auto server = start({"--max-auth-failures", "3"});
  WsClient ws;
  ASSERT_TRUE(ws.Open());
  ASSERT_TRUE(ws.SendBinary(authCalls(2, "wrong") + authCalls(1, "qzj", 3)));
  for (const char* want : {"1", "1", "0"}) {
    const auto m = nextAnswer(ws);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, want);
  }
  ASSERT_TRUE(ws.SendBinary(authCalls(1, "wrong", 4)));
  const auto last = nextAnswer(ws);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "1");
  const auto close = closeFrame(ws.Raw());
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, closePayload(1008, "too many failed /auth calls"));
  EXPECT_TRUE(server->WaitStdout("\t3 failed /auth calls, closing\n")) << server->Stdout();
  EXPECT_TRUE(server->WaitStdout(
      "\tDisconnected: websocket: close 1008 (policy violation): too many failed /auth calls\n"))
      << server->Stdout();
}

TEST(Limits, WrongKeysFromOneAddressAcrossConnectionsLockItOut) {
  auto server = start({"--max-auth-failures-per-address", "3"});
  // A reconnect does not start the count again: two refusals here, the third on the next
  // connection starts a lockout of a second.
  {
    WsClient first;
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(first.SendBinary(authCalls(2, "wrong")));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(nextAnswer(first)->body, "1");
  }
  WsClient second;
  ASSERT_TRUE(second.Open());
  ASSERT_TRUE(second.SendBinary(authCalls(1, "wrong")));
  EXPECT_EQ(nextAnswer(second)->body, "1");
  const auto close = closeFrame(second.Raw());
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, closePayload(1008, "too many failed /auth calls"));
  EXPECT_TRUE(server->WaitStdout(
      "\ttoo many failed /auth calls from this address, locked out for 1000 ms\n"))
      << server->Stdout();

  // While locked out, the upgrade is refused with the time left, even to bring the right key.
  WsClient refused;
  ASSERT_TRUE(refused.Handshake());
  EXPECT_EQ(refused.Handshake()->status, 429);
  EXPECT_EQ(refused.Handshake()->Header("Retry-After"), "1");

  // Afterwards the right key is accepted, and the next lockout lasts twice as long.
  std::unique_ptr<WsClient> after;
  ASSERT_TRUE(WaitUntil(
      [&] {
        after = std::make_unique<WsClient>();
        return after->Open();
      },
      5s));
  ASSERT_TRUE(after->SendBinary(authCalls(1, "qzj") + authCalls(3, "wrong", 2)));
  for (const char* want : {"0", "1", "1", "1"}) EXPECT_EQ(nextAnswer(*after)->body, want);
  EXPECT_TRUE(server->WaitStdout("locked out for 2000 ms\n")) << server->Stdout();
}

TEST(Limits, PeerWarningsAreSampledPerConnection) {
  auto server = start({"--peer-warnings", "2"});
  WsClient ws;
  ASSERT_TRUE(ws.Open());
  std::string calls;
  for (int i = 1; i <= 10; ++i) calls += EngineMessage(1, 0, "/nope", "", i);
  ASSERT_TRUE(ws.SendBinary(calls));
  // Every call is answered; only the warnings are sampled.
  for (int i = 1; i <= 10; ++i) {
    const auto m = nextAnswer(ws);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "method not found");
  }
  const std::string noHandler = "OnMessage: invalid method: [/nope], no handler\n";
  EXPECT_TRUE(WaitUntil([&] { return count(server->Stdout(), noHandler) == 2; }, 5s))
      << server->Stdout();
  // In a later second, the next warning says how many were held back.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(ws.SendBinary(EngineMessage(1, 0, "/nope", "", 11)));
  ASSERT_TRUE(nextAnswer(ws));
  EXPECT_TRUE(server->WaitStdout("\t8 warnings not logged (over 2 a second)\n")) << server->Stdout();
  EXPECT_TRUE(WaitUntil([&] { return count(server->Stdout(), noHandler) == 3; }, 5s))
      << server->Stdout();
}

TEST(Limits, OutOfDescriptorsLogsOnceKeepsServingAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build cannot run out of descriptors: UBSan's vptr check opens a pipe to test
  // that memory is readable, so with none left every virtual call is reported as invalid and
  // the server stops. The release build runs this case.
  GTEST_SKIP() << "UBSan's vptr check needs descriptors of its own";
#endif
  // Each event loop (one per core) holds three descriptors of its own: an epoll, its wake-up
  // eventfd and a timerfd; 64 in all on two cores.
  auto server = start({}, 58 + 3 * std::thread::hardware_concurrency());
  WsClient ws;
  ASSERT_TRUE(ws.Open());
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(std::make_unique<RawClient>(ServerPort, std::chrono::seconds(5)));
    ASSERT_TRUE(flood.back()->Connected()) << i;
  }
  ASSERT_TRUE(server->WaitStdout("Too many open files")) << server->Stdout();
  // Several retries later still one line, and the open connection is answered.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(ws.SendBinary(authCalls(1, "qzj")));
  const auto answer = ws.ReadEngineMessage();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "0");
  EXPECT_EQ(count(server->Stdout(), "Too many open files"), 1u) << server->Stdout();

  flood.clear();
  EXPECT_TRUE(server->WaitStdout("http: accepting again after ")) << server->Stdout();
  const auto page = Exchange(GetRequest("/nubo.js"));
  ASSERT_TRUE(page) << server->Stdout();
  EXPECT_EQ(page->status, 200);
  // Accepting the flood's connections still queued in the backlog can start a short second
  // episode; each one is logged once when it starts and once when it ends.
  const auto episodes = [&] {
    const std::string out = server->Stdout();
    return std::pair{count(out, "Too many open files"), count(out, "http: accepting again after ")};
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (episodes().first != episodes().second && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(episodes().first, episodes().second) << server->Stdout();
}

}  // namespace
}  // namespace nubo::testing
