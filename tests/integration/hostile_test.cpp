// The real server against peers that send what no well-formed client sends: header fields too
// large for the parser, a Host of another site (DNS rebinding), and text meant to forge log
// records. Each is refused or neutralised, and the server goes on serving.
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>

namespace nubo::testing {
namespace {

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server->WaitReady()) << server->Stdout() << server->Stderr();
  }
  static void TearDownTestSuite() { server.reset(); }
  static std::unique_ptr<ServerProcess> server;
};
std::unique_ptr<ServerProcess> Hostile::server;

std::string upgrade(std::string_view host, std::string_view origin) {
  std::string r = "GET /ws HTTP/1.1\r\nHost: ";
  r.append(host).append(
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
  if (!origin.empty()) r.append("Origin: ").append(origin).append("\r\n");
  return r + "\r\n";
}

TEST_F(Hostile, FieldTooLargeForTheParserIs431) {
  const std::string big(65534, 'a');
  for (const std::string& field : {"X-Big: " + big + "\r\n", big + ": 1\r\n"}) {
    RawClient c;
    ASSERT_TRUE(c.Send(GetRequest("/", field)));
    const auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.ReadUntilClose());
    const auto next = Exchange(GetRequest("/nubo.js"));
    ASSERT_TRUE(next) << server->Stderr();
    EXPECT_EQ(next->status, 200);
  }
  // One byte less still fits.
  const auto fits = Exchange(GetRequest("/", "X-Big: " + std::string(65533, 'a') + "\r\n"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
}

TEST_F(Hostile, ForeignHostIsRefused) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      // A page of another site whose name now resolves to 127.0.0.1.
      {upgrade("evil.example:8888", "http://evil.example:8888"), 403},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: localhost.evil.example:8888\r\n\r\n", 403},
      // Loopback names, with or without a port.
      {upgrade("localhost:8888", "http://localhost:8888"), 101},
      {upgrade("127.0.0.1:8888", ""), 101},
      {"GET / HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n", 200},
      {"GET /nubo.js HTTP/1.1\r\nHost: [::1]:8888\r\n\r\n", 200},
      // HTTP/1.0 may name no host.
      {"GET / HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::size_t mark = server->Stdout().size();
    const auto r = Exchange(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r->body, "403 Forbidden\n");
      // Refused before routing: no "url:" line.
      EXPECT_TRUE(LinesWithPrefix(server->Stdout().substr(mark), "url: ").empty());
    }
  }
}

// A request whose body length the server and a proxy in front could read differently: the
// smuggled request after it must never be served, however the framing is spelled.
TEST_F(Hostile, SmuggledRequestBehindAmbiguousFramingIsNeverServed) {
  const std::string smuggled = "GET /nubo.js?smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string framings[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
      "X-Pad: a\r\n Transfer-Encoding: gzip\r\n",
  };
  int n = 0;
  for (const std::string& framing : framings) {
    SCOPED_TRACE(framing);
    const std::string after = "/?after" + std::to_string(n++);
    const std::size_t mark = server->Stdout().size();
    RawClient c;
    // A request served before it on the same connection: one url: line.
    ASSERT_TRUE(c.Send(GetRequest("/?before") + "POST / HTTP/1.1\r\nHost: localhost\r\n" + framing +
                       "\r\n" + smuggled));
    const auto before = c.ReadResponse();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);
    const auto refused = c.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->Header("Connection"), "close");
    EXPECT_EQ(c.ReadUntilClose(), "") << "a second reply, or still open";
    // A later request's line comes after any the connection could have caused.
    ASSERT_TRUE(Exchange(GetRequest(after)));
    ASSERT_TRUE(server->WaitStdout("url: " + after + "\n"));
    const auto lines = LinesWithPrefix(server->Stdout().substr(mark), "url: ");
    EXPECT_EQ(lines, (std::vector<std::string>{"url: /?before", "url: " + after}));
  }
}

TEST_F(Hostile, MethodNamesCannotForgeLogRecords) {
  WsClient ws;
  ASSERT_TRUE(ws.Open());
  const std::string forged = "/x\n2026/12/16 00:00:00.000 [INF] forged\x1b[2J";
  ASSERT_TRUE(ws.SendBinary(EngineMessage(1, 0, forged, "", 9)));
  const auto answer = ws.ReadEngineMessage();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "method not found");
  const std::string shown =
      "OnMessage: invalid method: [/x\\x0a2026/12/16 00:00:00.000 [INF] forged\\x1b[2J], no "
      "handler\n";
  ASSERT_TRUE(server->WaitStdout(shown)) << server->Stdout();
  const std::string out = server->Stdout();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("2026/12/16 00:00:00.000", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace nubo::testing
