// The metrics listener of the real binary: /metrics after some traffic passes promtool and its
// values follow that traffic, /healthz answers, and without the setting nothing more listens.
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

namespace nubo::testing {
namespace {

// TCP sockets of process `pid` in the listening state.
int listeningSockets(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode)) ++n;
    }
  }
  return n;
}

std::optional<HttpResponse> get(std::uint16_t port, std::string_view path) {
  RawClient c(port);
  if (!c.Connected() || !c.Send(GetRequest(path))) return std::nullopt;
  return c.ReadResponse();
}

// The value of the sample written exactly as `series` (name and labels); -1 when absent.
double sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return -1;
}

// Calls `method` and waits for its response, skipping notifies.
bool call(WsClient& ws, std::string_view method, std::string_view body, std::uint64_t seq) {
  if (!ws.SendBinary(EngineMessage(1, 0, method, body, seq))) return false;
  for (;;) {
    auto m = ws.ReadEngineMessage();
    if (!m) return false;
    if (m->cmd == 2 && m->seq == seq) return true;
  }
}

TEST(Metrics, ScrapeFollowsTheTrafficAndPassesPromtool) {
  const std::uint16_t port = FreePort();
  ServerProcess::Options opts;
  opts.args = {"--metrics", "127.0.0.1:" + std::to_string(port)};
  ServerProcess server(opts);
  ASSERT_TRUE(server.WaitReady());
  for (int i = 0; i < 200 && !PortAccepts(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(listeningSockets(server.Pid()), 2);

  const auto health = get(port, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  const auto missing = get(port, "/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  WsClient ws;
  ASSERT_TRUE(ws.Open());
  ASSERT_TRUE(call(ws, "/auth", "qzj", 1));
  ASSERT_TRUE(call(ws, "/no/such/method", "", 2));
  // The subscriber gets the broadcaster's push within a cycle or two.
  std::optional<EngineMsg> push;
  while ((push = ws.ReadEngineMessage()) && push->cmd != 3) {
  }
  ASSERT_TRUE(push);

  // The push is counted once its write returned on the connection's loop, which may be just
  // after the peer read it: scrape until the broadcast's counts are in (they only grow).
  auto first = get(port, "/metrics");
  for (int i = 0; i < 100 && first &&
                  (sample(first->body, "nubo_messages_sent_total{command=\"notify\"}") < 1 ||
                   sample(first->body, "nubo_broadcast_deliveries_total") < 1);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first = get(port, "/metrics");
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = first->body;
  EXPECT_EQ(sample(text, "nubo_connections"), 1) << text;
  EXPECT_EQ(sample(text, "nubo_connections_accepted_total"), 1);
  EXPECT_EQ(sample(text, "nubo_messages_received_total{command=\"request\"}"), 2);
  EXPECT_EQ(sample(text, "nubo_messages_sent_total{command=\"response\"}"), 2);
  EXPECT_GE(sample(text, "nubo_messages_sent_total{command=\"notify\"}"), 1);
  EXPECT_GE(sample(text, "nubo_broadcast_cycles_total"), 1);
  EXPECT_GE(sample(text, "nubo_broadcast_deliveries_total"), 1);
  EXPECT_EQ(sample(text, "nubo_received_bytes_total"), 2 * 16 + 5 + 3 + 15);
  EXPECT_GT(sample(text, "nubo_sent_bytes_total"), 597);
  EXPECT_EQ(sample(text, "nubo_handler_duration_seconds_count{method=\"/auth\"}"), 1);
  EXPECT_EQ(sample(text, "nubo_handler_duration_seconds_bucket{method=\"/auth\",le=\"+Inf\"}"), 1);
  EXPECT_EQ(sample(text, "nubo_handler_duration_seconds_count{method=\"other\"}"), 1);
  EXPECT_EQ(text.find("/no/such/method"), std::string::npos) << "no label from a peer's text";
  EXPECT_EQ(sample(text, "nubo_pushes_dropped_total{reason=\"queue_full\"}"), 0);

  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    const auto file = server.Dir() / "metrics.txt";
    std::ofstream(file) << text;
    const std::string cmd = "promtool check metrics < " + file.string() + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_EQ(out, "");
  } else {
    ADD_FAILURE() << "promtool is not installed (scripts/deps --test installs it)";
  }

  // One more call moves its method's figures and nothing else's.
  ASSERT_TRUE(call(ws, "/auth", "wrong", 3));
  // A handler's duration is counted when it returns, just after its answer left: a scrape
  // right after the answer may come first.
  std::optional<HttpResponse> second;
  WaitUntil(
      [&] {
        second = get(port, "/metrics");
        return !second ||
               sample(second->body, "nubo_handler_duration_seconds_count{method=\"/auth\"}") >= 2;
      },
      2s);
  ASSERT_TRUE(second);
  EXPECT_EQ(sample(second->body, "nubo_handler_duration_seconds_count{method=\"/auth\"}"), 2);
  EXPECT_EQ(sample(second->body, "nubo_handler_duration_seconds_count{method=\"other\"}"), 1);
  EXPECT_EQ(sample(second->body, "nubo_messages_received_total{command=\"request\"}"), 3);
}

std::unique_ptr<ServerProcess> startWithMetrics(std::uint16_t port, std::vector<std::string> args) {
  ServerProcess::Options opts;
  opts.args = {"--metrics", "127.0.0.1:" + std::to_string(port)};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  auto server = std::make_unique<ServerProcess>(opts);
  EXPECT_TRUE(server->WaitReady()) << server->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 2s))
      << server->Stdout() << server->Stderr();
  return server;
}

// True when the server closes a new connection before reading a request from it.
bool closedAtOnce(std::uint16_t port, const std::string& from = {}) {
  RawClient c(port, 5s, from);
  if (!c.Connected()) return false;
  const auto start = std::chrono::steady_clock::now();
  return c.ReadUntilClose() == std::string() && std::chrono::steady_clock::now() - start < 500ms;
}

// The metrics listener is no way around the main one's limits: a header that never ends is
// closed, and an address with its share of connections gets no more.
TEST(Metrics, ListenerHasTheHeaderTimeoutAndThePerAddressCap) {
  const std::uint16_t port = FreePort();
  auto server = startWithMetrics(port, {"--header-timeout", "1s", "--max-connections-per-address", "2"});
  const auto start = std::chrono::steady_clock::now();
  RawClient half(port, 5s, "127.0.0.2");
  ASSERT_TRUE(half.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n"));
  RawClient idle(port, 5s, "127.0.0.2");
  EXPECT_TRUE(closedAtOnce(port, "127.0.0.2")) << "a third connection from one address";
  const auto rest = half.ReadUntilClose();
  ASSERT_TRUE(rest) << "a half-sent header is still open";
  EXPECT_EQ(*rest, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  const auto scrape = get(port, "/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(sample(scrape->body, "nubo_connections_refused_total{limit=\"per_address\"}"), 1)
      << scrape->body;
}

// One cap for HTTP and WebSocket connections on both listeners together.
TEST(Metrics, OpenConnectionCapSpansBothListeners) {
  const std::uint16_t port = FreePort();
  auto server = startWithMetrics(port, {"--max-open-connections", "3"});
  // Answered, so accepted: each holds its place while kept alive. Tried again while the
  // probes of the start-up still hold theirs (a place is given back once the server reads the
  // end of its connection).
  std::unique_ptr<WsClient> ws;
  ASSERT_TRUE(WaitUntil([&] { return (ws = std::make_unique<WsClient>())->Open(); }, 5s));
  auto answered = [](std::uint16_t p, std::string_view path) {
    auto c = std::make_unique<RawClient>(p, 5s);
    return c->Send(GetRequest(path)) && c->ReadResponse() ? std::move(c) : nullptr;
  };
  std::unique_ptr<RawClient> page, health;
  ASSERT_TRUE(WaitUntil([&] { return (page = answered(ServerPort, "/")) != nullptr; }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return (health = answered(port, "/healthz")) != nullptr; }, 5s));

  EXPECT_TRUE(closedAtOnce(ServerPort)) << "a fourth on the main listener";
  EXPECT_TRUE(closedAtOnce(port)) << "a fourth on the metrics listener";
  EXPECT_FALSE(WsClient().Open()) << "a fourth as a WebSocket";

  // A scrape once the metrics connection left, then a WebSocket once the upgraded one did.
  health.reset();
  std::optional<HttpResponse> scrape;
  ASSERT_TRUE(WaitUntil([&] { return (scrape = get(port, "/metrics")).has_value(); }, 5s));
  // The three above, and any tried again at the start.
  EXPECT_GE(sample(scrape->body, "nubo_connections_refused_total{limit=\"max_open_connections\"}"), 3)
      << scrape->body;
  EXPECT_EQ(sample(scrape->body, "nubo_connections_refused_total{limit=\"per_address\"}"), 0);
  ASSERT_TRUE(ws->Close());
  ws.reset();
  EXPECT_TRUE(WaitUntil([] { return WsClient().Open(); }, 5s));
}

TEST(Metrics, OffByDefaultNothingMoreListens) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitReady());
  EXPECT_EQ(listeningSockets(server.Pid()), 1);
}

}  // namespace
}  // namespace nubo::testing
