// The transport behind the real HTTP server on an ephemeral loopback port, spoken to by a raw
// client: handshake replies, the hand-over to an engine stand-in, and the accept queue.
#include "rpc/extension/protocol/websocket/listener.hpp"
#include "tests/websocket/conn_fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace nubo::websocket {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

// A fixed key gives a fixed accept value, since the handshake derives the accept header from the
// key alone. Every test that upgrades sends this key, so the expected reply can be one constant.
constexpr std::string_view SampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view SampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// `headers` must be empty or end in CRLF, because the CRLF appended here is the blank line that
// ends the head. Host names port 8888 although the server runs on an ephemeral port. The expected
// results match Origin against this Host text, not against the port the client really connected
// to.
std::string Request(std::string_view headers, std::string_view method = "GET") {
  return std::string(method) + " /ws HTTP/1.1\r\nHost: 127.0.0.1:8888\r\n" + std::string(headers) +
         "\r\n";
}

// A request that passes the handshake checks unless `extra` spoils it. `extra` follows the key
// line, so it too must bring its own trailing CRLF.
std::string UpgradeRequest(std::string_view extra = "") {
  return Request(
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: " +
      std::string(SampleKey) + "\r\n" + std::string(extra));
}

// Compared with the reply head as a whole, so an added header, another order or another spelling
// of a name fails the test.
const std::string Switching = std::string(
                                  "HTTP/1.1 101 Switching Protocols\r\n"
                                  "Upgrade: websocket\r\n"
                                  "Connection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: ") +
                              std::string(SampleAccept) + "\r\n\r\n";

struct Reply {
  std::string head;
  std::string body;
};

// Takes the body by its announced length instead of reading to the end of the stream, so it does
// not depend on the server closing. Without a Content-Length the body stays empty; a stream that
// ends early gives "<short>", which matches no expected body. The 16 is the length of
// "Content-Length: ", and stoul stops at the CR after the digits.
Reply ReadReply(RawClient& c) {
  Reply r{c.ReadHttpHead(), ""};
  auto at = r.head.find("Content-Length: ");
  if (at != std::string::npos) {
    std::size_t n = std::stoul(r.head.substr(at + 16));
    r.body = c.ReadExactly(n).value_or("<short>");
  }
  return r;
}

