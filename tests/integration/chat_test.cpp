// The chat example against the real parts: nubo-chat nodes on free ports, a real redis-server
// started and stopped by pid, and WebSocket clients speaking the engine's messages.
#include "tests/support/harness.hpp"
#include "tests/support/process.hpp"
#include "tests/support/redis_cluster.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nubo::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::unique_ptr<Process> startRedis(std::uint16_t port, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{REDIS_SERVER_BINARY, "--port", std::to_string(port), "--bind",
                                "127.0.0.1", "--save", "", "--appendonly", "no"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = std::make_unique<Process>(argv);
  EXPECT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 10s)) << p->Output();
  return p;
}

struct Node {
  std::uint16_t port = FreePort();
  std::unique_ptr<Process> proc;
};

Node startChat(std::optional<std::uint16_t> redisPort, const std::vector<std::string>& extra = {}) {
  Node n;
  std::vector<std::string> argv{NUBO_CHAT_BINARY, "--listen",
                                "127.0.0.1:" + std::to_string(n.port)};
  if (redisPort) {
    argv.push_back("--broker");
    argv.push_back("redis://127.0.0.1:" + std::to_string(*redisPort));
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  n.proc = std::make_unique<Process>(argv);
  EXPECT_TRUE(WaitUntil([&] { return PortAccepts(n.port); }, 10s)) << n.proc->Output();
  return n;
}

// One "/message" notify.
struct Said {
  std::string room, from, text;
};

// A browser-like client of one node: requests, answers, and the "/message" notifies.
class ChatClient {
 public:
  // Reads wait in short steps, so a wait for a message that does not come stays short.
  explicit ChatClient(std::uint16_t port) : ws_("/ws", 100ms, port) {}
  bool Open() const { return ws_.Open(); }

  /// The answer's body, prefixed with "error: " for an error answer.
  std::string Call(std::string_view method, std::string_view body) {
    const std::uint64_t seq = ++seq_;
    if (!ws_.SendBinary(EngineMessage(1, 0, method, body, seq))) return "send failed";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto m = ws_.ReadEngineMessage();
      if (!m) continue;
      if (m->cmd == 3) {
        messages_.push_back(m->body);
      } else if (m->cmd == 2 && m->seq == seq) {
        return (m->flags & 1 ? "error: " : "") + m->body;
      }
    }
    return "no answer";
  }
  /// The next "/message" notify; nothing when none came within `limit`.
  std::optional<Said> NextMessage(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (messages_.empty() && std::chrono::steady_clock::now() < until) {
      auto m = ws_.ReadEngineMessage();
      if (m && m->cmd == 3) messages_.push_back(m->body);
    }
    if (messages_.empty()) return std::nullopt;
    const std::string body = messages_.front();
    messages_.erase(messages_.begin());
    const json::object o = json::parse(body).as_object();
    return Said{std::string(o.at("room").as_string()), std::string(o.at("from").as_string()),
                std::string(o.at("text").as_string())};
  }
  std::string Say(std::string_view room, std::string_view text) {
    return Call("/say", json::serialize(json::object{{"room", room}, {"text", text}}));
  }

 private:
  WsClient ws_;
  std::uint64_t seq_ = 0;
  std::vector<std::string> messages_;
};

// Says `text` on `from` until `to` receives it: the nodes subscribe to Redis in the
// background, so the first publishes may find no subscription yet.
bool sayUntilReceived(ChatClient& from, ChatClient& to, std::string_view room,
                      std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const std::string text = fmt::format("probe {}", i);
    if (from.Say(room, text) != "0") return false;
    // The sender is a member and gets its own message at once.
    while (auto m = from.NextMessage(200ms)) {
      if (m->text == text) break;
    }
    while (auto m = to.NextMessage(300ms)) {
      if (m->text == text) return true;
    }
  }
  return false;
}

// The texts `who` receives until each of `wanted` came (at most `limit`) and then nothing
// for a moment, so a second copy of any of them would be among them.
std::vector<std::string> collect(ChatClient& who, const std::vector<std::string>& wanted,
                                 std::chrono::milliseconds limit = 5s) {
  std::vector<std::string> texts;
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto allThere = [&] {
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
      return std::find(texts.begin(), texts.end(), w) != texts.end();
    });
  };
  while (!allThere() && std::chrono::steady_clock::now() < until) {
    if (auto m = who.NextMessage(100ms)) texts.push_back(m->text);
  }
  while (auto m = who.NextMessage(300ms)) texts.push_back(m->text);
  return texts;
}

