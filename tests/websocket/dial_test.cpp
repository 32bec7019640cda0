// The client end: the URL, the checks of the server's reply, and a dialed Conn against a
// server played by hand on a loopback socket.

#include "rpc/extension/protocol/websocket/dial.hpp"
#include "rpc/extension/protocol/websocket/handshake.hpp"
#include "tests/websocket/frames.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace nubo::websocket {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Compares without regard to case, as header names require. The casts matter: tolower on a
// negative char is undefined.
bool EqualCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Looks for the header from the first line end on, which skips the request line, and returns the
// first match without its leading spaces. A header that is absent and one that is empty both give
// an empty string.
std::string headerOf(std::string_view head, std::string_view name) {
  for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string_view::npos;) {
    pos += 2;
    const std::size_t colon = head.find(':', pos);
    const std::size_t end = head.find("\r\n", pos);
    // A colon past the line's end belongs to a later line. Without this check the name would run
    // across both lines, and the length taken from end - colon would wrap around.
    if (colon == std::string_view::npos || colon > end) continue;
    if (EqualCase(head.substr(pos, colon - pos), name)) {
      std::string_view v = head.substr(colon + 1, end - colon - 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return {};
}



// A server played by a script on its own thread: it takes one connection.
class ScriptedServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor already listens before the thread
  // starts, so a client may connect at once. The blocking helpers below throw on errors, and an
  // exception that leaves the script ends the whole process.
  explicit ScriptedServer(std::function<void(tcp::socket&)> script)
      : acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, script = std::move(script)] {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (!ec) script(s);
    });
  }
  // The join waits for the script to finish, so whatever the script is waiting for must have
  // happened before the server goes out of scope.
  ~ScriptedServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string URL(std::string_view path = "/ws") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }

  // Reads one byte at a time so as to stop right after the blank line; a larger read could swallow
  // the start of a frame that ReadFrame needs.
  static std::string ReadHead(tcp::socket& s) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos &&
           asio::read(s, asio::buffer(&c, 1)) == 1) {
      head += c;
    }
    return head;
  }
  // The accept value is worked out from the key in this very request, which is what makes the
  // client take the reply.
  static std::string Reply101(std::string_view requestHead) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           AcceptKey(headerOf(requestHead, "Sec-WebSocket-Key")) + "\r\n\r\n";
  }
  // Within this class the name hides the Frame function with which the tests build frames.
  struct Frame {
    std::uint8_t b0 = 0;
    bool masked = false;
    std::string payload;  // unmasked
  };
  // Blocks until one whole frame is in. It takes the frame apart by hand, so the check does not
  // depend on the reading code of the connection under test.
  static Frame ReadFrame(tcp::socket& s) {
    std::uint8_t h[2];
    asio::read(s, asio::buffer(h));
    Frame f{h[0], (h[1] & 0x80) != 0, {}};
    std::uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
      std::uint8_t ext[8];
      // A length field of 126 means that two more bytes hold the length, and 127 means eight.
      const std::size_t k = n == 126 ? 2 : 8;
      asio::read(s, asio::buffer(ext, k));
      n = 0;
      // The bytes come highest first: 01 00 gives 1 << 8 | 0 = 256.
      for (std::size_t i = 0; i < k; ++i) n = n << 8 | ext[i];
    }
    // The key stays zero when the frame is not masked, so the XOR below leaves such a payload as
    // it is.
    std::uint8_t key[4] = {};
    if (f.masked) asio::read(s, asio::buffer(key));
    f.payload.resize(n);
    asio::read(s, asio::buffer(f.payload));
    for (std::size_t i = 0; i < n; ++i) f.payload[i] ^= static_cast<char>(key[i % 4]);
    return f;
  }
  static void Send(tcp::socket& s, std::string_view bytes) { asio::write(s, asio::buffer(bytes)); }
  static void Send(tcp::socket& s, const Bytes& bytes) { asio::write(s, asio::buffer(bytes)); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// An io_context on a thread of its own, for the client under test.
class DialTest : public ::testing::Test {
 protected:
  // Dropping the guard lets run() return once the remaining work is done. Work that never ends
  // would block the join.
  void TearDown() override {
    work_.reset();
    thread_.join();
  }
  // Runs the coroutine on the context's thread while the test's thread waits, and passes its
  // result or exception on. It must not be called from the context's thread, which would then wait
  // for itself.
  template <class T>
  T Run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ioc_, std::move(a), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  std::pair<std::shared_ptr<Conn>, Error> DialTo(std::string url, DialOptions o = {}) {
    return Run(Dial(ioc_.get_executor(), url, std::move(o)));
  }

  asio::io_context ioc_;
  // The order of the members matters: the guard has to exist before thread_ calls run(), which
  // would otherwise find no work and return before the first dial.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::thread thread_{[this] { ioc_.run(); }};
};

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(ParseURL, Forms) {
  struct Case {
    std::string_view url;
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string hostHeader;
    bool tls = false;
  };
  // Without a port the scheme decides: 80 for ws and 443 for wss. The brackets of an IPv6 address
  // are dropped from the host to connect to but kept in the Host header, and a bare query gets a
  // "/" in front.
  for (const Case& c : {
           Case{"ws://localhost:8888/ws", "localhost", 8888, "/ws", "localhost:8888"},
           Case{"ws://example.org", "example.org", 80, "/", "example.org"},
           Case{"WS://h/a/b?x=1", "h", 80, "/a/b?x=1", "h"},
           Case{"ws://h?x=1", "h", 80, "/?x=1", "h"},
           Case{"ws://[::1]:9000/ws", "::1", 9000, "/ws", "[::1]:9000"},
           Case{"wss://example.org/ws", "example.org", 443, "/ws", "example.org", true},
           Case{"WSS://[::1]:8443", "::1", 8443, "/", "[::1]:8443", true},
       }) {
    auto [t, err] = ParseURL(c.url);
    ASSERT_FALSE(err) << c.url << ": " << err.text();
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.target, c.target) << c.url;
    EXPECT_EQ(t.hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(t.tls, c.tls) << c.url;
  }
  // The ports include 0 and 65536, one past the largest. A line break in the path would add a
  // header line to the request, and a space would split the request line.
  for (std::string_view bad : {"http://h/", "https://h/", "ws://", "wss://", "ws://:80/",
                               "ws://h:0/", "ws://h:65536/", "ws://h:8x/", "ws://[::1/",
                               "ws://u@h/", "wss://u@h/", "ws://h/a\r\nX: y", "ws://h/a b"}) {
    EXPECT_TRUE(ParseURL(bad).second) << bad;
  }
  EXPECT_NE(ParseURL("http://h/").second.text().find("not a ws:// or wss:// URL"),
            std::string::npos);
}

TEST(CheckUpgradeReply, StatusHeadersAndAcceptKey) {
  // The sample key and accept value of RFC 6455.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // The headers passed in bring their own line ends, so the last one added here is the blank line
  // that ends the head.
  const auto reply = [](std::string_view status, std::string_view headers) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "\r\n";
  };
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                           accept + "\r\n";
  EXPECT_FALSE(CheckUpgradeReply(reply("101 Switching Protocols", good), key));
  // Header names and tokens without case, tokens in a list.
  EXPECT_FALSE(CheckUpgradeReply(
      reply("101 OK", "upgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
                      "sec-websocket-accept: " + accept + "\r\n"),
      key));
  struct Case {
    std::string head;
    std::string why;
  };
  // Each reply breaks one point and keeps the rest, as with status 200 over good headers. A
  // missing accept value is reported just like a wrong one.
  for (const Case& c : {
           Case{reply("200 OK", good), "status 200"},
           Case{reply("403 Forbidden", "Content-Length: 9\r\n"), "status 403"},
           Case{reply("101 Switching Protocols",
                      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                      "AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"),
                "wrong Sec-WebSocket-Accept"},
           Case{reply("101 Switching Protocols", "Upgrade: websocket\r\nConnection: Upgrade\r\n"),
                "wrong Sec-WebSocket-Accept"},
           Case{reply("101 Switching Protocols",
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n"),
                "no Upgrade: websocket"},
           Case{reply("101 Switching Protocols",
                      "Upgrade: websocket\r\nSec-WebSocket-Accept: " + accept + "\r\n"),
                "no Connection: upgrade"},
           Case{"SSH-2.0-OpenSSH\r\n\r\n", "malformed reply"},
       }) {
    Error err = CheckUpgradeReply(c.head, key);
    ASSERT_TRUE(err) << c.head;
    EXPECT_TRUE(err.text().starts_with("websocket: bad handshake: " + c.why)) << err.text();
  }
}

TEST_F(DialTest, HandshakeFramesBothWaysAndAMaskedServerFrameRefused) {
  std::promise<std::string> request;
  std::promise<std::vector<ScriptedServer::Frame>> received;
  // The promises are declared before the server, so they outlive its thread, which the destructor
  // joins. The script leaves the checks to the test's thread and only passes on what it received.
  ScriptedServer server([&](tcp::socket& s) {
    const std::string head = ScriptedServer::ReadHead(s);
    request.set_value(head);
    // A frame right behind the 101, in the same write: bytes read with the reply's head.
    Bytes first = Frame(2, "early", false);
    ScriptedServer::Send(s, ScriptedServer::Reply101(head) + text(first));
    std::vector<ScriptedServer::Frame> got;
    got.push_back(ScriptedServer::ReadFrame(s));  // the client's message
    got.push_back(ScriptedServer::ReadFrame(s));  // the client's second message
    // A server must not mask its frames, so the client has to refuse this one and close with 1002,
    // which is the third frame the script reads.
    ScriptedServer::Send(s, Frame(2, "masked", true));
    got.push_back(ScriptedServer::ReadFrame(s));  // the client's close 1002
    received.set_value(got);
  });

  DialOptions o;
  o.origin = "http://app.example";
  o.headers = {{"Authorization", "Bearer k"}};
  auto [conn, err] = DialTo(server.URL("/ws?room=1"), o);
  ASSERT_FALSE(err) << err.text();
  const std::string head = request.get_future().get();
  EXPECT_TRUE(head.starts_with("GET /ws?room=1 HTTP/1.1\r\n")) << head;
  EXPECT_EQ(headerOf(head, "Origin"), "http://app.example");
  EXPECT_EQ(headerOf(head, "Authorization"), "Bearer k");
  EXPECT_EQ(headerOf(head, "Sec-WebSocket-Version"), "13");
  // The key is 16 bytes in base64: five groups of 3 bytes and one padded group make 6 * 4 = 24
  // characters.
  EXPECT_EQ(headerOf(head, "Sec-WebSocket-Key").size(), 24u);

  auto io = [](std::shared_ptr<Conn> c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    std::array<std::uint8_t, 64> buf;
    auto [n, rerr] = co_await c->Read(buf);
    out.push_back(rerr ? "error:" + rerr.text() : "read:" + text(std::span(buf).first(n)));
    const std::string a(40, 'a');
    auto [w1, e1] = co_await c->Write(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
    const std::string b = "second";
    const std::span<const std::uint8_t> bs(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    auto [w2, e2] = co_await c->WriteV(std::span(&bs, 1));
    // 40 bytes from Write and 6 from WriteV make 46, without headers and mask keys.
    out.push_back("wrote:" + std::to_string(w1 + w2) + (e1 || e2 ? " with error" : ""));
    std::tie(n, rerr) = co_await c->Read(buf);
    out.push_back(rerr ? "error:" + rerr.text() : "read:" + text(std::span(buf).first(n)));
    co_return out;
  };
  // Run starts on the loop, and the inner co_spawn moves the reads and writes onto the
  // connection's own executor.
  const auto out = Run(asio::co_spawn(conn->Executor(), io(conn), asio::use_awaitable));
  EXPECT_EQ(out, (std::vector<std::string>{"read:early", "wrote:46",
                                           "error:websocket: incorrect mask flag"}));
  const auto frames = received.get_future().get();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].b0, 0x82);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, std::string(40, 'a'));
  EXPECT_TRUE(frames[1].masked);
  EXPECT_EQ(frames[1].payload, "second");
  EXPECT_EQ(frames[2].b0, 0x88);
  EXPECT_TRUE(frames[2].masked);
  // Only the first two bytes, the close code, are compared; the reason text may follow them.
  EXPECT_EQ(frames[2].payload.substr(0, 2), ClosePayload(1002));
  conn->Close();
}