// The HTTP server with "/ws" routed to a transport listener, and an engine stand-in that
// accepts connections and, when `handOver` is set, echoes every read back as one write.
class ListenerTest : public ::testing::Test {
 protected:
  // Port 8888 is the address the transport listener is given; the sockets come from the HTTP
  // server, which binds port 0 and gets a free port. The threads must run before the first Await,
  // since that blocks this thread on a future that the event loop completes.
  void SetUp() override {
    auto [l, err] = Listen("127.0.0.1:8888");
    ASSERT_FALSE(err);
    listener_ = l;
    auto mux = std::make_shared<http::ServeMux>();
    mux->Handle("/ws", listener_->HttpHandler());
    server_ = std::make_unique<http::Server>(ioc_.get_executor(),
                                             http::ServeMux::AsHandler(std::move(mux)));
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });
    Error listenErr = Await(asio::co_spawn(ioc_, server_->Listen("127.0.0.1:0"), asio::use_future));
    ASSERT_FALSE(listenErr);
    asio::co_spawn(ioc_, server_->Serve(), asio::detached);
    // Known only after Listen has succeeded, as the system picks the port there.
    port_ = server_->LocalEndpoint().port();
  }
  // Some tests have closed the listener already, so Close must bear a second call. The work guard
  // is never released, so stop() is what makes run() return. The threads are joined before the
  // members they use are destroyed.
  void TearDown() override {
    listener_->Close();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Accepts connections until the listener closes; echoes on each when `handOver`.
  void StartEngine(bool handOver = true) {
    asio::co_spawn(ioc_, EngineLoop(handOver), asio::detached);
  }
  asio::awaitable<void> EngineLoop(bool handOver) {
    for (;;) {
      auto [c, err] = co_await listener_->Accept();
      // Accept fails once the listener is closed and its queue is empty; that is how this loop
      // ends.
      if (err) co_return;
      // Counted before the hand-over decision, so tests that hand nothing over see the connection
      // too.
      accepted_++;
      {
        // The loop runs on the event-loop threads while the test body reads these vectors from its
        // own, hence the lock. Its scope closes before the next co_await, so the mutex is never
        // held across a suspension.
        std::lock_guard lock(mu_);
        ends_.push_back(c->LocalAddr().String() + " " + c->RemoteAddr().String());
      }
      if (!handOver) continue;
      // The fixture keeps the connection: a loop that captured it would be a cycle, should the
      // test end while the connection still holds the loop it was handed.
      {
        std::lock_guard lock(mu_);
        conns_.push_back(c);
      }
      auto ws = std::dynamic_pointer_cast<WebsocketConn>(c);
      ws->HandleWebsocket([this, raw = c.get()] { return Echo(raw); });
    }
  }
  // Runs until a read or a write fails. A failed read leaves its text in `endings_`; a failed
  // write ends the loop without a record.
  asio::awaitable<void> Echo(StreamConn* c) {
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
      auto [n, err] = co_await c->Read(buf);
      if (err) {
        // Recorded before the coroutine returns. The handler closes the connection after that, so
        // a test that has seen the stream end finds the text in Endings().
        std::lock_guard lock(mu_);
        endings_.push_back(err.text());
        co_return;
      }
      auto [m, werr] = co_await c->Write(std::span(buf.data(), n));
      if (werr) co_return;
    }
  }

  std::vector<std::string> Endings() {
    std::lock_guard lock(mu_);
    return endings_;
  }

  asio::io_context ioc_;
  // Keeps run() from returning while the loop has nothing to do, as when the threads start before
  // the first coroutine is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::thread threads_[2];
  std::shared_ptr<Listener> listener_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  // Atomic because the test thread reads it without taking `mu_`.
  std::atomic<int> accepted_{0};
  // Guards `endings_`, `ends_` and `conns_`.
  std::mutex mu_;
  std::vector<std::string> endings_;
  std::vector<std::string> ends_;  // "local remote" of each accepted connection
  // Last, so that the connections go before the event loop their sockets belong to.
  std::vector<std::shared_ptr<StreamConn>> conns_;
};