TEST(ChatNode, RequestsAnswerZeroOrAClearError) {
  Node node = startChat(std::nullopt);
  ChatClient a(node.port), b(node.port);
  ASSERT_TRUE(a.Open() && b.Open());
  EXPECT_EQ(a.Call("/join", "lobby"), "0");
  EXPECT_EQ(a.Call("/join", "lobby"), "0");
  struct Case {
    std::string method, body, want;
  };
  const std::vector<Case> cases{
      {"/join", "", "error: room name is empty"},
      {"/join", std::string(256, 'r'), "error: room name is longer than 255 bytes"},
      {"/say", "{\"room\":\"lobby\"", R"(error: malformed JSON: want {"room": "...", "text": "..."})"},
      {"/say", "[1]", R"(error: malformed JSON: want {"room": "...", "text": "..."})"},
      {"/say", R"({"room":"lobby","text":7})", R"(error: malformed JSON: want {"room": "...", "text": "..."})"},
      {"/say", R"({"room":"nowhere","text":"x"})", "error: unknown room"},
      {"/say", R"({"room":"lobby","text":"x"})", "error: not a member of this room"},
      {"/leave", "lobby", "error: not a member of this room"},
      {"/leave", "nowhere", "error: unknown room"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.Call(c.method, c.body), c.want) << c.method << " " << c.body;

  // Text that needs escaping arrives as sent, with the sender's address.
  const std::string text = "quote \" backslash \\ newline \n tab \t é";
  EXPECT_EQ(a.Say("lobby", text), "0");
  auto m = a.NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->room, "lobby");
  EXPECT_EQ(m->text, text);
  EXPECT_TRUE(m->from.starts_with("127.0.0.1:")) << m->from;
  EXPECT_EQ(a.Call("/leave", "lobby"), "0");
  EXPECT_EQ(a.Say("lobby", "x"), "error: unknown room");
}

TEST(ChatNode, BrokerUrlThatCannotBeParsedStopsStartUp) {
  for (const char* url : {"http://127.0.0.1:6379", "redis://", "redis://host:99999", "redis://h:"}) {
    Process p({NUBO_CHAT_BINARY, "--listen", "127.0.0.1:" + std::to_string(FreePort()),
               "--broker", url});
    EXPECT_EQ(p.WaitExit(10s), 2) << url;
    const std::string out = p.Output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("invalid broker URL"), std::string::npos) << out;
  }
}

TEST(ChatRedis, TwoNodesMakeOneChatAndSurviveARedisRestart) {
  const std::uint16_t redisPort = FreePort();
  auto redis = startRedis(redisPort);
  Node n1 = startChat(redisPort);
  Node n2 = startChat(redisPort);
  ChatClient a(n1.port), a2(n1.port), b(n2.port);
  ASSERT_TRUE(a.Open() && a2.Open() && b.Open());
  for (auto* c : {&a, &a2, &b}) EXPECT_EQ(c->Call("/join", "r"), "0");
  ASSERT_TRUE(sayUntilReceived(a, b, "r", 10s)) << n1.proc->Output() << n2.proc->Output();
  ASSERT_TRUE(sayUntilReceived(b, a, "r", 10s));
  for (auto* c : {&a, &a2, &b}) collect(*c, {});

  // Each member gets each publish once, from whichever node it was made on.
  EXPECT_EQ(b.Say("r", "from node 2"), "0");
  EXPECT_EQ(a.Say("r", "from node 1"), "0");
  for (auto* c : {&a, &a2, &b}) {
    const auto got = collect(*c, {"from node 2", "from node 1"});
    EXPECT_EQ(std::count(got.begin(), got.end(), "from node 2"), 1) << fmt::format("{}", got);
    EXPECT_EQ(std::count(got.begin(), got.end(), "from node 1"), 1) << fmt::format("{}", got);
  }

  // Redis goes away: each node logs it once and still serves its own members.
  redis->Kill(SIGKILL);
  redis.reset();
  for (auto* n : {&n1, &n2}) {
    EXPECT_TRUE(WaitUntil([&] { return n->proc->Count("unavailable") >= 1; }, 10s))
        << n->proc->Output();
  }
  EXPECT_EQ(a.Say("r", "local only"), "0");
  const auto got = collect(a2, {"local only"});
  EXPECT_EQ(std::count(got.begin(), got.end(), "local only"), 1) << fmt::format("{}", got);
  std::this_thread::sleep_for(1s);  // a few reconnect attempts fail meanwhile

  // Back on the same port: delivery across nodes resumes without restarting the nodes.
  redis = startRedis(redisPort);
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(sayUntilReceived(b, a, "r", 10s)) << n1.proc->Output() << n2.proc->Output();
  ASSERT_TRUE(sayUntilReceived(a, b, "r", 10s));
  const auto resumed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - restarted);
  EXPECT_LT(resumed, 5s);
  for (auto* n : {&n1, &n2}) {
    EXPECT_EQ(n->proc->Count("unavailable"), 1u) << n->proc->Output();
    EXPECT_GE(n->proc->Count("redis broker: connected"), 2u) << n->proc->Output();
  }
}

