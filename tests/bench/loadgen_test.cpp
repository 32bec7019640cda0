// The load generator's own parts: the latency histogram, the texts its scenarios agree on, and
// the WebSocket client, the latter against a scripted server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "bench/loadgen/feed.hpp"
#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/ws_client.hpp"

namespace nubo::bench {
namespace {

// The samples are evenly spaced multiples of the step, so the true quantile is known by arithmetic
// and no sorted copy is needed to compare with.
TEST(Histogram, QuantilesWithinTwoPercentOverWideRange) {
  // Uniform from 1 µs to 100 ms, then a scale where every bucket is coarse: 1 s to 10 s.
  struct Case {
    uint64_t step;
    uint64_t count;
  };
  // Steps of 1000 up to 100000 samples reach 100,000,000 ns, and steps of 100,000,000 up to 100
  // samples reach 10,000,000,000 ns.
  for (Case c : {Case{1000, 100000}, Case{1000000000 / 10, 100}}) {
    Histogram h;
    for (uint64_t i = 1; i <= c.count; ++i) h.Add(i * c.step);
    for (double q : {0.5, 0.9, 0.99, 0.999}) {
      // The largest sample is count * step, so for q = 0.9 the first case wants 90,000,000, with
      // 1,800,000 allowed either way. In the second case neighbouring samples lie a whole step
      // apart, but at the tested quantiles that still fits in the two percent.
      double want = q * double(c.count * c.step);
      EXPECT_NEAR(double(h.Quantile(q)), want, want * 0.02) << "q " << q << " step " << c.step;
    }
  }
}

TEST(Histogram, SmallValuesAreExactEmptyIsZeroAndMergeAdds) {
  Histogram a, b;
  EXPECT_EQ(a.Quantile(0.5), 0u);
  a.Add(3);
  b.Add(7);
  b.Add(7);
  // After the merge `a` holds 3, 7, 7: quantile 0 is the smallest, 1 the largest, and 0.5 falls on
  // the middle 7. Bucket rounding must not show at values this small, hence the exact comparisons.
  a.Merge(b);
  EXPECT_EQ(a.Count(), 3u);
  EXPECT_EQ(a.Quantile(0), 3u);
  EXPECT_EQ(a.Quantile(0.5), 7u);
  EXPECT_EQ(a.Quantile(1), 7u);
}

TEST(Feed, StampRoundTripsThroughTheChatBodyAndBadTextsAreRefused) {
  // As a node delivers it: the JSON serializer's own output around the text.
  const std::string body = boost::json::serialize(boost::json::object{
      {"room", "bench-7"}, {"from", "bench"}, {"text", FeedText(41, 1767225600123456789, 20)}});
  // The body has other fields before the text, so the parser has to find the text inside the
  // object. Both numbers must come back unchanged, including a send time too large for a double to
  // hold exactly.
  const auto f = ParseFeedBody(body);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->n, 41u);
  EXPECT_EQ(f->sentNs, 1767225600123456789);
  EXPECT_EQ(FeedText(3, 5, 4), "3 5 xxxx");
  // Padding may be empty, but the space after the send time may not be missing. It proves that the
  // number is complete: "0 9 " passes, while "12 34" below is refused because more digits might
  // have followed.
  EXPECT_TRUE(ParseFeedBody(R"({"text":"0 9 "})"));

