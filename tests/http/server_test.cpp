// The HTTP server in process, on an ephemeral loopback port: connection hand-over, handler
// failures and routing precedence.
#include "http/server.hpp"

#include "tests/integration/harness.hpp"
#include "tests/rpc/capture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace nubo::http {
namespace {

namespace bhttp = beast::http;
using nubo::testing::GetRequest;
using nubo::testing::RawClient;

// A server on 127.0.0.1:<ephemeral> run by one background thread.
class LocalServer {
 public:
  explicit LocalServer(Handler handler) : server_(ioc_.get_executor(), std::move(handler)) {
    auto listened = asio::co_spawn(ioc_, server_.Listen("127.0.0.1:0"), asio::use_future);
    ioc_.run_one();
    while (listened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc_.run_one();
    if (Error err = listened.get()) throw std::runtime_error(err.text());
    ioc_.restart();
    asio::co_spawn(ioc_, server_.Serve(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LocalServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return server_.LocalEndpoint().port(); }

 private:
  asio::io_context ioc_;
  Server server_;
  std::thread thread_;
};

TEST(Server, HijackHandsOverTheSocketWithBytesReadAhead) {
  LocalServer server([](ResponseWriter& w, const Request&) -> asio::awaitable<void> {
    auto conn = w.Hijack();
    if (!conn) co_return;
    EXPECT_FALSE(w.Hijack()) << "a connection is handed over once";
    // Echo what the server had read past the request, then a marker, on the raw socket.
    std::string out = beast::buffers_to_string(conn->buffer.data()) + "|raw";
    co_await asio::async_write(conn->socket, asio::buffer(out), asio::use_awaitable);
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(GetRequest("/ws") + "extra bytes"));
  EXPECT_EQ(client.ReadUntilClose(), "extra bytes|raw");
}

TEST(Server, HandlerFailureIsLoggedAndOnlyEndsItsConnection) {
  nubo::testing::LogCapture log;
  LocalServer server([](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    if (req.target() == "/fail") throw std::runtime_error("handler broke");
    co_await w.Reply(TextReply(req, bhttp::status::ok, "fine"));
  });
  {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(GetRequest("/fail")));
    EXPECT_EQ(client.ReadUntilClose(), "");
  }
  EXPECT_NE(log.text().find("[ERR] runtime error: handler broke"), std::string::npos) << log.text();
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(GetRequest("/ok")));
  const auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine\n");
}

TEST(Server, HandlerWithoutReplyGetsAnEmpty200AndOneReplyPerRequest) {
  LocalServer server([](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    if (req.target() == "/twice") {
      co_await w.Reply(TextReply(req, bhttp::status::ok, "first"));
      co_await w.Reply(TextReply(req, bhttp::status::ok, "second"));
    }
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(GetRequest("/none") + GetRequest("/twice") + GetRequest("/none")));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Length"), "0");
  res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "first\n");
  res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Header("Content-Length"), "0");
}

TEST(Server, ExpectContinueGetsAnInterimReply) {
  LocalServer server([](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    co_await w.Reply(TextReply(req, bhttp::status::ok, req.body()));
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 100);
  ASSERT_TRUE(client.Send("body"));
  res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "body\n");
}

TEST(ServeMux, ExactBeforeSubtreeAndLongestSubtreeFirst) {
  auto mux = std::make_shared<ServeMux>();
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
      co_await w.Reply(TextReply(req, bhttp::status::ok, name));
    };
  };
  mux->Handle("/", named("root"));
  mux->Handle("/ws", named("ws"));
  mux->Handle("/static/", named("static"));
  EXPECT_THROW(mux->Handle("/ws", named("again")), std::invalid_argument);
  EXPECT_THROW(mux->Handle("ws", named("relative")), std::invalid_argument);
  LocalServer server(ServeMux::AsHandler(mux));
  const std::pair<std::string, std::string> cases[] = {
      {"/ws", "ws\n"},          {"/ws/", "root\n"},          {"/wsx", "root\n"},
      {"/static/", "static\n"}, {"/static/a/b", "static\n"}, {"/static", "root\n"},
  };
  RawClient client(server.Port());
  for (const auto& [target, body] : cases) {
    ASSERT_TRUE(client.Send(GetRequest(target)));
    const auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, body) << target;
  }
}

TEST(ServeMux, NoMatchIs404) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/only", [](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    co_await w.Reply(TextReply(req, bhttp::status::ok, "only"));
  });
  LocalServer server(ServeMux::AsHandler(mux));
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(GetRequest("/other")));
  const auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
}

}  // namespace
}  // namespace nubo::http
