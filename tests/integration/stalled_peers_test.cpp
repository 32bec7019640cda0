// The real server against peers that hold it up: one that sends requests and reads none of the
// answers, and several that announce huge engine bodies and send most of them.
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nubo::testing {
namespace {

std::unique_ptr<ServerProcess> start(std::vector<std::string> args) {
  ServerProcess::Options o;
  o.args = std::move(args);
  auto server = std::make_unique<ServerProcess>(o);
  EXPECT_TRUE(server->WaitReady()) << server->Stdout() << server->Stderr();
  return server;
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The resident memory of process `pid` in bytes, from /proc.
std::size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmRSS for " << pid;
  return 0;
}

constexpr std::size_t MiB = 1 << 20;

// A client that pipelines requests and never reads: its answers fill the kernel's buffers, the
// backlog stops moving, and the engine stops reading it while the answers wait. Whether the
// write timeout or the pings catch it, it is closed, though its unread requests wait in the
// socket.
TEST(StalledPeers, ClientThatSendsRequestsAndNeverReadsIsClosed) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--write-timeout", "1s"}, "websocket: write timeout"},
      {{"--ping-interval", "1s", "--pong-timeout", "1s"}, "websocket: pong timeout"},
  };
  for (const auto& c : cases) {
    auto server = start(c.args);
    WsClient ws("/ws", std::chrono::seconds(2));
    ASSERT_TRUE(ws.Open());
    int small = 4096;
    ::setsockopt(ws.Raw().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string calls;
    for (int i = 0; i < 500; ++i) calls += EngineMessage(1, 0, "/auth", "wrong key", i + 1);
    const auto start = std::chrono::steady_clock::now();
    // Until the server stops taking them (a send blocked for 2 s) or is gone.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20) &&
           ws.SendBinary(calls)) {
    }
    // Generous: under a sanitizer on a busy machine the server takes long to fill the buffers.
    EXPECT_TRUE(server->WaitStdout("\tDisconnected: " + c.reason + "\n", std::chrono::seconds(60)))
        << c.reason << "\n" << server->Stdout();
    // Everyone else is still served.
    WsClient other;
    ASSERT_TRUE(other.Open());
    ASSERT_TRUE(other.SendBinary(EngineMessage(1, 0, "/auth", "qzj", 1)));
    const auto answer = other.ReadEngineMessage();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "0");
  }
}

// Six clients announce 60 MiB bodies and send 48 MiB of them each as 64 KiB WebSocket messages,
// then stall. The budget holds what the server keeps for them, and it is given back.
TEST(StalledPeers, InputBudgetHoldsAnnouncedEngineBodies) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps freed memory in quarantine and pads every block: the
  // resident size says nothing of what the server holds. The release build runs this case.
  GTEST_SKIP() << "resident memory is the sanitizer's, not the server's";
#endif
  constexpr std::size_t budget = 64 * MiB;
  constexpr std::size_t margin = 32 * MiB;
  constexpr std::size_t chunk = 64 * 1024;
  constexpr std::size_t sent = 48 * MiB;
  auto server = start({"--input-budget", "64MiB"});
  const std::size_t before = residentBytes(server->Pid());

  std::vector<std::unique_ptr<WsClient>> clients;
  std::vector<bool> open;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<WsClient>("/ws", std::chrono::seconds(5)));
    ASSERT_TRUE(clients.back()->Open());
    open.push_back(true);
  }
  // The header of a request announcing 60 MiB (method included) and the first body bytes.
  std::string first = EngineMessage(1, 0, "/auth", "", 1);
  const auto announced = static_cast<std::uint32_t>(60 * MiB);
  for (int i = 0; i < 4; ++i) first[i] = static_cast<char>(announced >> (8 * i));
  first.resize(chunk, 'b');
  const std::string body(chunk, 'b');
  std::size_t peak = before;
  for (std::size_t off = 0; off < sent; off += chunk) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (open[i]) open[i] = clients[i]->SendBinary(off == 0 ? first : body);
    }
    if (off % (4 * MiB) == 0) peak = std::max(peak, residentBytes(server->Pid()));
  }
  // Stalled now: what the server holds for those still open stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  peak = std::max(peak, residentBytes(server->Pid()));
  EXPECT_LE(peak - before, budget + margin)
      << "grew by " << (peak - before) / MiB << " MiB\n" << server->Stdout();

  const std::size_t refused = static_cast<std::size_t>(std::count(open.begin(), open.end(), false));
  EXPECT_GE(refused, 4u) << "six bodies of 48 MiB cannot all fit in 64 MiB";
  EXPECT_TRUE(WaitUntil(
      [&] { return count(server->Stdout(), "input budget exceeded\n") >= refused; }, 10s))
      << server->Stdout();

  clients.clear();
  EXPECT_TRUE(WaitUntil(
      [&] { return residentBytes(server->Pid()) <= before + margin; }, 10s))
      << "still " << (residentBytes(server->Pid()) - before) / MiB << " MiB above the start";
}

}  // namespace
}  // namespace nubo::testing
