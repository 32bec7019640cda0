// The HTTP server's cap on open connections per remote address: counted from accept to close,
// connections handed over included.
#include "http/server.hpp"

#include "tests/http/local_server.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace nubo::http {
namespace {

namespace bhttp = beast::http;
using namespace std::chrono_literals;
using nubo::testing::GetRequest;
using nubo::testing::RawClient;
using testing::LocalServer;

bool Served(std::uint16_t port, const std::string& from) {
  RawClient c(port, 5s, from);
  if (!c.Connected() || !c.Send(GetRequest("/"))) return false;
  const auto res = c.ReadResponse();
  return res && res->status == 200;
}

// True when the server closes the connection without reading a request from it.
bool ClosedAtOnce(std::uint16_t port, const std::string& from) {
  RawClient c(port, 5s, from);
  return c.Connected() && c.ReadUntilClose() == std::string();
}

// Tries for a while: a connection's place frees when the server sees its end.
bool ServedSoon(std::uint16_t port, const std::string& from) {
  for (int i = 0; i < 100; ++i) {
    if (Served(port, from)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(PerAddressLimit, ConnectionsAboveItAreClosedAtOnceOthersServed) {
  std::mutex mu;
  std::vector<Hijacked> held;
  LocalServer server(
      [&](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
        if (req.target() == "/hold") {
          auto h = w.Hijack();
          std::lock_guard lock(mu);
          if (h) held.push_back(std::move(*h));
          co_return;
        }
        co_await w.Reply(TextReply(req, bhttp::status::ok, "ok"));
      },
      {}, [](Server& s) { s.SetMaxConnectionsPerAddress(1); });
  const std::uint16_t port = server.Port();

  auto idle = std::make_unique<RawClient>(port, 5s, "127.0.0.1");
  ASSERT_TRUE(idle->Connected());
  EXPECT_TRUE(ClosedAtOnce(port, "127.0.0.1"));
  EXPECT_TRUE(Served(port, "127.0.0.2")) << "another address has places of its own";
  EXPECT_EQ(server.Get().Stats().refusedPerAddress, 1u);

  // A connection taken over by a handler keeps its place until its new owner drops it.
  RawClient upgraded(port, 5s, "127.0.0.3");
  ASSERT_TRUE(upgraded.Send(GetRequest("/hold")));
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(mu);
    if (!held.empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ClosedAtOnce(port, "127.0.0.3"));
  {
    std::lock_guard lock(mu);
    held.clear();
  }
  EXPECT_TRUE(ServedSoon(port, "127.0.0.3"));

  idle.reset();
  EXPECT_TRUE(ServedSoon(port, "127.0.0.1"));
  EXPECT_GE(server.Get().Stats().refusedPerAddress, 2u);
}

// One cap for two servers: a connection on either counts, a hand-over keeps its place, and
// one over the cap is closed at once and counted by the server that accepted it.
TEST(OpenConnectionCap, SharedByServersAndHeldAcrossAHandOver) {
  auto cap = std::make_shared<ConnectionCap>(2);
  std::mutex mu;
  std::vector<Hijacked> held;
  Handler handler = [&](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    if (req.target() == "/hold") {
      auto h = w.Hijack();
      std::lock_guard lock(mu);
      if (h) held.push_back(std::move(*h));
      co_return;
    }
    co_await w.Reply(TextReply(req, bhttp::status::ok, "ok"));
  };
  auto useCap = [&](Server& s) { s.SetConnectionCap(cap); };
  LocalServer a(handler, {}, useCap);
  LocalServer b(handler, {}, useCap);

  auto idle = std::make_unique<RawClient>(a.Port(), 5s, "127.0.0.1");
  RawClient upgraded(b.Port(), 5s, "127.0.0.2");
  ASSERT_TRUE(upgraded.Send(GetRequest("/hold")));
  ASSERT_TRUE(nubo::testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !held.empty() && cap->Open() == 2;
      },
      5s));
  EXPECT_TRUE(ClosedAtOnce(a.Port(), "127.0.0.3"));
  EXPECT_TRUE(ClosedAtOnce(b.Port(), "127.0.0.3"));
  EXPECT_EQ(a.Get().Stats().refusedOpenConnections, 1u);
  EXPECT_EQ(b.Get().Stats().refusedOpenConnections, 1u);
  EXPECT_EQ(a.Get().Stats().refusedPerAddress, 0u);

  {
    std::lock_guard lock(mu);
    held.clear();
  }
  EXPECT_TRUE(ServedSoon(a.Port(), "127.0.0.3")) << "the handed-over place was not given back";
  idle.reset();
  ASSERT_TRUE(nubo::testing::WaitUntil([&] { return cap->Open() == 0; }, 5s));
  std::vector<std::unique_ptr<RawClient>> two;
  two.push_back(std::make_unique<RawClient>(a.Port(), 5s, "127.0.0.4"));
  two.push_back(std::make_unique<RawClient>(b.Port(), 5s, "127.0.0.4"));
  ASSERT_TRUE(nubo::testing::WaitUntil([&] { return cap->Open() == 2; }, 5s));
  EXPECT_TRUE(ClosedAtOnce(b.Port(), "127.0.0.5"));
}

// With both limits, a connection refused by its address takes no place under the cap.
TEST(OpenConnectionCap, RefusalByAddressTakesNoPlace) {
  auto cap = std::make_shared<ConnectionCap>(3);
  LocalServer server(
      [](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
        co_await w.Reply(TextReply(req, bhttp::status::ok, "ok"));
      },
      {},
      [&](Server& s) {
        s.SetMaxConnectionsPerAddress(1);
        s.SetConnectionCap(cap);
      });
  RawClient first(server.Port(), 5s, "127.0.0.1");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ClosedAtOnce(server.Port(), "127.0.0.1"));
  EXPECT_TRUE(Served(server.Port(), "127.0.0.2"));
  EXPECT_EQ(server.Get().Stats().refusedPerAddress, 5u);
  EXPECT_EQ(server.Get().Stats().refusedOpenConnections, 0u);
}

TEST(PerAddressLimit, OffByDefault) {
  LocalServer server([](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    co_await w.Reply(TextReply(req, bhttp::status::ok, "ok"));
  });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawClient>(server.Port()));
  EXPECT_TRUE(Served(server.Port(), "127.0.0.1"));
  EXPECT_EQ(server.Get().Stats().refusedPerAddress, 0u);
}

}  // namespace
}  // namespace nubo::http