// Requests with two faults pin down which check comes first. POST without upgrade headers gets
// 400, not 405, so the header tokens come before the method. Version 8 with a foreign origin gets
// 400, so the version comes before the origin. A foreign origin without a key gets 403, so the
// origin comes before the key.
TEST_F(ListenerTest, FailedHandshakesGetTheirReplyInCheckOrder) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string reason;
  };
  const std::string key = "Sec-WebSocket-Key: " + std::string(SampleKey) + "\r\n";
  const Case cases[] = {
      {"plain GET", Request(""), 400, "Bad Request"},
      {"no upgrade token", Request("Connection: keep-alive\r\nUpgrade: websocket\r\n"), 400,
       "Bad Request"},
      {"no websocket token",
       Request("Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\n" + key), 400,
       "Bad Request"},
      {"POST", UpgradeRequest().replace(0, 3, "POST"), 405, "Method Not Allowed"},
      {"POST without upgrade headers", Request("", "POST"), 400, "Bad Request"},
      {"version 8",
       Request("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + key),
       400, "Bad Request"},
      {"version 8 and a foreign origin",
       Request("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
               "Origin: http://elsewhere\r\n" +
               key),
       400, "Bad Request"},
      {"foreign origin", UpgradeRequest("Origin: http://evil.example:8888\r\n"), 403, "Forbidden"},
      {"other port", UpgradeRequest("Origin: http://127.0.0.1:8889\r\n"), 403, "Forbidden"},
      {"origin that does not parse", UpgradeRequest("Origin: http://127.0.0.1:88x8\r\n"), 403,
       "Forbidden"},
      {"foreign origin without key",
       Request("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               "Origin: http://evil.example\r\n"),
       403, "Forbidden"},
      {"no key",
       Request("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"), 400,
       "Bad Request"},
      {"empty key",
       Request("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key:\r\n"),
       400, "Bad Request"},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.Send(c.request);
    Reply r = ReadReply(client);
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")),
              "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason)
        << c.name;
    EXPECT_EQ(r.body, c.reason + "\n") << c.name;
    // The search is case-sensitive and starts at the preceding CRLF, so the name must be spelled
    // this way and begin its line.
    EXPECT_NE(r.head.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
        << r.head;
    EXPECT_NE(r.head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << r.head;
  }
  // None of them was queued.
  listener_->Close();
  // No engine runs in this test, so a connection queued by mistake would still be there and come
  // out here. With the queue empty, Accept on a closed listener returns at once instead of
  // waiting.
  auto [c, err] = Await(asio::co_spawn(ioc_, listener_->Accept(), asio::use_future));
  EXPECT_FALSE(c);
  EXPECT_TRUE(err == ErrClosed);
}

// The third variant offers a subprotocol and an extension. The reply must be the same as without
// them, which tells the client that neither was taken up.
TEST_F(ListenerTest, SwitchingProtocolsReplyHasExactlyThreeHeaders) {
  StartEngine();
  const char* variants[] = {
      "",
      "Origin: http://127.0.0.1:8888\r\n",
      "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n",
  };
  for (const char* extra : variants) {
    RawClient client(port_);
    client.Send(UpgradeRequest(extra));
    EXPECT_EQ(client.ReadHttpHead(), Switching) << extra;
  }
  // Token lists, repeated headers and letter case.
  RawClient client(port_);
  // The upgrade token stands in the second of two Connection headers, "WebSocket" is the second
  // item of its list, and 13 follows another version. A check that looks at the first header or
  // first item alone would refuse this request.
  client.Send(
      Request("Connection: keep-alive\r\nconnection: UPGRADE\r\nUpgrade: foo, WebSocket\r\n"
              "Sec-WebSocket-Version: 8, 13\r\nOrigin: http://127.0.0.1:8888\r\n"
              "Sec-WebSocket-Key: " +
              std::string(SampleKey) + "\r\n"));
  EXPECT_EQ(client.ReadHttpHead(), Switching);
}

TEST_F(ListenerTest, OriginDifferingOnlyInLetterCaseIsAccepted) {
  StartEngine();
  RawClient client(port_);
  // Written out in full because Request fixes the Host, and here Host and Origin must differ in
  // letter case.
  client.Send(
      "GET /ws HTTP/1.1\r\nHost: LocalHost:8888\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nOrigin: http://localHOST:8888\r\nSec-WebSocket-Key: " +
      std::string(SampleKey) + "\r\n\r\n");
  EXPECT_EQ(client.ReadHttpHead(), Switching);
}

// The frame goes out in the same send as the request, ahead of any 101. The client must get
// nothing at all, not even the switching reply, and the engine must not see the connection.
TEST_F(ListenerTest, BytesSentBeforeTheReplyCloseTheConnection) {
  StartEngine();
  RawClient client(port_);
  Bytes early = Frame(2, "too early");
  client.Send(UpgradeRequest() + std::string(early.begin(), early.end()));
  EXPECT_EQ(client.ReadToEnd(), "");
  EXPECT_EQ(accepted_.load(), 0);
}

TEST_F(ListenerTest, EngineGetsTheStreamAndControlFramesAreAnswered) {
  StartEngine();
  RawClient client(port_);
  client.Send(UpgradeRequest());
  ASSERT_EQ(client.ReadHttpHead(), Switching);
  // Sent in one go, and the answers are expected in the same order, with the pong between the two
  // echoes. The first bytes are the FIN bit plus the opcode: 0x80 + 2 is 0x82 for binary, 0x80 +
  // 0xA is 0x8a for a pong.
  client.Send(Concat({Frame(2, "hello"), Frame(9, "ping?"), Frame(1, "text too")}));
  auto echo1 = client.ReadFrame();
  auto pong = client.ReadFrame();
  auto echo2 = client.ReadFrame();
  ASSERT_TRUE(echo1 && pong && echo2);
  EXPECT_EQ(echo1->b0, 0x82);
  EXPECT_EQ(echo1->payload, "hello");
  EXPECT_EQ(pong->b0, 0x8a);
  EXPECT_EQ(pong->payload, "ping?");
  EXPECT_EQ(echo2->b0, 0x82);  // text comes back as binary: the engine sees bytes only
  EXPECT_EQ(echo2->payload, "text too");
  client.Send(Frame(8, ClosePayload(1000)));
  auto close = client.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->b0, 0x88);
  EXPECT_EQ(close->payload, ClosePayload(1000));
  EXPECT_TRUE(client.AtEnd());  // the handler closed the connection after the loop ended
  // Must come after AtEnd: the stream ends after the echo loop has stored its text.
  EXPECT_EQ(Endings(), std::vector<std::string>{"websocket: close 1000 (normal)"});
}

TEST_F(ListenerTest, AcceptedConnectionHasTheEndsOfTheTcpConnection) {
  StartEngine();
  RawClient client(port_);
  client.Send(UpgradeRequest());
  ASSERT_EQ(client.ReadHttpHead(), Switching);
  client.Send(Frame(2, "x"));
  // The engine stores the ends before it hands the echo loop over, so an echo proves that `ends_`
  // is filled. Seen from the server, the local port is `port_` and the remote one is the client's.
  ASSERT_TRUE(client.ReadFrame());  // accepted and handed over
  std::lock_guard lock(mu_);
  EXPECT_EQ(ends_, std::vector<std::string>{fmt::format("127.0.0.1:{} 127.0.0.1:{}", port_,
                                                        client.LocalPort())});
}

// The connect hook sees the request before the upgrade: it refuses with its status and reason
// (401 with a Bearer challenge, 403), or lets it through with an identity the engine reads.
TEST_F(ListenerTest, ConnectHookRefusesOrAttachesAnIdentity) {
  // Set before a client connects, so the first request already meets it. Status 0 lets the request
  // through. The 401 reason carries a control byte that must reach the body unchanged; the empty
  // 403 reason must be replaced by "403 Forbidden".
  listener_->SetConnectHook([](const http::Request& req, const tcp::endpoint&) {
    auto it = req.find("X-User");
    if (it == req.end()) return ConnectVerdict{401, "token missing\x01", nullptr};
    if (it->value() == "mallory") return ConnectVerdict{403, "", nullptr};
    auto id = std::make_shared<Identity>();
    id->subject = std::string(it->value());
    return ConnectVerdict{0, "", id};
  });
  StartEngine();
  struct Case {
    std::string extra;
    std::string status;  // the reply's first line
    std::string body;
  } cases[] = {
      {"", "HTTP/1.1 401 Unauthorized", "token missing\x01\n"},
      {"X-User: mallory\r\n", "HTTP/1.1 403 Forbidden", "403 Forbidden\n"},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.Send(UpgradeRequest(c.extra));
    Reply r = ReadReply(client);
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), c.status) << c.extra;
    EXPECT_EQ(r.body, c.body) << c.extra;
    // Both sides are compared as booleans: the challenge must be there with a 401 and absent with
    // a 403.
    EXPECT_EQ(r.head.find("WWW-Authenticate: Bearer") != std::string::npos,
              c.status.find("401") != std::string::npos);
  }
  EXPECT_EQ(accepted_.load(), 0);

  RawClient client(port_);
  client.Send(UpgradeRequest("X-User: alice\r\n"));
  ASSERT_EQ(client.ReadHttpHead(), Switching);
  client.Send(Frame(2, "x"));
  // The echo shows that the engine has stored the connection in `conns_`. A size of 1 there also
  // means the two refused requests left nothing behind.
  ASSERT_TRUE(client.ReadFrame());
  std::lock_guard lock(mu_);
  ASSERT_EQ(conns_.size(), 1u);
  ASSERT_NE(conns_[0]->PeerIdentity(), nullptr);
  EXPECT_EQ(conns_[0]->PeerIdentity()->subject, "alice");
}

