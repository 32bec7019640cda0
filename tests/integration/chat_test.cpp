// The chat example against the real parts: nubo-chat nodes on free ports, a real redis-server
// started and stopped by pid, and WebSocket clients speaking the engine's messages.
#include "tests/support/harness.hpp"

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

// A port nothing listens on now (the kernel's pick for an ephemeral bind).
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A child process with its output in a temporary folder, stopped by pid.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    std::string tmpl = (fs::temp_directory_path() / "nubo-chat-it-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const std::string out = (dir_ / "out").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(o, STDERR_FILENO);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() {
    Kill(SIGTERM);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// Standard output and error together.
  std::string Output() const {
    std::ifstream in(dir_ / "out", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t Count(std::string_view needle) const {
    const std::string out = Output();
    std::size_t n = 0;
    for (auto p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
    return n;
  }
  /// The exit status (128 + signal when killed); nothing if it still runs after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  void Kill(int sig) {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, sig);
    if (!WaitExit(3s)) {
      ::kill(pid_, SIGKILL);
      WaitExit(3s);
    }
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::unique_ptr<Process> startRedis(std::uint16_t port) {
  auto p = std::make_unique<Process>(std::vector<std::string>{
      REDIS_SERVER_BINARY, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
      "--appendonly", "no"});
  EXPECT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 10s)) << p->Output();
  return p;
}

struct Node {
  std::uint16_t port = freePort();
  std::unique_ptr<Process> proc;
};

Node startChat(std::optional<std::uint16_t> redisPort) {
  Node n;
  std::vector<std::string> argv{NUBO_CHAT_BINARY, "--listen",
                                "127.0.0.1:" + std::to_string(n.port)};
  if (redisPort) {
    argv.push_back("--broker");
    argv.push_back("redis://127.0.0.1:" + std::to_string(*redisPort));
  }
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
    Process p({NUBO_CHAT_BINARY, "--listen", "127.0.0.1:" + std::to_string(freePort()),
               "--broker", url});
    EXPECT_EQ(p.WaitExit(10s), 2) << url;
    const std::string out = p.Output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("invalid broker URL"), std::string::npos) << out;
  }
}

TEST(ChatRedis, TwoNodesMakeOneChatAndSurviveARedisRestart) {
  const std::uint16_t redisPort = freePort();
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

TEST(ChatRedis, RefusedBrokerAtStartUpLeavesTheNodeServingLocally) {
  const std::uint16_t redisPort = freePort();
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

}  // namespace
}  // namespace nubo::testing