// A Redis that wants a password: given in the URL or in NUBO_BROKER_PASSWORD it works; a wrong
// one is an outage like any other, and no output ever shows a password.
TEST(ChatRedis, PasswordFromTheUrlOrTheEnvironmentNeverShown) {
  const std::uint16_t redisPort = FreePort();
  auto redis = startRedis(redisPort, {"--requirepass", "hunter2"});
  const std::string at = "@127.0.0.1:" + std::to_string(redisPort);
  Node n1 = startChat(std::nullopt, {"--broker", "redis://:hunter2" + at});
  Node n2;
  {
    // The password from the environment, the URL without one.
    ::setenv("NUBO_BROKER_PASSWORD", "hunter2", 1);
    n2 = startChat(std::nullopt, {"--broker", "redis://127.0.0.1:" + std::to_string(redisPort)});
    ::unsetenv("NUBO_BROKER_PASSWORD");
  }
  Node wrong = startChat(std::nullopt, {"--broker", "redis://:letmein" + at});
  ChatClient a(n1.port), b(n2.port);
  ASSERT_TRUE(a.Open() && b.Open());
  for (auto* c : {&a, &b}) EXPECT_EQ(c->Call("/join", "r"), "0");
  ASSERT_TRUE(sayUntilReceived(a, b, "r", 10s)) << n1.proc->Output() << n2.proc->Output();
  ASSERT_TRUE(sayUntilReceived(b, a, "r", 10s));
  EXPECT_TRUE(WaitUntil([&] { return wrong.proc->Count("AUTH refused: WRONGPASS") >= 1; }, 10s))
      << wrong.proc->Output();
  ChatClient w(wrong.port);
  ASSERT_TRUE(w.Open());
  EXPECT_EQ(w.Call("/join", "r"), "0");  // it still serves its own members
  for (const Node* n : {&n1, &n2, &wrong}) {
    const std::string out = n->proc->Output();
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("letmein"), std::string::npos) << out;
  }
}

#ifdef DEBIAN_PYTHON3
// Another service publishes straight into Redis in the documented format (the Python example):
// every member of the room gets it as a member's message.
TEST(ChatRedis, PythonExamplePublishesToMembers) {
  const std::uint16_t redisPort = FreePort();
  auto redis = startRedis(redisPort);
  Node n = startChat(redisPort);
  ChatClient a(n.port);
  ASSERT_TRUE(a.Open());
  EXPECT_EQ(a.Call("/join", "lobby"), "0");
  // The node subscribes in the background: publish until it is there.
  std::optional<Said> got;
  for (int i = 0; i < 50 && !got; ++i) {
    Process py({DEBIAN_PYTHON3, NUBO_SOURCE_DIR "/examples/publish/publish.py", "--redis",
                "redis://127.0.0.1:" + std::to_string(redisPort), "--room", "lobby", "--text",
                "hello from Python"});
    ASSERT_EQ(py.WaitExit(10s), 0) << py.Output();
    got = a.NextMessage(200ms);
  }
  ASSERT_TRUE(got) << n.proc->Output();
  EXPECT_EQ(got->room, "lobby");
  EXPECT_EQ(got->from, "python");
  EXPECT_EQ(got->text, "hello from Python");
}
#endif

// One request to the publish API on `port`; nothing when no answer came.
std::optional<HttpResponse> apiCall(std::uint16_t port, std::string_view method,
                                    std::string_view path, std::string_view key,
                                    std::string_view body = {}) {
  RawClient c(port, 5s);
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n",
                                method, path, body.size());
  if (!key.empty()) req += fmt::format("Authorization: Bearer {}\r\n", key);
  req += "Connection: close\r\n\r\n";
  // A refusal by the announced length can come, and the server stop reading, before the whole
  // body is sent: the answer is read even when the send fails.
  c.Send(req + std::string(body));
  return c.ReadResponse();
}