  for (std::string_view bad : {
           R"({"room":"r","from":"f"})",       // no text
           R"({"text":"hello"})",               // no numbers
           R"({"text":"12"})",                  // no send time
           R"({"text":"12 "})",                 // nothing after the number
           R"({"text":"12 34"})",               // the send time cut short
           R"({"text":"-1 34 x"})",             // a number below zero
           R"({"text":"1 2x3 x"})",             // not a number
           R"({"text": "1 2 x"})",              // not the chat's compact JSON
       }) {
    EXPECT_FALSE(ParseFeedBody(bad)) << bad;
  }
}

TEST(Feed, RoomsEnvelopeAndRedisRequests) {
  using namespace std::string_literals;
  // A single room gets the bare name; with more rooms the index is appended, so index 999 of 1000
  // gives "bench-999".
  EXPECT_EQ(RoomName(1, 0), "bench");
  EXPECT_EQ(RoomName(1000, 999), "bench-999");

  const std::string e = BrokerEnvelope("/message", "{}");
  // The explicit lengths keep the zero bytes, which would end a plain C string. The byte 0x08
  // agrees with the eight characters of "/message", and the body follows with nothing in between.
  EXPECT_EQ(e, std::string("\x01", 1) + std::string(16, '\0') + "\x08/message{}");

  // Each argument is preceded by its byte count, so a payload may hold line ends and zeros: x, CR,
  // LF, NUL and y count as 5. The view's explicit size and the `s` suffix stop the NUL from
  // cutting off either side of the comparison.
  EXPECT_EQ(RespCommand({"PUBLISH", "nubo:a", std::string_view("x\r\n\0y", 5)}),
            "*3\r\n$7\r\nPUBLISH\r\n$6\r\nnubo:a\r\n$5\r\nx\r\n\0y\r\n"s);
  EXPECT_EQ(RespCommand({"INFO"}), "*1\r\n$4\r\nINFO\r\n");

  struct Case {
    std::string_view in;
    // Bytes taken from the front of the input; 0 means the reply is not complete yet and the
    // caller must read more. For the "$5" case that is 4 for the length line, 5 for the data and 2
    // for the closing line end, 11 in all.
    size_t used;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {":4\r\n", 4, "4"},
           {"+OK\r\n:5\r\n", 5, "OK"},
           {"-ERR wrong\r\n", 12, "-ERR wrong"},
           {"$5\r\nhe\r\no\r\n", 11, "he\r\no"},  // the length, not a line end, ends it
           {"$-1\r\n", 5, ""},
           {"$0\r\n\r\n", 6, ""},
           {"$5\r\nhel", 0, "unchanged"},         // incomplete: nothing taken
           {":4\r", 0, "unchanged"},
           {"", 0, "unchanged"},
           {"*1\r\n", 4, "-unexpected reply *1"},
           {"$x\r\n", 4, "-bad reply"},
       }) {
    // Set afresh for each case, so that an incomplete reply can be seen to leave the caller's text
    // alone.
    std::string text = "unchanged";
    EXPECT_EQ(RespReply(c.in, text), c.used) << c.in;
    EXPECT_EQ(text, c.text) << c.in;
  }

  const std::string_view info =
      "# Memory\r\nused_memory:1075568\r\nused_memory_human:1.03M\r\n# Stats\r\n"
      "pubsub_channels:26\r\npubsub_patterns:0";
  // This name is also the start of "used_memory_human", so a match has to run up to the colon. For
  // the same reason "used" below finds nothing, and an absent field gives an empty string.
  EXPECT_EQ(InfoField(info, "used_memory"), "1075568");
  EXPECT_EQ(InfoField(info, "pubsub_channels"), "26");
  EXPECT_EQ(InfoField(info, "pubsub_patterns"), "0");  // the last line, without a line end
  EXPECT_EQ(InfoField(info, "used"), "");
  EXPECT_EQ(InfoField(info, "connected_clients"), "");

  using List = std::vector<std::string>;
  // Empty input means no items, not one empty item. Otherwise empty items are kept, also after a
  // trailing comma, so "a,,b," gives four.
  EXPECT_EQ(SplitList(""), List{});
  EXPECT_EQ(SplitList("7"), List{"7"});
  EXPECT_EQ(SplitList("127.0.1.1,127.0.1.2"), (List{"127.0.1.1", "127.0.1.2"}));
  EXPECT_EQ(SplitList("a,,b,"), (List{"a", "", "b", ""}));
}

