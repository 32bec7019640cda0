// The Host check: which names a loopback server answers, and the 403 through a real server.
#include "http/host.hpp"

#include "tests/http/local_server.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace nubo::http {
namespace {

namespace bhttp = beast::http;
using nubo::testing::GetRequest;
using nubo::testing::RawClient;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

struct HostCase {
  std::string host;
  bool allowed;  // by a server on loopback
};

const HostCase hostCases[] = {
    {"localhost", true},
    {"localhost:8888", true},
    {"LOCALHOST", true},
    {"LocalHost:1", true},
    {"127.0.0.1", true},
    {"127.0.0.1:9", true},
    {"127.255.255.254:8888", true},
    {"[::1]", true},
    {"[::1]:8888", true},
    {"[0:0:0:0:0:0:0:1]", true},
    {"devbox", true},  // the listen host
    {"DevBox:1", true},
    {"evil.example", false},
    {"evil.example:8888", false},
    {"localhost.evil.example", false},
    {"evil.localhost", false},
    {"127.0.0.1.evil.example", false},
    {"app.test.evil.example", false},
    {"128.0.0.1", false},
    {"10.0.0.1:8888", false},
    {"127.1", false},
    {"0127.0.0.1", false},
    {"127.0.0.256", false},
    {"127.0.0.1.", false},
    {"[::2]", false},
    {"[::ffff:7f00:1]", false},
    {"[::1%lo]", false},
    {"::1", false},
    {"[::1", false},
    {"[::1]x", false},
    {"", false},
    {":8888", false},
    {"localhost:", false},
    {"localhost:http", false},
    {"localhost:123456", false},
    {"localhost:8888:1", false},
    {"localhost@evil.example", false},
};

TEST(HostFilter, LoopbackServerAllowsOnlyLoopbackAndItsOwnNames) {
  // The listen host joins the allowed names, but its port is not compared: "DevBox:1" passes with
  // "devbox:8888".
  const HostFilter filter(ip("127.0.0.1"), "devbox:8888");
  for (const auto& c : hostCases) {
    EXPECT_EQ(filter.AllowsHost(c.host), c.allowed) << '"' << c.host << '"';
  }
}

TEST(HostFilter, OnlyLoopbackListenersAreChecked) {
  const std::pair<const char*, bool> listeners[] = {
      {"127.0.0.1", true},    {"127.3.4.5", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
      {"192.0.2.1", false},   {"0.0.0.0", false},  {"::", false}, {"::ffff:192.0.2.1", false},
      {"2001:db8::1", false},
  };
  for (const auto& [listening, checked] : listeners) {
    const HostFilter filter(ip(listening));
    EXPECT_EQ(filter.AllowsHost("evil.example"), !checked) << listening;
    EXPECT_TRUE(filter.AllowsHost("localhost:8888")) << listening;
  }
  // Where the check does not apply, even malformed values such as "" and "[::1" pass.
  for (const auto& c : hostCases) {
    EXPECT_TRUE(HostFilter(ip("192.0.2.1")).AllowsHost(c.host)) << '"' << c.host << '"';
  }
}

TEST(HostFilter, AllowedHostsPassOnAnyListenerAndCloseTheWildcard) {
  const std::vector<std::string> allowed = {"app.example", "[2001:db8::1]", "192.0.2.7"};
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"app.example", true},       {"APP.example:443", true},   {"[2001:db8::1]:8888", true},
      {"192.0.2.7", true},         {"localhost:8888", true},    {"127.0.0.1", true},
      {"evil.example", false},     {"x.app.example", false},    {"app.example.evil", false},
      {"[2001:db8::2]", false},    {"192.0.2.77", false},       {"app.example:http", false},
  };
  // On loopback the names join the loopback ones; on every address (0.0.0.0, where an empty
  // list lets every name through) they become the whole list, with the loopback names.
  for (const char* listening : {"127.0.0.1", "0.0.0.0", "::", "192.0.2.1"}) {
    const HostFilter filter(ip(listening), std::string(listening) + ":8888", allowed);
    for (const auto& c : cases) {
      EXPECT_EQ(filter.AllowsHost(c.host), c.allowed) << listening << " " << c.host;
    }
  }
  // An empty list changes nothing: the wildcard listener stays open to a foreign name, the
  // loopback one stays closed.
  EXPECT_TRUE(HostFilter(ip("0.0.0.0"), "0.0.0.0:8888", {}).AllowsHost("evil.example"));
  EXPECT_FALSE(HostFilter(ip("127.0.0.1"), "localhost:8888", {}).AllowsHost("evil.example"));
}