// Another service publishes through one node's API; members on the other node get it as a
// member's message. Every refusal has its status and a one-line reason.
TEST(ChatRedis, PublishAPIReachesMembersOnEveryNode) {
  const std::uint16_t redisPort = FreePort();
  auto redis = startRedis(redisPort);
  const std::uint16_t apiPort = FreePort();
  ::setenv("NUBO_API_KEY", "service key", 1);
  Node n1 = startChat(redisPort, {"--api", "127.0.0.1:" + std::to_string(apiPort)});
  ::unsetenv("NUBO_API_KEY");
  Node n2 = startChat(redisPort);
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(apiPort); }, 10s)) << n1.proc->Output();
  ChatClient a(n1.port), b(n2.port);
  ASSERT_TRUE(a.Open() && b.Open());
  for (auto* c : {&a, &b}) EXPECT_EQ(c->Call("/join", "lobby"), "0");
  ASSERT_TRUE(sayUntilReceived(a, b, "lobby", 10s)) << n1.proc->Output() << n2.proc->Output();
  for (auto* c : {&a, &b}) collect(*c, {});

  const std::string good = R"({"topic": "lobby", "data": {"text": "deploy done", "from": "ci"}})";
  const struct {
    std::string key, body;
    int status;
    std::string reason;
  } refused[] = {
      {"", good, 401, "a bearer key is needed"},
      {"service kez", good, 401, "a bearer key is needed"},
      {"service key", "{not json", 400, "bad JSON"},
      {"service key", R"({"data": {"text": "x"}})", 400, "want {"},
      {"service key", R"({"topic": "lobby", "data": {"from": "ci"}})", 400, "data for the chat"},
      {"service key", R"({"topic": "", "data": {"text": "x"}})", 400, "topic: empty name"},
      {"service key", std::string(2 << 20, ' '), 413, ""},
  };
  for (const auto& r : refused) {
    const auto res = apiCall(apiPort, "POST", "/publish", r.key, r.body);
    ASSERT_TRUE(res) << r.status;
    EXPECT_EQ(res->status, r.status) << r.body.substr(0, 60) << ": " << res->body;
    EXPECT_NE(res->body.find(r.reason), std::string::npos) << res->body;
  }
  const auto ok = apiCall(apiPort, "POST", "/publish", "service key", good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(ok->body, "{\"published\":true}\n");
  for (auto* c : {&a, &b}) {
    const auto m = c->NextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->room, "lobby");
    EXPECT_EQ(m->from, "ci");
    EXPECT_EQ(m->text, "deploy done");
    EXPECT_FALSE(c->NextMessage(300ms)) << "a second copy";
  }
  const auto members = apiCall(apiPort, "GET", "/topics/lobby", "service key");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->status, 200);
  EXPECT_EQ(members->body, "{\"topic\":\"lobby\",\"members\":1}\n");
  // Nothing a caller sent reaches the log.
  EXPECT_EQ(n1.proc->Output().find("deploy done"), std::string::npos) << n1.proc->Output();
  EXPECT_EQ(n1.proc->Output().find("service k"), std::string::npos) << n1.proc->Output();

  // Without a key the API does not start, nor does the node.
  Process keyless({NUBO_CHAT_BINARY, "--listen", "127.0.0.1:" + std::to_string(FreePort()),
                   "--api", "127.0.0.1:" + std::to_string(FreePort())});
  EXPECT_EQ(keyless.WaitExit(10s), 2);
  EXPECT_NE(keyless.Output().find("api: --api needs a key: set NUBO_API_KEY"), std::string::npos)
      << keyless.Output();
}

TEST(ChatRedis, RefusedBrokerAtStartUpLeavesTheNodeServingLocally) {
  const std::uint16_t redisPort = FreePort();
  Node n = startChat(redisPort);
  ChatClient a(n.port);
  ASSERT_TRUE(a.Open());
  EXPECT_EQ(a.Call("/join", "solo"), "0");
  EXPECT_EQ(a.Say("solo", "still here"), "0");
  auto m = a.NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "still here");
  EXPECT_TRUE(WaitUntil([&] { return n.proc->Count("unavailable") == 1; }, 5s)) << n.proc->Output();
  // It keeps retrying and takes Redis once it is there.
  auto redis = startRedis(redisPort);
  EXPECT_TRUE(WaitUntil([&] { return n.proc->Count("redis broker: connected") == 1; }, 10s))
      << n.proc->Output();
  EXPECT_EQ(n.proc->Count("unavailable"), 1u);
}

// One command to Redis in its wire format; the first line of the reply ("" when none came).
std::string redisCommand(std::uint16_t port, const std::vector<std::string>& args) {
  std::string req = fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) req += fmt::format("${}\r\n{}\r\n", a.size(), a);
  RawClient c(port, 5s);
  if (!c.Connected() || !c.Send(req)) return {};
  std::string line;
  while (!line.ends_with("\r\n")) {
    const std::string b = c.ReadExactly(1);
    if (b.empty()) return line;
    line += b;
  }
  return line.substr(0, line.size() - 2);
}

// The value of the /metrics sample written exactly as `series`; -1 when absent or unreachable.
double metric(std::uint16_t port, const std::string& series) {
  RawClient c(port, 5s);
  if (!c.Connected() || !c.Send(GetRequest("/metrics"))) return -1;
  const auto r = c.ReadResponse();
  if (!r) return -1;
  std::istringstream in(r->body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(series + " ")) return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return -1;
}

// A chat body as the nodes publish it, here as an envelope made by hand.
std::string chatBody(std::string_view text) {
  return json::serialize(json::object{{"room", "calm"}, {"from", "redis"}, {"text", text}});
}

