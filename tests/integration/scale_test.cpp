// A peer that tries to make the whole server work for it: a connection that authenticated a
// million times while 10,000 others are subscribed closes, and everyone else is still served
// at once.
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

namespace nubo::testing {
namespace {

constexpr std::uint8_t cmdRequest = 1;
constexpr std::uint8_t cmdResponse = 2;

// Sends "/auth" with `key` and returns the answer's body, skipping pushed messages.
std::string auth(WsClient& ws, std::string_view key, std::uint64_t seq) {
  if (!ws.SendBinary(EngineMessage(cmdRequest, 0, "/auth", key, seq))) return "send failed";
  for (;;) {
    const auto m = ws.ReadEngineMessage();
    if (!m) return "no answer";
    if (m->cmd == cmdResponse && m->seq == seq) return m->body;
  }
}

// Counts the "/auth" answers "0" that arrive on `fd` until `want` came, the connection ends or
// nothing arrives for 30 s. Each server message is one unmasked binary frame holding one
// engine message.
std::size_t countAccepted(int fd, std::size_t want) {
  std::string buf;
  std::size_t pos = 0;
  std::size_t accepted = 0;
  char chunk[1 << 16];
  while (accepted < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      if (buf.size() - pos < 2) break;
      const auto b1 = static_cast<unsigned char>(buf[pos + 1]) & 0x7f;
      std::size_t head = 2, len = b1;
      if (b1 == 126) {
        if (buf.size() - pos < 4) break;
        head = 4;
        len = static_cast<std::size_t>(static_cast<unsigned char>(buf[pos + 2]) << 8 |
                                       static_cast<unsigned char>(buf[pos + 3]));
      } else if (b1 == 127) {
        return accepted;  // nothing the server sends here is that large
      }
      if (buf.size() - pos < head + len) break;
      const std::string_view msg(buf.data() + pos + head, len);
      if (len == 22 && msg[5] == cmdResponse && msg.substr(16) == "/auth0") ++accepted;
      pos += head + len;
    }
    buf.erase(0, pos);
    pos = 0;
  }
  return accepted;
}

TEST(Scale, MillionEntryCloseDoesNotStallOthers) {
  // 10,000 connections need more descriptors than the usual soft limit; the server inherits it.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 10400) GTEST_SKIP() << "needs 10,400 open files, hard limit " << lim.rlim_max;
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  ServerProcess server;
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();

  constexpr std::size_t others = 10000;
  std::vector<std::unique_ptr<WsClient>> subscribers;
  subscribers.reserve(others);
  for (std::size_t i = 0; i < others; ++i) {
    auto ws = std::make_unique<WsClient>();
    ASSERT_TRUE(ws->Open()) << i;
    ASSERT_EQ(auth(*ws, "qzj", 1), "0") << i;
    subscribers.push_back(std::move(ws));
  }

  // One connection authenticates a million times, in batches sent while its answers are read.
  constexpr std::size_t calls = 1000000;
  constexpr std::size_t batch = 10000;
  WsClient flood;
  ASSERT_TRUE(flood.Open());
  std::atomic<std::size_t> accepted{0};
  std::thread reader([&] { accepted = countAccepted(flood.Raw().Fd(), calls); });
  std::string requests;
  for (std::size_t i = 0; i < batch; ++i) {
    requests += EngineMessage(cmdRequest, 0, "/auth", "qzj", i + 1);
  }
  bool sent = true;
  for (std::size_t b = 0; b < calls / batch && sent; ++b) sent = flood.SendBinary(requests);
  reader.join();
  ASSERT_TRUE(sent);
  ASSERT_EQ(accepted.load(), calls);
  ASSERT_TRUE(server.WaitStderr(" 1010000  clients listen Broad casting...", 15s))
      << server.Stderr().substr(0, 2000);

  // It goes away; requests sent at that moment are answered at once. A cycle's fan-out to
  // 10,000 subscribers keeps the server busy for a while by itself, so this happens in the
  // quiet part of a cycle: well after its line, well before the next.
  const auto cycles = [&] {
    const std::string err = server.Stderr();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = err.find("clients listen", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::size_t seen = cycles();
  const auto waitStart = std::chrono::steady_clock::now();
  while (cycles() == seen && std::chrono::steady_clock::now() - waitStart < 5s) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(400ms);
  ::shutdown(flood.Raw().Fd(), SHUT_RDWR);
  WsClient& probe = *subscribers.front();
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(auth(probe, "qzj", 100 + i), "0");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 100ms) << "probe " << i << " took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  }
  const auto start = std::chrono::steady_clock::now();
  const auto page = Exchange(GetRequest("/"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Every entry of the closed connection went: 10,000 others and the probe's five more.
  EXPECT_TRUE(server.WaitStderr(" 10005  clients listen Broad casting...", 5s));
}

}  // namespace
}  // namespace nubo::testing
