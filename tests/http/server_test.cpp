// The HTTP server in process, on an ephemeral loopback port: connection hand-over, handler
// failures, fields too large for the parser and routing precedence.
#include "http/server.hpp"

#include "tests/http/local_server.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nubo::http {
namespace {

namespace bhttp = beast::http;
using nubo::testing::GetRequest;
using nubo::testing::RawClient;
using testing::LocalServer;

TEST(Server, HijackHandsOverTheSocketWithBytesReadAhead) {
  LocalServer server([](ResponseWriter& w, const Request&) -> asio::awaitable<void> {
    auto conn = w.Hijack();
    if (!conn) co_return;
    EXPECT_FALSE(w.Hijack()) << "a connection is handed over once";
    // Echo what the server had read past the request, then a marker, on the raw socket.
    std::string out = beast::buffers_to_string(conn->buffer.data()) + "|raw";
    // conn ends with the handler and closes the socket, which is what ends the client's
    // ReadUntilClose.
    co_await asio::async_write(conn->socket, asio::buffer(out), asio::use_awaitable);
  });
  RawClient client(server.Port());
  // One write, so the server can read the extra bytes together with the request. They then sit in
  // conn->buffer, and a new owner reading only from the socket would miss them.
  ASSERT_TRUE(client.Send(GetRequest("/ws") + "extra bytes"));
  EXPECT_EQ(client.ReadUntilClose(), "extra bytes|raw");
}

TEST(Server, HandlerFailureIsLoggedAndOnlyEndsItsConnection) {
  nubo::testing::LogCapture log;
  LocalServer server([](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    // Thrown before any reply, so the client sees the connection close without a byte, not an
    // error status.
    if (req.target() == "/fail") throw std::runtime_error("handler broke");
    co_await w.Reply(TextReply(req, bhttp::status::ok, "fine"));
  });
  {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(GetRequest("/fail")));
    EXPECT_EQ(client.ReadUntilClose(), "");
  }
  EXPECT_NE(log.text().find("[ERR] runtime error: handler broke"), std::string::npos) << log.text();
  // One thread runs the whole server: had the exception escaped it, this connection would get no
  // answer.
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
      // This second reply is dropped. Were it sent, the client would read it where the empty
      // answer to the last /none is expected.
      co_await w.Reply(TextReply(req, bhttp::status::ok, "second"));
    }
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(GetRequest("/none") + GetRequest("/twice") + GetRequest("/none")));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The explicit zero tells the client where the reply ends while the connection stays open for
  // the next.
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
  // Only the head is sent. The handler needs the whole body, so without the interim reply the
  // client and the server would wait for each other.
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

// Beast keeps a field's sizes in 16 bits and throws past 65,533 bytes, from inside the read;
// such a field must be refused like an oversized header, not end the process.
TEST(Server, FieldsTooLargeForTheParserAre431AndTheServerGoesOn) {
  LocalServer server([](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    co_await w.Reply(TextReply(req, bhttp::status::ok, "ok"));
  });
  // The longest name or value accepted, and below it one byte more.
  const std::string limit(65533, 'a');
  const std::string over(65534, 'a');
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  // The trailer cases carry a one-byte chunk "b" and the closing zero chunk first, so the large
  // field is met after the body rather than in the head.
  const Case cases[] = {
      {"value over", GetRequest("/", "X-Big: " + over + "\r\n"), 431},
      {"name over", GetRequest("/", over + ": v\r\n"), 431},
      {"trailer over", chunked + "1\r\nb\r\n0\r\nX-Big: " + over + "\r\n\r\n", 431},
      {"value at the limit", GetRequest("/", "X-Big: " + limit + "\r\n"), 200},
      {"name at the limit", GetRequest("/", limit + ": v\r\n"), 200},
      {"trailer at the limit", chunked + "1\r\nb\r\n0\r\nX-Big: " + limit + "\r\n\r\n", 200},
      // Method and target are kept apart from the fields, without that bound.
      {"long target", GetRequest("/" + over), 200},
      {"long method", GetRequest("/", {}, over), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      RawClient client(server.Port(), std::chrono::seconds(5));
      ASSERT_TRUE(client.Send(c.request));
      const auto res = client.ReadResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      if (c.status == 431) {
        EXPECT_EQ(res->body, "431 Request Header Fields Too Large");
        EXPECT_EQ(client.ReadUntilClose(), "") << "the connection closes after a 431";
      } else {
        EXPECT_EQ(res->body, "ok\n");
      }
    }
    // Tried after each case, on a new connection: an exception out of the read would have ended
    // the server's one thread.
    RawClient next(server.Port(), std::chrono::seconds(5));
    ASSERT_TRUE(next.Send(GetRequest("/")));
    const auto res = next.ReadResponse();
    ASSERT_TRUE(res) << "the server still answers new connections";
    EXPECT_EQ(res->status, 200);
  }
}

