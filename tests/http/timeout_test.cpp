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

// A body that stalls is closed without a reply: by its own limit, or by the header limit
// counted afresh from the header's end when it has none.
TEST(ServerTimeouts, StalledBodyIsClosedWithoutAReply) {
  struct Case {
    const char* name;
    ServerOptions options;
    std::chrono::milliseconds limit;
  };
  for (const Case& c : {Case{"body limit", {.bodyTimeout = 300ms}, 300ms},
                        Case{"header limit", {.headerTimeout = 300ms}, 300ms},
                        Case{"body limit over the header's", {.headerTimeout = 2s, .bodyTimeout = 300ms}, 300ms}}) {
    SCOPED_TRACE(c.name);
    LocalServer server(Ok, c.options);
    RawClient client(server.Port(), 5s);
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                            std::string(900, 'b')));
    const auto start = Clock::now();
    const auto took = ClosedAfter(client, start);
    ASSERT_TRUE(took) << "a stalled body stays open";
    EXPECT_GE(*took, c.limit - 50ms);
    EXPECT_LT(*took, c.limit * 3);
  }
}

// Header and body each within the header limit, together past it: each has a window.
TEST(ServerTimeouts, BodyGetsAWindowOfItsOwnAfterASlowHeader) {
  LocalServer server(Ok, {.headerTimeout = 400ms});
  RawClient client(server.Port(), 5s);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(client.Send("Content-Length: 4\r\n\r\nbo"));
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(client.Send("dy"));
  ExpectServed(client, "slow header, then slow body");
}

// A big reply handed to a peer that reads nothing.
asio::awaitable<void> Big(ResponseWriter& w, const Request& req) {
  co_await w.Reply(TextReply(req, bhttp::status::ok, std::string(32 << 20, 'x')));
}

TEST(ServerTimeouts, ReplyToAPeerThatNeverReadsIsClosedByTheWriteLimit) {
  LocalServer server(Big, {.writeTimeout = 300ms});
  RawClient client(server.Port(), 5s);
  // Pipelined requests, none of the replies read.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.Send(GetRequest("/")));
  ASSERT_TRUE(nubo::testing::WaitUntil([&] { return server.Get().Active() == 1; }, 5s));
  const auto start = Clock::now();
  ASSERT_TRUE(nubo::testing::WaitUntil([&] { return server.Get().Active() == 0; }, 5s))
      << "a blocked write is still waiting";
  EXPECT_GE(Clock::now() - start, 100ms);
  // What the socket buffers held arrives, then the end: not all four replies.
  const auto rest = client.ReadUntilClose();
  ASSERT_TRUE(rest) << "still open";
  EXPECT_LT(rest->size(), 4u * (32u << 20));
}

// The limit is on progress, not on the whole reply: a slow but steady reader gets all of it.
TEST(ServerTimeouts, WriteLimitRestartsWithEachPieceWritten) {
  LocalServer server(Big, {.writeTimeout = 300ms});
  RawClient client(server.Port(), 5s);
  ASSERT_TRUE(client.Send(GetRequest("/")));
  const auto start = Clock::now();
  std::string got;
  while (got.size() < (32u << 20)) {
    std::string piece = client.ReadExactly(256 << 10);
    if (piece.empty()) break;
    got += piece;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(Clock::now() - start, 600ms) << "the reader was not slow: the test shows nothing";
  EXPECT_GE(got.size(), 32u << 20) << "closed while the peer was reading";
}

TEST(ServerTimeouts, WithoutLimitsNothingIsTimed) {
  LocalServer server(Ok);
  RawClient client(server.Port(), 400ms);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(client.ReadUntilClose()) << "closed without a limit";
  RawClient body(server.Port(), 400ms);
  ASSERT_TRUE(body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_FALSE(body.ReadUntilClose()) << "closed without a limit";
}

}  // namespace
}  // namespace nubo::http