TEST_F(DialTest, RefusedReplies) {
  struct Case {
    std::string name;
    std::function<std::string(std::string_view)> reply;
    std::string why;
  };
  for (const Case& c : {
           Case{"403", [](std::string_view) {
                  return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                }, "status 403"},
           Case{"wrong accept",
                [](std::string_view) {
                  // This accept value is well formed but belongs to the sample key of the RFC and
                  // not to the key this client has just sent.
                  return std::string(
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                      "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
                }, "wrong Sec-WebSocket-Accept"},
           Case{"closed", [](std::string_view) { return std::string(); },
                "connection closed before the reply"},
       }) {
    ScriptedServer server([&](tcp::socket& s) {
      const std::string head = ScriptedServer::ReadHead(s);
      // In the "closed" case this writes nothing. The script then returns and its socket is
      // destroyed, so the client sees the stream end before any reply.
      ScriptedServer::Send(s, c.reply(head));
    });
    auto [conn, err] = DialTo(server.URL());
    EXPECT_FALSE(conn) << c.name;
    EXPECT_TRUE(err.text().starts_with("websocket: bad handshake: " + c.why)) << c.name << ": " << err.text();
  }
}

TEST_F(DialTest, NothingListeningAndNoReplyInTime) {
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    // The system hands out a free port, and the acceptor is gone at the end of the block, so the
    // port is known but nothing listens on it.
    port = a.local_endpoint().port();
  }
  auto [conn, err] = DialTo("ws://127.0.0.1:" + std::to_string(port) + "/ws");
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.errorCode(), asio::error::connection_refused) << err.text();
  EXPECT_NE(err.text().find("dial 127.0.0.1:" + std::to_string(port)), std::string::npos) << err.text();

  std::promise<void> done;
  // Reads the request and then keeps the socket open without a word, so that only the client's own
  // timeout can end the dial.
  ScriptedServer silent([&](tcp::socket& s) {
    ScriptedServer::ReadHead(s);
    done.get_future().wait();
  });
  DialOptions o;
  o.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  std::tie(conn, err) = DialTo(silent.URL(), o);
  // Releases the script, and it has to come before the end of the test: the destructor of silent
  // joins a thread that waits for it.
  done.set_value();
  EXPECT_EQ(err, ErrDialTimeout);
  // The bound is far above the 200 ms on purpose of slow machines, yet low enough to show that the
  // timeout given in the options was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace nubo::websocket