TEST(HostFilter, RequestChecksEveryHostItNames) {
  const HostFilter filter(ip("127.0.0.1"), "localhost:8888");
  struct Case {
    const char* what;
    const char* target;
    std::vector<std::string> hosts;
    unsigned version;
    bool allowed;
  };
  // Each Host field and the host of an absolute target must pass; a request that names none, here
  // in HTTP/1.0, is let through.
  const Case cases[] = {
      {"HTTP/1.0 without Host", "/", {}, 10, true},
      {"HTTP/1.0 with a foreign Host", "/", {"evil.example"}, 10, false},
      {"one good Host", "/", {"localhost:8888"}, 11, true},
      {"a foreign Host after a good one", "/", {"localhost", "evil.example"}, 11, false},
      {"absolute form, foreign", "http://evil.example/", {"localhost"}, 11, false},
      {"absolute form, loopback", "http://127.0.0.1:8888/x", {"localhost"}, 11, true},
  };
  for (const auto& c : cases) {
    Request req{bhttp::verb::get, c.target, c.version};
    // insert keeps both Host fields. With set the second would replace the first, and the case of
    // a foreign Host after a good one would not be tested.
    for (const auto& h : c.hosts) req.insert(bhttp::field::host, h);
    EXPECT_EQ(filter.Allows(req), c.allowed) << c.what;
  }
}

// A loopback server with every request through RequireHost, counting what reaches the
// handlers behind it.
class GuardedServer : public ::testing::Test {
 protected:
  std::uint16_t port() const { return server_.Port(); }
  // `extra` is empty or whole lines ending in CRLF; the last CRLF here closes the head. The target
  // goes out as given, which lets //a/../ reach the server uncleaned.
  std::string request(std::string_view target, std::string_view host, std::string_view extra = {}) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, host, extra);
  }

  // Declared before server_, so it exists before the server's thread starts and until that thread
  // is joined. Atomic because handlers and the test use it from different threads.
  std::atomic<int> served_{0};

 private:
  // Runs while server_ is being initialized, so it may use only members declared before it. The
  // Host check wraps the mux and thus comes before routing.
  Handler guarded() {
    auto mux = std::make_shared<ServeMux>();
    auto count = [this](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
      // Counted before the reply, so a client holding its answer already finds it in the total.
      ++served_;
      co_await w.Reply(TextReply(req, bhttp::status::ok, "served"));
    };
    mux->Handle("/", count);
    mux->Handle("/ws", count);
    return RequireHost(HostFilter(ip("127.0.0.1")), ServeMux::AsHandler(mux));
  }

  http::testing::LocalServer server_{guarded()};
};

TEST_F(GuardedServer, ForeignHostIs403AndReachesNoHandler) {
  // A complete handshake, so that nothing but the host is left to refuse.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string refused[] = {
      request("/", "evil.example:" + std::to_string(port())),
      request("/ws", "evil.example", upgrade),
      request("//a/../", "evil.example"),  // not even redirected
  };
  for (const auto& raw : refused) {
    RawClient client(port(), std::chrono::seconds(5));
    // Both requests go out in one write; a server that kept the connection after the 403 would
    // answer the second.
    ASSERT_TRUE(client.Send(raw + GetRequest("/")));
    const auto res = client.ReadResponse();
    ASSERT_TRUE(res) << raw;
    EXPECT_EQ(res->status, 403) << raw;
    EXPECT_EQ(res->body, "403 Forbidden\n");
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(client.ReadUntilClose(), "") << "closed, the pipelined request unanswered";
  }
  EXPECT_EQ(served_.load(), 0);
}

TEST_F(GuardedServer, LoopbackHostsAndHTTP10WithoutHostAreServed) {
  // A single connection carries all four; the HTTP/1.0 request comes last and asks for keep-alive
  // itself.
  RawClient client(port(), std::chrono::seconds(5));
  const std::string served[] = {
      request("/", "localhost:" + std::to_string(port())),
      request("/ws", "127.0.0.1"),
      request("/", "[::1]:" + std::to_string(port())),
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  for (const auto& raw : served) {
    ASSERT_TRUE(client.Send(raw));
    const auto res = client.ReadResponse();
    ASSERT_TRUE(res) << raw;
    EXPECT_EQ(res->status, 200) << raw;
    EXPECT_EQ(res->body, "served\n");
  }
  EXPECT_EQ(served_.load(), 4);
}

}  // namespace
}  // namespace nubo::http
