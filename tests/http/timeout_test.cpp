// The HTTP server's time limits, in process on an ephemeral loopback port, with short limits.
#include "http/server.hpp"

#include "tests/http/local_server.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <thread>

namespace nubo::http {
namespace {

namespace bhttp = beast::http;
using nubo::testing::GetRequest;
using nubo::testing::RawClient;
using testing::LocalServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

asio::awaitable<void> Ok(ResponseWriter& w, const Request& req) {
  co_await w.Reply(TextReply(req, bhttp::status::ok, "ok"));
}

// How long after `since` the server closed the connection, which must carry no more bytes;
// nothing when it is still open at the client's timeout.
std::optional<Clock::duration> ClosedAfter(RawClient& client, Clock::time_point since) {
  auto rest = client.ReadUntilClose();
  if (!rest) return std::nullopt;
  EXPECT_EQ(*rest, "") << "the server replied before closing";
  return Clock::now() - since;
}

void ExpectServed(RawClient& client, std::string_view what) {
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << what;
  EXPECT_EQ(res->status, 200) << what;
}

TEST(ServerTimeouts, HeaderNotWholeInTimeClosesTheConnectionWithoutAReply) {
  LocalServer server(Ok, {.headerTimeout = 200ms});
  struct Case {
    const char* name;
    std::string sent;
  };
  for (const Case& c : {Case{"silent after connecting", ""},
                        Case{"half-sent header", "GET / HTTP/1.1\r\nHost: x\r\n"}}) {
    const auto start = Clock::now();
    RawClient client(server.Port(), 5s);
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.Send(c.sent));
    }
    const auto took = ClosedAfter(client, start);
    ASSERT_TRUE(took) << c.name << ": still open";
    EXPECT_GE(*took, 200ms) << c.name;
  }
}

// The limit covers one header from its first byte: a slow header within it is served, and the
// wait between requests is not timed by it.
TEST(ServerTimeouts, HeaderLimitRestartsWithEachRequestAndSparesTheWaitBetween) {
  LocalServer server(Ok, {.headerTimeout = 300ms});
  RawClient client(server.Port(), 5s);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(client.Send("Host: x\r\n\r\n"));
  ExpectServed(client, "slow header within the limit");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(client.Send(GetRequest("/")));
  ExpectServed(client, "after a wait longer than the limit");

  const auto start = Clock::now();
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n"));
  const auto took = ClosedAfter(client, start);
  ASSERT_TRUE(took) << "a half-sent header on a kept-alive connection stays open";
  EXPECT_GE(*took, 300ms);
}

TEST(ServerTimeouts, IdleKeptAliveConnectionIsClosedAndActivityKeepsItOpen) {
  LocalServer server(Ok, {.idleTimeout = 200ms});
  RawClient client(server.Port(), 5s);
  // Requests closer together than the limit, for longer than it.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.Send(GetRequest("/")));
    ExpectServed(client, "request " + std::to_string(i));
    if (i < 3) std::this_thread::sleep_for(100ms);
  }
  const auto start = Clock::now();
  const auto took = ClosedAfter(client, start);
  ASSERT_TRUE(took) << "an idle connection stays open";
  EXPECT_GE(*took, 200ms);

  // Without a header limit, the wait for a connection's first request is idle too.
  const auto start2 = Clock::now();
  RawClient silent(server.Port(), 5s);
  ASSERT_TRUE(ClosedAfter(silent, start2)) << "a connection that never sends stays open";
}

// An upgraded connection belongs to its new owner: neither limit reaches it.
TEST(ServerTimeouts, HandedOverConnectionLeavesTheLimitsBehind) {
  LocalServer server(
      [](ResponseWriter& w, const Request&) -> asio::awaitable<void> {
        auto conn = w.Hijack();
        if (!conn) co_return;
        asio::steady_timer wait(conn->socket.get_executor(), 500ms);
        co_await wait.async_wait(asio::use_awaitable);
        co_await asio::async_write(conn->socket, asio::buffer(std::string_view("alive")),
                                   asio::use_awaitable);
      },
      {.headerTimeout = 100ms, .idleTimeout = 100ms});
  RawClient client(server.Port(), 5s);
  ASSERT_TRUE(client.Send(GetRequest("/ws")));
  EXPECT_EQ(client.ReadUntilClose(), "alive");
}

TEST(ServerTimeouts, WithoutLimitsNothingIsTimed) {
  LocalServer server(Ok);
  RawClient client(server.Port(), 400ms);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(client.ReadUntilClose()) << "closed without a limit";
}

}  // namespace
}  // namespace nubo::http