// Builds an engine message independently of the client's own encoder, so both directions can be
// checked against it. Bytes not set here, such as byte 4, stay zero. The method length has one
// byte, so a method can have at most 255 characters.
std::string engineMessage(uint8_t cmd, uint8_t flags, uint64_t seq, std::string_view method,
                          std::string_view body) {
  std::string m(kEngineHeadLen, '\0');
  // Counts the method and the body but not the head. "/notify" with 597 bytes gives 604, stored
  // low byte first as 5C 02 00 00.
  uint32_t bodyLen = uint32_t(method.size() + body.size());
  for (int i = 0; i < 4; ++i) m[i] = char(bodyLen >> (8 * i));
  m[5] = char(cmd);
  m[6] = char(flags);
  m[7] = char(method.size());
  for (int i = 0; i < 8; ++i) m[8 + i] = char(seq >> (8 * i));
  return m.append(method).append(body);
}

// Builds one complete, unmasked WebSocket frame: 0x80 marks it as final, and the mask bit stays
// clear as it must from a server. The length takes the shortest of three forms, because 126 and
// 127 in the 7-bit field announce a longer length after it.
std::string serverFrame(uint8_t opcode, std::string_view payload) {
  std::string f(1, char(0x80 | opcode));
  if (payload.size() < 126) {
    f += char(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    f += char(126);
    // Frame lengths go high byte first, the opposite of the lengths inside an engine message.
    f += char(payload.size() >> 8);
    f += char(payload.size());
  } else {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char(uint64_t(payload.size()) >> (8 * i));
  }
  return f.append(payload);
}

// The defaults match no frame that was read: an opcode from the wire lies between 0 and 15, so -1
// shows that the script never got that far.
struct ClientFrame {
  bool masked = false;
  int opcode = -1;
  std::string payload;
};

// Reads one frame the client sent and unmasks it.
asio::awaitable<ClientFrame> readClientFrame(tcp::socket& s) {
  uint8_t head[2];
  // Each read here asks for an exact number of bytes, so nothing of a following frame is
  // swallowed.
  co_await asio::async_read(s, asio::buffer(head), asio::use_awaitable);
  ClientFrame f;
  f.opcode = head[0] & 0x0F;
  f.masked = head[1] & 0x80;
  uint64_t len = head[1] & 0x7F;
  if (len == 126) {
    uint8_t ext[2];
    co_await asio::async_read(s, asio::buffer(ext), asio::use_awaitable);
    len = (uint64_t(ext[0]) << 8) | ext[1];
  } else if (len == 127) {
    uint8_t ext[8];
    co_await asio::async_read(s, asio::buffer(ext), asio::use_awaitable);
    len = 0;
    for (uint8_t b : ext) len = (len << 8) | b;
  }
  // An unmasked frame keeps this zero mask, and the XOR below then leaves its payload as it is.
  // The mask repeats every four bytes, so byte 5 uses mask[1].
  uint8_t mask[4] = {0, 0, 0, 0};
  if (f.masked) co_await asio::async_read(s, asio::buffer(mask), asio::use_awaitable);
  f.payload.resize(len);
  co_await asio::async_read(s, asio::buffer(f.payload), asio::use_awaitable);
  for (size_t i = 0; i < len; ++i) f.payload[i] = char(f.payload[i] ^ mask[i & 3]);
  co_return f;
}

// A fixed reply; its accept value is not computed from the key in the request.
constexpr std::string_view kUpgradeReply =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Plays a scripted server against a real client over loopback. Both scripts are coroutines on one
// io_context run by the test's thread, so they can fill captured locals without locks, and the
// test reads those after Run returns.
class WsClientTest : public ::testing::Test {
 protected:
  // Runs the scripted server and the client side to completion, at most 10 seconds.
  void Run(std::function<asio::awaitable<void>(tcp::socket&)> server,
           std::function<asio::awaitable<void>(WsClient&, tcp::endpoint)> client) {
    // Port 0 lets the system pick a free port, which the client learns from local_endpoint(). The
    // acceptor listens from here on, so it does not matter which coroutine starts first.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto ws = std::make_shared<WsClient>(io_.get_executor(), 7);
    // A detached coroutine drops its exception, so these flags are what reveals a script that
    // threw or was still waiting when the time ran out.
    bool serverDone = false, clientDone = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
          co_await server(s);
          serverDone = true;
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await client(*ws, acceptor.local_endpoint());
          clientDone = true;
        },
        asio::detached);
    io_.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(serverDone);
    EXPECT_TRUE(clientDone);
  }

  asio::io_context io_;
};