TEST(ChatRedis, TopicLimitsRefuseTheOffenderWhileAnotherRoomOnTheOtherNodeGetsEverything) {
  const std::uint16_t redisPort = FreePort();
  auto redis = startRedis(redisPort);
  const std::uint16_t metrics1 = FreePort();
  const std::vector<std::string> limits{"--max-topics", "3", "--max-publish", "1KiB",
                                        "--publish-rate", "10"};
  auto withMetrics = [&](std::uint16_t port) {
    auto a = limits;
    a.insert(a.end(), {"--metrics", "127.0.0.1:" + std::to_string(port)});
    return a;
  };
  Node n1 = startChat(redisPort, withMetrics(metrics1));
  Node n2 = startChat(redisPort, limits);
  ChatClient offender(n1.port), speaker(n1.port), listener(n2.port);
  ASSERT_TRUE(offender.Open() && speaker.Open() && listener.Open());
  EXPECT_EQ(speaker.Call("/join", "calm"), "0");
  EXPECT_EQ(listener.Call("/join", "calm"), "0");
  ASSERT_TRUE(sayUntilReceived(speaker, listener, "calm", 10s)) << n1.proc->Output();
  collect(listener, {});

  for (const char* room : {"r1", "r2", "r3"}) EXPECT_EQ(offender.Call("/join", room), "0");
  EXPECT_EQ(offender.Call("/join", "r4"), "error: topic: too many topics for this client");
  EXPECT_EQ(offender.Call("/join", "r1"), "0");  // a room it is in is no new one

  const std::string tooLarge = "error: topic: publication too large";
  const std::string tooFast = "error: topic: publication rate exceeded";
  EXPECT_EQ(offender.Say("r1", std::string(1024, 'x')), tooLarge);
  std::vector<std::string> sent;
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(fmt::format("calm {}", i));
    EXPECT_EQ(speaker.Say("calm", sent.back()), "0") << i;
    for (int j = 0; j < 15; ++j) {
      const std::string got = offender.Say("r1", "flood");
      if (got == "0") {
        ++accepted;
      } else {
        EXPECT_EQ(got, tooFast);
        ++refused;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  // A burst of 10 and about 10 a second after it, out of 150.
  EXPECT_GE(accepted, 10);
  EXPECT_LE(accepted, 60);
  EXPECT_EQ(accepted + refused, 150);
  const auto got = collect(listener, sent);
  for (const auto& text : sent) {
    EXPECT_EQ(std::count(got.begin(), got.end(), text), 1) << text << fmt::format(" {}", got);
  }
  EXPECT_EQ(metric(metrics1, "nubo_topic_refusals_total{reason=\"max_topics\"}"), 1);
  EXPECT_EQ(metric(metrics1, "nubo_topic_refusals_total{reason=\"max_publish\"}"), 1);
  EXPECT_EQ(metric(metrics1, "nubo_topic_refusals_total{reason=\"publish_rate\"}"), refused);
}

TEST(ChatRedis, GarbageFromRedisReachesNoMemberAndIsCounted) {
  const std::uint16_t redisPort = FreePort();
  auto redis = startRedis(redisPort);
  const std::uint16_t metricsPort = FreePort();
  Node n1 = startChat(redisPort, {"--max-publish", "1KiB"});
  Node n2 = startChat(redisPort, {"--max-publish", "1KiB", "--metrics",
                                  "127.0.0.1:" + std::to_string(metricsPort)});
  ChatClient speaker(n1.port), listener(n2.port);
  ASSERT_TRUE(speaker.Open() && listener.Open());
  EXPECT_EQ(speaker.Call("/join", "calm"), "0");
  EXPECT_EQ(listener.Call("/join", "calm"), "0");
  ASSERT_TRUE(sayUntilReceived(speaker, listener, "calm", 10s)) << n2.proc->Output();
  collect(listener, {});

  // Envelopes as a node writes them (version, a node id, method length, method, body), each
  // broken in one way.
  const std::string id(16, 'X');
  const auto envelope = [&](char version, std::string_view method, std::string_view body) {
    return std::string(1, version) + id + static_cast<char>(method.size()) + std::string(method) +
           std::string(body);
  };
  const std::vector<std::string> garbage{
      envelope(1, std::string(200, 'm'), chatBody("garbage method")),
      envelope(9, "/message", chatBody("garbage version")),
      envelope(1, "/message", chatBody("garbage " + std::string(1100, 'b'))),
      std::string("\x01short", 6),
  };
  for (const auto& g : garbage) {
    EXPECT_EQ(redisCommand(redisPort, {"PUBLISH", "nubo:calm", g}), ":2");
  }
  EXPECT_EQ(speaker.Say("calm", "after garbage"), "0");
  const auto got = collect(listener, {"after garbage"});
  EXPECT_EQ(got, std::vector<std::string>{"after garbage"});
  EXPECT_TRUE(WaitUntil(
      [&] { return metric(metricsPort, "nubo_broker_rejected_total") == garbage.size(); }, 5s));
  // One line for the lot.
  EXPECT_EQ(n2.proc->Count("failed the checks"), 1u) << n2.proc->Output();

  // Redis cutting its subscribers off (as its pub/sub output limit does) costs a resubscribe.
  EXPECT_EQ(redisCommand(redisPort, {"CLIENT", "KILL", "TYPE", "pubsub"}), ":2");
  ASSERT_TRUE(sayUntilReceived(speaker, listener, "calm", 10s)) << n2.proc->Output();
}

TEST(ChatRedis, StalledRedisFillsTheBrokerBufferAndPublicationsAreRefused) {
  const std::uint16_t redisPort = FreePort();
  auto redis = startRedis(redisPort);
  Node n1 = startChat(redisPort, {"--broker-buffer", "8KiB"});
  Node n2 = startChat(redisPort);
  ChatClient speaker(n1.port), listener(n2.port);
  ASSERT_TRUE(speaker.Open() && listener.Open());
  EXPECT_EQ(speaker.Call("/join", "calm"), "0");
  EXPECT_EQ(listener.Call("/join", "calm"), "0");
  ASSERT_TRUE(sayUntilReceived(speaker, listener, "calm", 10s)) << n1.proc->Output();

  redis->Signal(SIGSTOP);
  const std::string text(1000, 't');
  int accepted = 0;
  std::string refusal;
  for (int i = 0; i < 20 && refusal.empty(); ++i) {
    const std::string got = speaker.Say("calm", text);
    if (got == "0") {
      ++accepted;
    } else {
      refusal = got;
    }
  }
  EXPECT_EQ(refusal, "error: topic: broker buffer full");
  EXPECT_GE(accepted, 5);
  EXPECT_LE(accepted, 8);
  // Once Redis answers again, what it acknowledged is given back.
  redis->Signal(SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return speaker.Say("calm", "after the stall") == "0"; }, 5s));
}