// The last argument of Frame turns masking off, and a client must mask its frames. The peer gets
// code 1002 with the reason, while the engine's read fails with the same reason as its text.
TEST_F(ListenerTest, UnmaskedFrameIsAProtocolError) {
  StartEngine();
  RawClient client(port_);
  client.Send(UpgradeRequest());
  ASSERT_EQ(client.ReadHttpHead(), Switching);
  client.Send(Frame(2, "naked", false));
  auto close = client.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->b0, 0x88);
  EXPECT_EQ(close->payload, ClosePayload(1002, "incorrect mask flag"));
  EXPECT_TRUE(client.AtEnd());
  EXPECT_EQ(Endings(), std::vector<std::string>{"websocket: incorrect mask flag"});
}

TEST_F(ListenerTest, ConnectionWithoutHandOverIsClosedAfterTheWait) {
  StartEngine(/*handOver=*/false);
  RawClient client(port_);
  client.Send(UpgradeRequest());
  ASSERT_EQ(client.ReadHttpHead(), Switching);
  // Started after the reply was read, when the server may already be waiting, so the bound below
  // is a lower one with some slack.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.AtEnd());  // closed by the handler, without a close frame
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(accepted_.load(), 1);
}

// No engine runs, so the connections stay queued. Each client is gone by the end of its turn, yet
// its connection must still count as pending and be handed out after Close.
TEST_F(ListenerTest, AcceptAfterCloseHandsOutQueuedConnectionsThenErrClosed) {
  for (int i = 0; i < 2; ++i) {
    RawClient client(port_);
    client.Send(UpgradeRequest());
    ASSERT_EQ(client.ReadHttpHead(), Switching);
  }
  // The reply goes out just before the connection is queued.
  for (int i = 0; i < 200 && listener_->Pending() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(listener_->Pending(), 2u);
  listener_->Close();
  auto accept = [this] {
    return Await(asio::co_spawn(ioc_, listener_->Accept(), asio::use_future));
  };
  for (int i = 0; i < 2; ++i) {
    auto [c, err] = accept();
    EXPECT_TRUE(c) << i;
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(listener_->Pending(), 0u);
  // Asked twice, to show that the error stays and is not used up by the first call.
  for (int i = 0; i < 2; ++i) {
    auto [c, err] = accept();
    EXPECT_FALSE(c);
    EXPECT_TRUE(err == ErrClosed);
    EXPECT_EQ(err.text(), "websocket listener closed");
  }
  // Upgrades after Close are not queued: the connection closes right after the reply.
  RawClient late(port_);
  late.Send(UpgradeRequest());
  EXPECT_EQ(late.ReadHttpHead(), Switching);
  EXPECT_TRUE(late.AtEnd());
}

TEST_F(ListenerTest, AcceptWaitingWhenClosedWakesUp) {
  auto waiting = asio::co_spawn(ioc_, listener_->Accept(), asio::use_future);
  // The timeout is the expected result: Accept is suspended on an empty queue when Close comes.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  listener_->Close();
  auto [c, err] = Await(std::move(waiting));
  EXPECT_TRUE(err == ErrClosed);
}

// Needs no server or event loop of its own. An address without a port fails, and so does a name
// under the reserved "invalid" domain, which never resolves.
TEST(Listen, ResolvesPreferringIPv4) {
  auto [l, err] = Listen("localhost:8888");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(l->Addr().String(), "127.0.0.1:8888");
  EXPECT_EQ(l->Addr().network, "tcp");
  EXPECT_TRUE(Listen("localhost").second);
  EXPECT_TRUE(Listen("no-such-host.invalid:8888").second);
}

// The texts name the address as the caller wrote it; the HTTP server words its own.
TEST(Listen, ErrorTexts) {
  // The address goes into the text unchanged, so an empty one leaves just the space before the
  // colon.
  EXPECT_EQ(Listen("localhost").second.text(), "address localhost: missing port in address");
  EXPECT_EQ(Listen("").second.text(), "address : missing port in address");
  // After the prefix comes the resolver's own text.
  const std::pair<std::string_view, std::string_view> lookups[] = {
      {"127.0.0.1:no-such-service", "lookup 127.0.0.1: "},
      {"[::1]:no-such-service", "lookup ::1: "},
  };
  for (const auto& [address, prefix] : lookups) {
    auto [l, err] = Listen(address);
    EXPECT_FALSE(l);
    // The resolver's wording differs between systems, so the check covers the prefix and that some
    // text follows it. The brackets around an IPv6 host are gone from the prefix.
    EXPECT_TRUE(err.text().starts_with(prefix) && err.text().size() > prefix.size()) << err.text();
  }
}

TEST(ErrorValues, Texts) {
  EXPECT_EQ(ErrClosed.text(), "websocket listener closed");
  EXPECT_EQ(ErrInvalidMessage.text(), "invalid message");
  EXPECT_EQ(ErrInvalidMessageType.text(), "invalid message type");
}

}  // namespace
}  // namespace nubo::websocket