TEST_F(WsClientTest, UpgradesSendsMaskedFramesAndCutsMessagesFromTheStream) {
  const std::string first = engineMessage(kCmdResponse, 0, 1, "/auth", "0");
  const std::string a = engineMessage(kCmdResponse, kFlagError, 2, "/x", "method not found");
  const std::string b = engineMessage(kCmdNotify, 0, 3, "/notify", std::string(597, 'n'));
  // Cut after 10 bytes below, which is inside the sequence number at bytes 8 to 15. Both pieces
  // travel as final frames, so the client has to go by the length in the message head and not by
  // frame borders.
  const std::string c = engineMessage(kCmdResponse, 0, 4, "/auth", "1");
  const std::string big = engineMessage(kCmdNotify, 0, 5, "/big", std::string(70000, 'b'));
  std::string request;
  ClientFrame sent, pong;

  Run(
      [&](tcp::socket& s) -> asio::awaitable<void> {
        co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n",
                                        asio::use_awaitable);
        // The upgrade reply and the first frame arrive in one read.
        std::string out = std::string(kUpgradeReply) + serverFrame(2, first);
        co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
        // Waiting for the client's frame keeps the later messages out of the first read, so the
        // client's check of `first` sees that message alone.
        sent = co_await readClientFrame(s);
        // Two messages in one frame, one message over two frames, a 64-bit length, a ping.
        out = serverFrame(2, a + b) + serverFrame(2, c.substr(0, 10)) +
              serverFrame(2, c.substr(10)) + serverFrame(2, big) + serverFrame(9, "hi");
        co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
        // The client script does not flush after this point, so the pong has to be sent from
        // within ReadSome.
        pong = co_await readClientFrame(s);
        // The close code 1000, high byte first.
        out = serverFrame(8, std::string("\x03\xE8", 2));
        co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
        s.close();
      },
      [&](WsClient& ws, tcp::endpoint ep) -> asio::awaitable<void> {
        EXPECT_EQ(co_await ws.Connect(ep, "127.0.0.1:8888"), "");
        Incoming m;
        // No ReadSome comes before this, so Connect must have kept the bytes that arrived behind
        // the upgrade reply.
        EXPECT_TRUE(ws.NextMessage(m));
        EXPECT_EQ(m.seq, 1u);
        EXPECT_EQ(m.method, "/auth");
        EXPECT_EQ(m.body, "0");
        ws.QueueMessage(kCmdRequest, 42, "/auth", "wrong-key");
        EXPECT_TRUE(co_await ws.Flush());

        std::vector<std::tuple<uint8_t, uint8_t, uint64_t, std::string, size_t>> got;
        while (co_await ws.ReadSome()) {
          // One read may bring several messages or only part of one, so everything complete is
          // taken before reading again.
          while (ws.NextMessage(m)) {
            got.emplace_back(m.cmd, m.flags, m.seq, std::string(m.method), m.body.size());
            if (m.seq == 2) {
              EXPECT_EQ(m.body, "method not found");
            }
          }
        }
        using Row = std::tuple<uint8_t, uint8_t, uint64_t, std::string, size_t>;
        EXPECT_EQ(got, (std::vector<Row>{{kCmdResponse, kFlagError, 2, "/x", 16},
                                         {kCmdNotify, 0, 3, "/notify", 597},
                                         {kCmdResponse, 0, 4, "/auth", 1},
                                         {kCmdNotify, 0, 5, "/big", 70000}}));
        EXPECT_TRUE(ws.CloseReceived());
      });

  EXPECT_TRUE(request.starts_with("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8888\r\n")) << request;
  EXPECT_NE(request.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  size_t key = request.find("\r\nSec-WebSocket-Key: ");
  ASSERT_NE(key, std::string::npos);
  // The search string is 21 characters long, so the value starts at key + 21. Searching from key +
  // 2 skips the line end that the match itself begins with.
  EXPECT_EQ(request.find("\r\n", key + 2) - (key + 21), 24u);  // 16 bytes in base64

  EXPECT_TRUE(sent.masked);
  EXPECT_EQ(sent.opcode, 2);
  EXPECT_EQ(sent.payload, engineMessage(kCmdRequest, 0, 42, "/auth", "wrong-key"));
  EXPECT_TRUE(pong.masked);
  // Opcode 10 is a pong, which has to carry the ping's payload back.
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.payload, "hi");
}

