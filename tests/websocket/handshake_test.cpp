/*
 * Checks the server side of the WebSocket handshake: the accept key, the origin rules, token lists
 * in headers, and the status a refused request gets. Requests are built in memory by `Req`, and
 * `GoodRequest` gives one that passes, so a test can change a single thing and tie the result to
 * it. The last test runs `Upgrade` as a coroutine with a writer that refuses to give up its
 * connection, and reads the reply from the recorded bytes.
 */
#include "rpc/extension/protocol/websocket/handshake.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <string>

namespace nubo::websocket {
namespace {

namespace bhttp = boost::beast::http;

http::Request Req(std::initializer_list<std::pair<std::string, std::string>> headers,
                  bhttp::verb method = bhttp::verb::get) {
  http::Request r{method, "/ws", 11};
  // `insert` adds a field even if the name is already there, where `set` would replace it. The
  // tests with two Connection or two Origin headers depend on this.
  for (const auto& [k, v] : headers) r.insert(k, v);
  return r;
}

http::Request GoodRequest() {
  return Req({{"Host", "example.com:8888"},
              {"Connection", "Upgrade"},
              {"Upgrade", "websocket"},
              {"Sec-WebSocket-Version", "13"},
              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
}

TEST(Handshake, AcceptKeyOfTheSampleKey) {
  // The sample key and answer of RFC 6455, so the expected value does not come from the code under
  // test.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The host and port of Origin must equal the Host header, ignoring ASCII case. Scheme, user info,
// path, query and fragment play no part, so an https origin passes too. An Origin that does not
// parse is refused even when its text matches Host, and a request without Origin passes.
TEST(Handshake, SameOrigin) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {nullptr, "example.com:8888", true},
      {"http://example.com:8888", "example.com:8888", true},
      {"https://EXAMPLE.com:8888/some/path?q#f", "example.com:8888", true},
      {"http://user:pw@example.com:8888", "example.com:8888", true},
      {"http://example.com", "example.com:8888", false},
      {"http://example.com:8889", "example.com:8888", false},
      {"http://other.com:8888", "example.com:8888", false},
      {"http://[::1]:8888", "[::1]:8888", true},
      {"http://\xc3\x89xample.com", "\xc3\xa9xample.com", false},  // ASCII letters only
      {"null", "example.com:8888", false},
      {"http://example.com:88x8", "example.com:88x8", false},  // bad port: does not parse
      {"http://exa mple.com", "exa mple.com", false},          // bad host character
      {"http://ex%zzample.com", "ex%zzample.com", false},      // bad escape
      {"http://[::1", "[::1", false},
      {"://example.com", "example.com", false},
      {"example.com:8888", "example.com:8888", false},  // a first segment with a colon
  };
  for (const auto& c : cases) {
    http::Request r = Req({{"Host", c.host}});
    if (c.origin) r.insert("Origin", c.origin);
    EXPECT_EQ(SameOrigin(r), c.accepted) << (c.origin ? c.origin : "(none)");
  }
  // Only the first Origin counts.
  http::Request two = Req(
      {{"Host", "example.com"}, {"Origin", "http://example.com"}, {"Origin", "http://other.com"}});
  // The second Origin is foreign and would be refused if it were the one compared.
  EXPECT_TRUE(SameOrigin(two));
}

// Listed origins are compared whole, scheme and port included, ignoring case. A written-out ":443"
// therefore does not match an entry without a port.
TEST(Handshake, AllowedOriginsBesideSameOrigin) {
  const auto check = AllowOrigins({"https://app.example", "http://localhost:3000"});
  struct Case {
    const char* origin;  // nullptr: no Origin header
    bool accepted;
  };
  const Case cases[] = {
      {nullptr, true},
      {"http://example.com:8888", true},  // same origin still passes
      {"https://app.example", true},
      {"HTTPS://App.Example", true},
      {"http://localhost:3000", true},
      {"http://app.example", false},  // another scheme is another origin
      {"https://app.example:443", false},
      {"https://app.example.evil", false},
      {"http://localhost:3001", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    http::Request r = GoodRequest();
    if (c.origin) r.insert("Origin", c.origin);
    EXPECT_EQ(check(r), c.accepted) << (c.origin ? c.origin : "(none)");
    // `CheckRequest` returns a status only when it refuses, so a value here means the opposite of
    // accepted.
    EXPECT_EQ(CheckRequest(r, Upgrader{check}).has_value(), !c.accepted);
  }
  http::Request foreign = GoodRequest();
  foreign.insert("Origin", "https://anything.example");
  EXPECT_TRUE(AllowOrigins({"*"})(foreign));
  // An empty list adds nothing to the same-origin rule, so a foreign origin is still refused.
  EXPECT_FALSE(AllowOrigins({})(foreign));
}

TEST(Handshake, TokenListsAcrossRepeatedHeaders) {
  // The token sits in the second header, in mixed case and with a space and a tab around it. All
  // fields of that name must be searched, and each item trimmed before it is compared.
  http::Request r = Req({{"Connection", "keep-alive"}, {"Connection", " foo ,\tUpGrade "}});
  EXPECT_TRUE(HeaderHasToken(r, "Connection", "upgrade"));
  EXPECT_FALSE(HeaderHasToken(r, "Connection", "close"));
  // A token must match as a whole; "upgraded" merely begins with it.
  EXPECT_FALSE(HeaderHasToken(Req({{"Connection", "upgraded"}}), "Connection", "upgrade"));
  EXPECT_FALSE(HeaderHasToken(r, "Upgrade", "websocket"));
}

TEST(Handshake, CheckOrderAndACustomOriginCheck) {
  EXPECT_FALSE(CheckRequest(GoodRequest(), Upgrader{}));
  http::Request foreign = GoodRequest();
  foreign.set("Origin", "http://elsewhere");
  EXPECT_EQ(CheckRequest(foreign, Upgrader{}), bhttp::status::forbidden);
  Upgrader anyOrigin{[](const http::Request&) { return true; }};
  EXPECT_FALSE(CheckRequest(foreign, anyOrigin));
  http::Request post = GoodRequest();
  post.method(bhttp::verb::post);
  EXPECT_EQ(CheckRequest(post, Upgrader{}), bhttp::status::method_not_allowed);
}

// A writer whose connection cannot be taken over; it records the reply's bytes.
class NoHijackWriter : public http::ResponseWriter {
 public:
  asio::awaitable<void> Reply(bhttp::message_generator reply) override {
    boost::system::error_code ec;
    while (!reply.is_done()) {
      auto buffers = reply.prepare(ec);
      if (ec) break;
      out += boost::beast::buffers_to_string(buffers);
      // Without this step `prepare` would offer the same bytes again and the loop would not end.
      // The copy comes first because the buffers are only views into the reply.
      reply.consume(boost::beast::buffer_bytes(buffers));
    }
    co_return;
  }
  std::optional<http::Hijacked> Hijack() override { return std::nullopt; }
  std::string out;
};

// The request itself is good, so the 500 comes from `Hijack` returning nothing and not from a
// failed header check.
TEST(Handshake, ConnectionThatCannotBeHandedOverGets500) {
  asio::io_context ioc;
  NoHijackWriter w;
  http::Request r = GoodRequest();
  Upgrader upgrader;
  auto f = asio::co_spawn(ioc, Upgrade(w, r, upgrader), asio::use_future);
  // Runs the coroutine to its end on this thread, so `get` below finds the result ready; called
  // before `run`, it would wait forever.
  ioc.run();
  EXPECT_FALSE(f.get());
  EXPECT_EQ(w.out.substr(0, w.out.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(w.out.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos) << w.out;
  // Skips the four bytes of the blank line that ends the headers, so exactly the body is compared.
  EXPECT_EQ(w.out.substr(w.out.find("\r\n\r\n") + 4), "Internal Server Error\n");
}

}  // namespace
}  // namespace nubo::websocket