// A request whose length two readers could see differently gets 400 and the connection
// ends: what follows it is never taken for a request. Unambiguous framings are served.
TEST(Server, AmbiguousFramingIs400AndNothingAfterItIsServed) {
  // Declared before the server whose handler refers to it. It goes back to 0 for each case, and is
  // atomic because handlers run on the server's thread.
  std::atomic<int> handled{0};
  LocalServer server([&](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    handled.fetch_add(1);
    co_await w.Reply(TextReply(req, bhttp::status::ok, req.body()));
  });
  // Left without the blank line, so that each case can add its own framing fields.
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  // Stands where a body would be: if the server went on reading after the 400, this would get a
  // reply of its own.
  const std::string smuggled = GetRequest("/smuggled");
  // Begins with the CRLF that ends the caller's unfinished header line, then the blank line, one
  // chunk of 5 bytes and the closing chunk. A case that appends it leaves its last field without
  // CRLF.
  const std::string chunk = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;  // 200: served, with "hello" as its body
  };
  // chunked must be the final coding: gzip then chunked over two fields is served, with the body
  // left as sent, while "chunked, gzip" is refused. A length next to a coding is refused in either
  // order. Repeated lengths pass only if equal, and a folded value is refused whether it stands in
  // X-A, Content-Length or Host.
  const Case cases[] = {
      {"final coding gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity" + chunk, 400},
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip" + chunk, 400},
      {"chunked then gzip fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip" + chunk, 400},
      {"empty coding", post + "Transfer-Encoding: \r\n\r\n" + smuggled, 400},
      {"coding and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5" + chunk, 400},
      {"length and coding", post + "Content-Length: 5\r\nTransfer-Encoding: chunked" + chunk, 400},
      {"differing lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"differing length list", post + "Content-Length: 5, 6\r\n\r\nhello!", 400},
      {"negative length", post + "Content-Length: -5\r\n\r\nhello", 400},
      {"hex length", post + "Content-Length: 0x5\r\n\r\nhello", 400},
      {"coding in HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked" + chunk, 400},
      {"folded value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"folded after an empty value", "GET / HTTP/1.1\r\nHost: x\r\nX-A:\r\n\tb\r\n\r\n", 400},
      {"folded length",
       post + "Content-Length:\r\n 5\r\n\r\nhello" + smuggled, 400},
      {"folded host", "GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", 400},
      {"chunked", post + "Transfer-Encoding: chunked" + chunk, 200},
      {"chunked in capitals", post + "Transfer-Encoding: CHUNKED" + chunk, 200},
      {"chunked last of two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked" + chunk, 200},
      {"same length twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200},
      {"blanks around values", post + "Content-Length: \t 5 \t\r\nX-A:  \r\n\r\nhello", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handled = 0;
    RawClient client(server.Port(), std::chrono::seconds(5));
    ASSERT_TRUE(client.Send(c.request));
    const auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(res->Header("Connection"), "close");
      EXPECT_EQ(client.ReadUntilClose(), "") << "a second reply, or still open";
      EXPECT_EQ(handled, 0);
    } else {
      EXPECT_EQ(res->body, "hello\n");
      // Exactly one: no part of the body was taken for another request.
      EXPECT_EQ(handled, 1);
    }
  }
}

// Listens once and returns the error, which is false when the listen succeeded. Nothing is served,
// so the handler may be empty, and run() returns as soon as the listen is done. The server goes
// out of scope on return.
Error listenOn(std::string address) {
  asio::io_context ioc;
  Server server(ioc.get_executor(), Handler{});
  auto listened = asio::co_spawn(ioc, server.Listen(address), asio::use_future);
  ioc.run();
  return listened.get();
}

// Each failure names the address as written, and the resolved one once there is one.
TEST(Server, CloseStopsAcceptingAndEndsEachConnectionAfterItsRequest) {
  LocalServer server([](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    if (req.target() == "/slow") {
      // An asynchronous wait: blocking here would hold up the server's only thread, and the Close
      // below has to take effect during this request.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await w.Reply(TextReply(req, bhttp::status::ok, std::string(req.target())));
  });
  // The count drops just after the reply is written, so the client may see the reply first.
  auto activeBecomes = [&](std::int64_t n) {
    // Polls for at most 400 times 5 ms, 2 seconds.
    for (int i = 0; i < 400 && server.Get().Active() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return server.Get().Active() == n;
  };
  const std::uint16_t port = server.Port();
  EXPECT_EQ(server.Get().Active(), 0);
  RawClient idle(port);
  ASSERT_TRUE(idle.Send(GetRequest("/first")));
  ASSERT_TRUE(idle.ReadResponse());  // kept alive, waiting for its next request
  // Active counts requests in progress, not connections: idle is still open, yet the count is back
  // to 0.
  ASSERT_TRUE(activeBecomes(0));
  RawClient busy(port);
  ASSERT_TRUE(busy.Send(GetRequest("/slow")));
  // Without this wait Close could come before /slow has begun, and there would be no request in
  // progress to test.
  ASSERT_TRUE(activeBecomes(1));

  server.Get().Close();
  // This has to be a fatal assertion: get() below would block for good if Serve did not return.
  ASSERT_EQ(server.Served().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(server.Served().get(), ErrServerClosed);
  EXPECT_FALSE(RawClient(port).Connected()) << "nothing listens any more";
  // The request in progress is answered, then its connection ends.
  auto slow = busy.ReadResponse();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "/slow\n");
  EXPECT_EQ(busy.ReadUntilClose(), "");
  EXPECT_TRUE(activeBecomes(0));
  // An idle connection is served once more, then ends.
  ASSERT_TRUE(idle.Send(GetRequest("/again")));
  auto again = idle.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "/again\n");
  EXPECT_EQ(idle.ReadUntilClose(), "");
}

TEST(Server, ListenErrorTexts) {
  // Exists only to keep its port occupied for the bind failure.
  LocalServer taken([](ResponseWriter&, const Request&) -> asio::awaitable<void> { co_return; });
  // With no port there is nothing to resolve, so the text names the address as written; below,
  // localhost appears as the resolved 127.0.0.1.
  EXPECT_EQ(listenOn("127.0.0.1").text(), "listen tcp 127.0.0.1: missing port in address");
  EXPECT_EQ(listenOn(fmt::format("localhost:{}", taken.Port())).text(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", taken.Port()));
  // After the prefix comes the resolver's own text.
  const std::pair<std::string_view, std::string_view> lookups[] = {
      {"127.0.0.1:no-such-service", "listen tcp 127.0.0.1:no-such-service: lookup 127.0.0.1: "},
      {"[::1]:no-such-service", "listen tcp [::1]:no-such-service: lookup ::1: "},
  };
  for (const auto& [address, prefix] : lookups) {
    const std::string text = listenOn(std::string(address)).text();
    // The resolver's words differ between systems, so the test asks only for the prefix and that
    // something follows it.
    EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << text;
  }
  EXPECT_FALSE(listenOn("127.0.0.1:0"));
}

// The code of a failed call stays with the error, behind the prefixes of its text.
TEST(Server, ListenErrorsKeepTheirCode) {
  LocalServer taken([](ResponseWriter&, const Request&) -> asio::awaitable<void> { co_return; });
  const Error bind = listenOn(fmt::format("127.0.0.1:{}", taken.Port()));
  // Compared with the portable condition, not with a platform's own number.
  EXPECT_TRUE(bind.errorCode() == boost::system::errc::address_in_use) << bind.text();
  const Error lookup = listenOn("127.0.0.1:no-such-service");
  ASSERT_TRUE(lookup.errorCode()) << lookup.text();
  // The text is made of prefixes with the code's own message at the end.
  EXPECT_TRUE(lookup.text().ends_with(lookup.errorCode().message())) << lookup.text();
  EXPECT_FALSE(listenOn("127.0.0.1").errorCode()) << "no call failed: the port is missing";
}

TEST(ServeMux, ExactBeforeSubtreeAndLongestSubtreeFirst) {
  auto mux = std::make_shared<ServeMux>();
  // Each handler keeps its own copy of the name and replies with it, so the body tells which
  // pattern was chosen.
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
      co_await w.Reply(TextReply(req, bhttp::status::ok, name));
    };
  };
  mux->Handle("/", named("root"));
  mux->Handle("/ws", named("ws"));
  mux->Handle("/static/", named("static"));
  // A pattern can be registered once and must start with a slash. The refused calls leave the
  // first entry in place: /ws still answers "ws" below.
  EXPECT_THROW(mux->Handle("/ws", named("again")), std::invalid_argument);
  EXPECT_THROW(mux->Handle("ws", named("relative")), std::invalid_argument);
  LocalServer server(ServeMux::AsHandler(mux));
  // Only a pattern ending in a slash covers what lies below it, so /ws/ and /wsx fall to the root.
  // /static/a/b matches both "/" and "/static/", and the longer wins. /static lacks the final
  // slash and goes to the root too.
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
  // No "/" is registered, so nothing catches the other paths.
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

// A redirect's Location is a header field too: a canonical form past the field bound gets 414
// rather than an exception out of the handler.
TEST(ServeMux, RedirectWhoseLocationCannotBeAFieldIs414) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/", [](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    co_await w.Reply(TextReply(req, bhttp::status::ok, "root"));
  });
  LocalServer server(ServeMux::AsHandler(mux));
  // "//" + n bytes cleans to "/" + n bytes; a raw byte that must be escaped grows threefold.
  const std::string fits = "/" + std::string(65532, 'a');
  // The slash and 65,533 letters make 65,534 bytes, one past what a field can hold; fits is
  // exactly 65,533.
  const std::string over = "/" + std::string(65533, 'a');
  // Only 21,846 bytes raw, but each 0x80 is written as three characters in the Location: 1 + 3 ×
  // 21,845 = 65,536, again past 65,533.
  const std::string grows = "/" + std::string(21845, '\x80');
  RawClient client(server.Port(), std::chrono::seconds(5));
  // The added slash makes the path start with "//", which the mux cleans by redirecting. Without
  // it the request would simply reach the handler.
  ASSERT_TRUE(client.Send(GetRequest("/" + fits)));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->Header("Location"), fits);
  for (const std::string& path : {over, grows}) {
    ASSERT_TRUE(client.Send(GetRequest("/" + path)));
    res = client.ReadResponse();
    ASSERT_TRUE(res) << "the connection stays open";
    EXPECT_EQ(res->status, 414);
    EXPECT_EQ(res->body, "414 Request URI Too Long\n");
  }
}

}  // namespace
}  // namespace nubo::http
