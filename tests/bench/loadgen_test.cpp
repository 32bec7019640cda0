// The load generator's own parts: the latency histogram and the WebSocket client, the latter
// against a scripted server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/ws_client.hpp"

namespace nubo::bench {
namespace {

TEST(Histogram, QuantilesWithinTwoPercentOverWideRange) {
  // Uniform from 1 µs to 100 ms, then a scale where every bucket is coarse: 1 s to 10 s.
  struct Case {
    uint64_t step;
    uint64_t count;
  };
  // The second case records 100 values, 100 ms apart. Its 0.999 quantile is expected at 9.99 s
  // while the nearest recorded value is 10 s, which is 0.1 percent off and inside the margin.
  for (Case c : {Case{1000, 100000}, Case{1000000000 / 10, 100}}) {
    Histogram h;
    for (uint64_t i = 1; i <= c.count; ++i) h.Add(i * c.step);
    for (double q : {0.5, 0.9, 0.99, 0.999}) {
      // The values are evenly spaced up to `count * step`, so a quantile is that share of the
      // largest: 0.5 of 100000 steps of 1000 ns is 50 ms.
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
  // After the merge `a` holds 3, 7 and 7: quantile 0 is the smallest value, and the middle one is
  // already 7.
  a.Merge(b);
  EXPECT_EQ(a.Count(), 3u);
  EXPECT_EQ(a.Quantile(0), 3u);
  EXPECT_EQ(a.Quantile(0.5), 7u);
  EXPECT_EQ(a.Quantile(1), 7u);
}

// Builds an engine message byte by byte, independently of the client's own encoder. The first four
// bytes hold the length of method and body together, low byte first, so "/auth" with "0" gives 06
// 00 00 00. Byte 4 stays zero, and the sequence number fills bytes 8 to 15, also low byte first.
// The method length has one byte, so a method can have at most 255.
std::string engineMessage(uint8_t cmd, uint8_t flags, uint64_t seq, std::string_view method,
                          std::string_view body) {
  std::string m(kEngineHeadLen, '\0');
  uint32_t bodyLen = uint32_t(method.size() + body.size());
  for (int i = 0; i < 4; ++i) m[i] = char(bodyLen >> (8 * i));
  m[5] = char(cmd);
  m[6] = char(flags);
  m[7] = char(method.size());
  for (int i = 0; i < 8; ++i) m[8 + i] = char(seq >> (8 * i));
  return m.append(method).append(body);
}

// Makes an unmasked frame with the final bit set, in the shortest length form that fits. A payload
// of 654 bytes is written as 126, 0x02, 0x8E; one above 65535 gets 127 and eight bytes, high byte
// first.
std::string serverFrame(uint8_t opcode, std::string_view payload) {
  std::string f(1, char(0x80 | opcode));
  if (payload.size() < 126) {
    f += char(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    f += char(126);
    f += char(payload.size() >> 8);
    f += char(payload.size());
  } else {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char(uint64_t(payload.size()) >> (8 * i));
  }
  return f.append(payload);
}

// The defaults match no real frame, so if the server script stops before reading one, the checks
// on it fail.
struct ClientFrame {
  bool masked = false;
  int opcode = -1;
  std::string payload;
};

// Reads one frame the client sent and unmasks it.
asio::awaitable<ClientFrame> readClientFrame(tcp::socket& s) {
  uint8_t head[2];
  co_await asio::async_read(s, asio::buffer(head), asio::use_awaitable);
  ClientFrame f;
  f.opcode = head[0] & 0x0F;
  f.masked = head[1] & 0x80;
  uint64_t len = head[1] & 0x7F;
  // 126 and 127 are not lengths but say that two or eight length bytes follow, high byte first.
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
  // With a zero mask the XOR below changes nothing, so an unmasked frame passes through as it is.
  uint8_t mask[4] = {0, 0, 0, 0};
  if (f.masked) co_await asio::async_read(s, asio::buffer(mask), asio::use_awaitable);
  f.payload.resize(len);
  co_await asio::async_read(s, asio::buffer(f.payload), asio::use_awaitable);
  for (size_t i = 0; i < len; ++i) f.payload[i] = char(f.payload[i] ^ mask[i & 3]);
  co_return f;
}

// This reply is the same for every request; the accept value is not derived from the key the
// client sent.
constexpr std::string_view kUpgradeReply =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Both sides run as coroutines on one `io_context` and one thread, so a test's two scripts can
// share captured variables without locks.
class WsClientTest : public ::testing::Test {
 protected:
  // Runs the scripted server and the client side to completion, at most 10 seconds.
  void Run(std::function<asio::awaitable<void>(tcp::socket&)> server,
           std::function<asio::awaitable<void>(WsClient&, tcp::endpoint)> client) {
    // Port 0 lets the system choose a free one, which the client learns from `local_endpoint()`.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto ws = std::make_shared<WsClient>(io_.get_executor(), 7);
    // `detached` drops an exception thrown in a coroutine. The flags are set only after a script
    // has returned, so a throw or a hang shows up as a flag still false.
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
    // Returns as soon as both coroutines have ended; the ten seconds count only when one of them
    // is stuck.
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
        // Waiting for the client's request here keeps the large write below from starting before
        // the client has taken the first message.
        sent = co_await readClientFrame(s);
        // Two messages in one frame, one message over two frames, a 64-bit length, a ping.
        out = serverFrame(2, a + b) + serverFrame(2, c.substr(0, 10)) +
              serverFrame(2, c.substr(10)) + serverFrame(2, big) + serverFrame(9, "hi");
        co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
        pong = co_await readClientFrame(s);
        // The close payload is the status 1000, high byte first.
        out = serverFrame(8, std::string("\x03\xE8", 2));
        co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
        s.close();
      },
      [&](WsClient& ws, tcp::endpoint ep) -> asio::awaitable<void> {
        EXPECT_EQ(co_await ws.Connect(ep, "127.0.0.1:8888"), "");
        Incoming m;
        // No `ReadSome` has been called yet, so this message must come from bytes that `Connect`
        // read past the upgrade reply.
        EXPECT_TRUE(ws.NextMessage(m));
        EXPECT_EQ(m.seq, 1u);
        EXPECT_EQ(m.method, "/auth");
        EXPECT_EQ(m.body, "0");
        ws.QueueMessage(kCmdRequest, 42, "/auth", "wrong-key");
        EXPECT_TRUE(co_await ws.Flush());

        std::vector<std::tuple<uint8_t, uint8_t, uint64_t, std::string, size_t>> got;
        while (co_await ws.ReadSome()) {
          // One read may complete several messages or none, so all complete ones are taken before
          // the next read. The outer loop ends once the server's close has come in.
          while (ws.NextMessage(m)) {
            got.emplace_back(m.cmd, m.flags, m.seq, std::string(m.method), m.body.size());
            if (m.seq == 2) {
              EXPECT_EQ(m.body, "method not found");
            }
          }
        }
        using Row = std::tuple<uint8_t, uint8_t, uint64_t, std::string, size_t>;
        // Message `c` was cut after 10 bytes, inside its 16-byte head, and still comes out whole.
        // The ping leaves no row.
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
  // The offset 21 is the line break (2) plus "Sec-WebSocket-Key: " (19). Searching from `key + 2`
  // skips the break in front of the header name.
  EXPECT_EQ(request.find("\r\n", key + 2) - (key + 21), 24u);  // 16 bytes in base64

  EXPECT_TRUE(sent.masked);
  EXPECT_EQ(sent.opcode, 2);
  EXPECT_EQ(sent.payload, engineMessage(kCmdRequest, 0, 42, "/auth", "wrong-key"));
  EXPECT_TRUE(pong.masked);
  // Opcode 10 is a pong, which must carry the payload of the ping it answers.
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
  // The error holds the status line without its line end, and nothing of the header or body.
  EXPECT_EQ(error, "handshake refused: HTTP/1.1 403 Forbidden");
}

}  // namespace
}  // namespace nubo::bench