TEST_F(WsClientTest, RefusedUpgradeReportsTheStatusLine) {
  std::string error;
  Run(
      [&](tcp::socket& s) -> asio::awaitable<void> {
        std::string request;
        co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n",
                                        asio::use_awaitable);
        std::string reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nForbidden\n";
        co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
      },
      [&](WsClient& ws, tcp::endpoint ep) -> asio::awaitable<void> {
        error = co_await ws.Connect(ep, "127.0.0.1:8888");
      });
  // Only the status line is reported, without its line end, the headers or the body. An empty
  // string would mean success, so a Connect that never finished fails here too.
  EXPECT_EQ(error, "handshake refused: HTTP/1.1 403 Forbidden");
}

// Many connections from one source address to one listener: each is bound to the address but
// gets its port at connect, so the port range per address does not run out at bind.
TEST_F(WsClientTest, ConnectsFromTheSourceAddressItWasBoundTo) {
  const auto source = asio::ip::make_address("127.0.0.3");
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Holds the clients beyond the end of their coroutines, until the peers have been compared.
  std::vector<std::shared_ptr<WsClient>> clients;
  std::vector<tcp::endpoint> peers;
  constexpr int kClients = 3;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kClients; ++i) {
          tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
          peers.push_back(s.remote_endpoint());
          std::string request;
          co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n",
                                          asio::use_awaitable);
          co_await asio::async_write(s, asio::buffer(kUpgradeReply), asio::use_awaitable);
        }
      },
      asio::detached);
  int upgraded = 0;
  for (int i = 0; i < kClients; ++i) {
    auto ws = std::make_shared<WsClient>(io_.get_executor(), uint64_t(i) + 1);
    clients.push_back(ws);
    ASSERT_EQ(ws->BindSource(source), "");
    // `ws` is captured by copy because the coroutine first runs in run_for below, when this
    // iteration's variable is gone.
    asio::co_spawn(
        io_,
        [&, ws]() -> asio::awaitable<void> {
          if ((co_await ws->Connect(acceptor.local_endpoint(), "127.0.0.1")).empty()) ++upgraded;
        },
        asio::detached);
  }
  io_.run_for(std::chrono::seconds(10));
  EXPECT_EQ(upgraded, kClients);
  // Stops the test before peers[0] and peers[1] are read if too few connections arrived.
  ASSERT_EQ(peers.size(), size_t(kClients));
  for (const auto& p : peers) EXPECT_EQ(p.address(), source);
  // Connections with the same source address and the same destination can differ only in the
  // source port.
  EXPECT_NE(peers[0].port(), peers[1].port());

  // An address this machine does not have is refused at bind, with the address in the text.
  WsClient stray(io_.get_executor(), 9);
  // The address is from a block reserved for documentation, so no machine should own it.
  const std::string err = stray.BindSource(asio::ip::make_address("192.0.2.1"));
  EXPECT_TRUE(err.starts_with("bind 192.0.2.1: ")) << err;
  EXPECT_TRUE(stray.Failed());
}

}  // namespace
}  // namespace nubo::bench