// Rooms on each of a cluster's three masters, members of each on two nodes: one master killed,
// its rooms are back across the nodes once its replica took over, each message after that
// reaching each member once; what was said meanwhile between the nodes is lost (at most once)
// and the master's loss is logged once. Each room's presence counts the members of both nodes,
// before and after. The master is killed (its connections end) or stopped (they stay open and
// answer nothing: the nodes find the new master by reading the map again).
class ChatRedisCluster : public ::testing::TestWithParam<int> {};

TEST_P(ChatRedisCluster, RoomsOnEveryShardComeBackAfterAMasterFailover) {
  const int signal = GetParam();
  RedisCluster cluster(REDIS_SERVER_BINARY, REDIS_CLI_BINARY);
  Node n1 = startChat(std::nullopt, {"--broker", cluster.Url()});
  Node n2 = startChat(std::nullopt, {"--broker", cluster.Url()});
  // A room per master.
  std::array<std::string, 3> rooms;
  for (int i = 0; rooms[0].empty() || rooms[1].empty() || rooms[2].empty(); ++i) {
    ASSERT_LT(i, 100);
    const std::string name = fmt::format("room{}", i);
    const auto master = cluster.MasterOf(fmt::format("nubo:{{{}}}", name));
    ASSERT_TRUE(master && *master < 3);
    if (rooms[*master].empty()) rooms[*master] = name;
  }
  ChatClient a(n1.port), b(n2.port);
  ASSERT_TRUE(a.Open() && b.Open());
  for (const auto& room : rooms) {
    for (auto* c : {&a, &b}) EXPECT_EQ(c->Call("/join", room), "0");
  }
  for (const auto& room : rooms) {
    ASSERT_TRUE(sayUntilReceived(a, b, room, 10s)) << room << n1.proc->Output();
    ASSERT_TRUE(sayUntilReceived(b, a, room, 10s)) << room << n2.proc->Output();
  }
  const auto presentEverywhere = [&] {
    for (const auto& room : rooms) {
      for (auto* c : {&a, &b}) {
        const std::string p = c->Call("/presence", room);
        if (p.find(R"("count":2)") == std::string::npos ||
            p.find(R"("local":false)") == std::string::npos) {
          return false;
        }
      }
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(presentEverywhere, 5s)) << a.Call("/presence", rooms[1]);

  if (signal == SIGKILL) {
    cluster.Kill(1);
  } else {
    cluster.Signal(1, signal);
  }
  ASSERT_TRUE(WaitUntil([&] { return cluster.MasterOf(fmt::format("nubo:{{{}}}", rooms[1])).has_value(); },
                        20s))
      << cluster.Logs();
  for (const auto& room : rooms) {
    ASSERT_TRUE(sayUntilReceived(a, b, room, 15s)) << room << n1.proc->Output() << n2.proc->Output();
    ASSERT_TRUE(sayUntilReceived(b, a, room, 10s)) << room << n2.proc->Output();
  }
  for (auto* c : {&a, &b}) collect(*c, {});
  EXPECT_EQ(a.Say(rooms[1], "after the failover"), "0");
  for (auto* c : {&a, &b}) {
    const auto got = collect(*c, {"after the failover"});
    EXPECT_EQ(std::count(got.begin(), got.end(), "after the failover"), 1) << fmt::format("{}", got);
  }
  EXPECT_TRUE(WaitUntil(presentEverywhere, 5s)) << a.Call("/presence", rooms[1]);
  const std::string lost = fmt::format("redis://127.0.0.1:{} unavailable", cluster.Port(1));
  const std::string replaced = fmt::format("redis://127.0.0.1:{} is no longer a master", cluster.Port(1));
  for (const Node* n : {&n1, &n2}) {
    if (signal == SIGKILL) {
      EXPECT_EQ(n->proc->Count(lost), 1u) << n->proc->Output();
    } else {
      EXPECT_EQ(n->proc->Count(lost) + n->proc->Count(replaced), 1u) << n->proc->Output();
    }
    // The map read at start, and the one without the killed master.
    EXPECT_GE(n->proc->Count("redis broker: cluster slot map from"), 2u) << n->proc->Output();
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ChatRedisCluster, ::testing::Values(SIGKILL, SIGSTOP),
                         [](const auto& info) {
                           return std::string(info.param == SIGKILL ? "Killed" : "Stopped");
                         });

#ifdef OPENSSL_BINARY
// Certificates made by openssl for this run: a CA, a server certificate it signs for
// "localhost" and 127.0.0.1, and a second CA that signed nothing here.
struct TestCerts {
  fs::path dir;
  TestCerts() {
    std::string tmpl = (fs::temp_directory_path() / "nubo-redis-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), OPENSSL_BINARY);
      Process p(args, dir);
      EXPECT_EQ(p.WaitExit(30s), 0) << p.Output();
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};
    for (const std::string ca : {"ca", "other-ca"}) {
      std::vector<std::string> args = {"req", "-x509", "-days", "1", "-subj", "/CN=nubo test " + ca,
                                       "-keyout", ca + ".key", "-out", ca + ".pem"};
      args.insert(args.begin() + 2, ec.begin(), ec.end());
      run(args);
    }
    std::vector<std::string> req = {"req", "-subj", "/CN=localhost", "-keyout", "server.key",
                                    "-out", "server.csr"};
    req.insert(req.begin() + 1, ec.begin(), ec.end());
    run(req);
    run({"x509", "-req", "-days", "1", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-extfile", "ext.cnf", "-out", "server.pem"});
  }
  ~TestCerts() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string operator()(const char* name) const { return (dir / name).string(); }
};

// A Redis that speaks TLS only, on 127.0.0.1 (and ::1 where there is one, for "localhost"),
// without client certificates, as hosted services do. Its verbose log shows each connection.
std::unique_ptr<Process> startTlsRedis(const TestCerts& certs, std::uint16_t port,
                                       std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{REDIS_SERVER_BINARY, "--port", "0", "--tls-port",
                                std::to_string(port), "--bind", "127.0.0.1", "-::1",
                                "--tls-cert-file", certs("server.pem"), "--tls-key-file",
                                certs("server.key"), "--tls-ca-cert-file", certs("ca.pem"),
                                "--tls-auth-clients", "no", "--save", "", "--appendonly", "no",
                                "--loglevel", "verbose"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = std::make_unique<Process>(argv);
  EXPECT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 10s)) << p->Output();
  return p;
}

// Over TLS, with a password from the URL or the environment and the CA from the flag or the
// environment: one chat across two nodes, and back after Redis is killed and restarted.
TEST(ChatRedisTls, TwoNodesWithAPasswordSurviveARedisKill) {
  const TestCerts certs;
  const std::uint16_t redisPort = FreePort();
  const std::vector<std::string> pass = {"--requirepass", "hunter2"};
  auto redis = startTlsRedis(certs, redisPort, pass);
  const std::string port = std::to_string(redisPort);
  Node n1 = startChat(std::nullopt, {"--broker", "rediss://:hunter2@localhost:" + port,
                                     "--broker-ca", certs("ca.pem")});
  Node n2;
  {
    ::setenv("NUBO_BROKER_PASSWORD", "hunter2", 1);
    ::setenv("NUBO_BROKER_CA", certs("ca.pem").c_str(), 1);
    n2 = startChat(std::nullopt, {"--broker", "rediss://127.0.0.1:" + port});
    ::unsetenv("NUBO_BROKER_PASSWORD");
    ::unsetenv("NUBO_BROKER_CA");
  }
  ChatClient a(n1.port), b(n2.port);
  ASSERT_TRUE(a.Open() && b.Open());
  for (auto* c : {&a, &b}) EXPECT_EQ(c->Call("/join", "r"), "0");
  ASSERT_TRUE(sayUntilReceived(a, b, "r", 10s)) << n1.proc->Output() << n2.proc->Output();
  ASSERT_TRUE(sayUntilReceived(b, a, "r", 10s));
  for (const Node* n : {&n1, &n2}) {
    EXPECT_EQ(n->proc->Count("redis broker: connected to rediss://"), 1u) << n->proc->Output();
    EXPECT_EQ(n->proc->Count("redis broker: connected to rediss://localhost:"), n == &n1 ? 1u : 0u);
  }

  redis->Kill(SIGKILL);
  redis.reset();
  for (const Node* n : {&n1, &n2}) {
    EXPECT_TRUE(WaitUntil([&] { return n->proc->Count("unavailable") >= 1; }, 10s))
        << n->proc->Output();
  }
  redis = startTlsRedis(certs, redisPort, pass);
  ASSERT_TRUE(sayUntilReceived(b, a, "r", 10s)) << n1.proc->Output() << n2.proc->Output();
  ASSERT_TRUE(sayUntilReceived(a, b, "r", 10s));
  for (const Node* n : {&n1, &n2}) {
    const std::string out = n->proc->Output();
    EXPECT_EQ(n->proc->Count("unavailable"), 1u) << out;
    EXPECT_EQ(n->proc->Count("redis broker: connected to rediss://"), 2u) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  }
}

// A server whose certificate does not check out, or that speaks no TLS, is an outage: one
// line that says why, and the node keeps trying (each try shows in Redis's log).
TEST(ChatRedisTls, ACertificateThatDoesNotCheckOutIsRefusedAndRetried) {
  const TestCerts certs;
  const std::uint16_t tlsPort = FreePort(), plainPort = FreePort();
  auto tlsRedis = startTlsRedis(certs, tlsPort, {"--bind", "127.0.0.1", "127.0.0.2"});
  auto plainRedis = startRedis(plainPort, {"--loglevel", "verbose"});
  const struct {
    const char* what;
    std::string url;
    const char* ca;
    const char* line;        // in the node's log, once
    Process* redis;
    const char* redisLine;   // in Redis's log, for each try
  } cases[] = {
      {"another CA", fmt::format("rediss://localhost:{}", tlsPort), "other-ca.pem",
       "unavailable: TLS handshake: the server's certificate is refused: self-signed "
       "certificate in certificate chain",
       tlsRedis.get(), "Error accepting a client connection"},
      {"an address the certificate does not name", fmt::format("rediss://127.0.0.2:{}", tlsPort),
       "ca.pem", "unavailable: TLS handshake: the server's certificate is refused: IP address mismatch",
       tlsRedis.get(), "Error accepting a client connection"},
      {"no TLS on the port", fmt::format("rediss://127.0.0.1:{}", plainPort), "ca.pem",
       "unavailable: connect timeout in the TLS handshake", plainRedis.get(), "Accepted 127.0.0.1"},
  };
  for (const auto& c : cases) {
    const std::size_t before = c.redis->Count(c.redisLine);
    Node n = startChat(std::nullopt, {"--broker", c.url, "--broker-ca", certs(c.ca)});
    // Two links per try: a second try shows as more than two lines.
    EXPECT_TRUE(WaitUntil([&] { return c.redis->Count(c.redisLine) >= before + 4; }, 10s))
        << c.what << "\n" << c.redis->Output();
    EXPECT_EQ(n.proc->Count(c.line), 1u) << c.what << "\n" << n.proc->Output();
    EXPECT_EQ(n.proc->Count("unavailable"), 1u) << c.what << "\n" << n.proc->Output();
    EXPECT_EQ(n.proc->Count("redis broker: connected"), 0u) << c.what;
  }
}

TEST(ChatNode, TlsSettingsThatCannotWorkStopStartUp) {
  const TestCerts certs;
  const struct {
    std::vector<std::string> flags;
    const char* line;
  } cases[] = {
      {{"--broker", "rediss://127.0.0.1:1", "--broker-ca", certs("missing.pem")},
       "--broker-ca: CA file"},
      {{"--broker", "rediss://127.0.0.1:1", "--broker-ca", certs("ext.cnf")}, "--broker-ca: CA file"},
      {{"--broker", "redis://127.0.0.1:1", "--broker-ca", certs("ca.pem")},
       "--broker-ca is for a rediss:// broker"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{NUBO_CHAT_BINARY, "--listen",
                                  "127.0.0.1:" + std::to_string(FreePort())};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Process p(argv);
    EXPECT_EQ(p.WaitExit(10s), 2) << c.line;
    const std::string out = p.Output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}

#endif  // OPENSSL_BINARY

}  // namespace
}  // namespace nubo::testing
