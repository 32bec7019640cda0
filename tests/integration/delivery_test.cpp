// Delivery with positions through real faults: two nubo-chat nodes with a history, a real
// redis-server (started and stopped by pid on free ports), a publisher saying something every
// 10 ms and positioned members on both nodes. Each member must end with every offset once and
// in order, or have been told "not recovered"; the publisher is told of what was refused.
#include "tests/support/harness.hpp"
#include "tests/support/process.hpp"
#include "tests/support/redis_cluster.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nubo::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// ClusterMasterKilled: the nodes on a Redis Cluster, and the master of the room's slot killed
// until its replica takes over.
enum class Fault {
  RedisKilledWithPersistence,
  RedisRestartedEmpty,
  MemberCut,
  NodeKilled,
  ClusterMasterKilled
};

// One positioned notify: a publication, or the state notify ("fresh", "recovered", "not
// recovered").
struct Got {
  std::string what;
  std::uint64_t offset = 0;
  std::string epoch;
};

std::optional<Got> readPositioned(const EngineMsg& m) {
  if (m.cmd != 3 || !(m.flags & 4)) return std::nullopt;
  const std::string& b = m.body;
  if (b.empty() || b.size() < 2u + static_cast<std::uint8_t>(b[0])) return Got{"bad envelope", 0, ""};
  const std::size_t tl = static_cast<std::uint8_t>(b[0]);
  const std::size_t el = static_cast<std::uint8_t>(b[1 + tl]);
  if (b.size() < 2 + tl + el) return Got{"bad envelope", 0, ""};
  Got g{b.substr(2 + tl + el), m.seq, b.substr(2 + tl, el)};
  if (m.method == "/nubo.topic") {
    static const char* names[] = {"fresh", "recovered", "not recovered"};
    g.what = g.what.size() == 9 && g.what[0] < 3 ? names[static_cast<int>(g.what[0])] : "bad";
  }
  return g;
}

// A positioned member: joins with /subscribe and records what it gets on a thread of its own.
class Member {
 public:
  Member(std::uint16_t port, std::optional<Got> since) : ws_("/ws", 100ms, port) {
    json::object req{{"room", "r"}};
    if (since) {
      req["offset"] = since->offset;
      req["epoch"] = since->epoch;
    }
    ws_.SendBinary(EngineMessage(1, 0, "/subscribe", json::serialize(req), 1));
    reader_ = std::thread([this] {
      while (!stop_) {
        auto m = ws_.ReadEngineMessage();
        if (!m) {
          if (ws_.CloseCode() || !ws_.Raw().Connected()) break;
          continue;
        }
        std::lock_guard lock(mu_);
        if (m->cmd == 2) answer_ = m->body;
        if (auto g = readPositioned(*m)) got_.push_back(*g);
      }
    });
  }
  ~Member() { Stop(); }
  // Cuts the TCP connection as a network failure would, without a close frame.
  void Cut() {
    ::shutdown(ws_.Raw().Fd(), SHUT_RDWR);
    Stop();
  }
  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  std::vector<Got> Seen() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::string Answer() {
    std::lock_guard lock(mu_);
    return answer_;
  }

 private:
  WsClient ws_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Got> got_;
  std::string answer_;
};

// Says something every 10 ms on `port`, recording the offsets given and the refusals.
class Publisher {
 public:
  explicit Publisher(std::uint16_t port) : ws_("/ws", 100ms, port) {
    thread_ = std::thread([this] {
      call("/join", "r");
      for (int i = 0; !stop_; ++i) {
        const auto next = std::chrono::steady_clock::now() + 10ms;
        const std::string answer =
            call("/say", json::serialize(json::object{{"room", "r"}, {"text", fmt::format("{}", i)}}));
        {
          std::lock_guard lock(mu_);
          boost::system::error_code ec;
          const json::value v = json::parse(answer, ec);
          if (!ec && v.is_object() && v.as_object().contains("offset")) {
            made_.insert(v.at("offset").to_number<std::uint64_t>());
          } else {
            refused_.push_back(answer);
          }
        }
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Publisher() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::set<std::uint64_t> Made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  std::vector<std::string> Refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  std::string call(std::string_view method, std::string_view body) {
    const std::uint64_t seq = ++seq_;
    if (!ws_.SendBinary(EngineMessage(1, 0, method, body, seq))) return "send failed";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto m = ws_.ReadEngineMessage();
      if (m && m->cmd == 2 && m->seq == seq) return (m->flags & 1 ? "error: " : "") + m->body;
    }
    return "no answer";
  }

  WsClient ws_;
  std::uint64_t seq_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::uint64_t> made_;
  std::vector<std::string> refused_;
};

class Delivery : public ::testing::TestWithParam<Fault> {
 protected:
  std::unique_ptr<Process> StartRedis(bool persistent) {
    std::vector<std::string> argv{REDIS_SERVER_BINARY, "--port", std::to_string(redisPort_),
                                  "--bind", "127.0.0.1", "--save", ""};
    if (persistent) {
      argv.insert(argv.end(), {"--appendonly", "yes", "--dir", redisDir_.string()});
    } else {
      argv.insert(argv.end(), {"--appendonly", "no"});
    }
    auto p = std::make_unique<Process>(argv, persistent ? redisDir_ : fs::path());
    EXPECT_TRUE(WaitUntil([&] { return PortAccepts(redisPort_); }, 10s)) << p->Output();
    return p;
  }
  std::unique_ptr<Process> StartNode(std::uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{
        NUBO_CHAT_BINARY, "--listen", "127.0.0.1:" + std::to_string(port), "--broker",
        brokerUrl_.empty() ? "redis://127.0.0.1:" + std::to_string(redisPort_) : brokerUrl_,
        "--history-size", "5000",
        "--history-ttl", "5m"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(argv);
    EXPECT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 10s)) << p->Output();
    return p;
  }
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nubo-delivery-redis-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    redisDir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(redisDir_, ec);
  }

  std::uint16_t redisPort_ = FreePort();
  fs::path redisDir_;
  std::string brokerUrl_;  // a cluster's, else the single Redis's
};

// The publications in `seen` after its first state notify: each offset once, each one more
// than the one before, within an epoch; a "not recovered" may start a new run.
std::string checkRun(const std::vector<Got>& seen) {
  if (seen.empty() || (seen[0].what != "fresh" && seen[0].what != "recovered")) {
    return "no state notify first";
  }
  std::uint64_t last = seen[0].offset;
  std::string epoch = seen[0].epoch;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const Got& g = seen[i];
    if (g.what == "not recovered") {
      last = g.offset;
      epoch = g.epoch;
      continue;
    }
    if (g.what == "fresh" || g.what == "recovered" || g.what == "bad" ||
        g.what == "bad envelope") {
      return fmt::format("unexpected {} at {}", g.what, i);
    }
    if (g.epoch != epoch) return fmt::format("epoch {} in a run of {} at {}", g.epoch, epoch, i);
    if (g.offset != last + 1) return fmt::format("offset {} after {} at {}", g.offset, last, i);
    last = g.offset;
  }
  return {};
}

std::size_t count(const std::vector<Got>& seen, std::string_view what) {
  return std::count_if(seen.begin(), seen.end(), [&](const Got& g) { return g.what == what; });
}

TEST_P(Delivery, EveryMemberGetsEveryOffsetOnceInOrderOrIsTold) {
  const Fault fault = GetParam();
  const bool persistent = fault != Fault::RedisRestartedEmpty;
  const bool cluster = fault == Fault::ClusterMasterKilled;
  std::unique_ptr<RedisCluster> redisCluster;
  std::unique_ptr<Process> redis;
  if (cluster) {
    redisCluster = std::make_unique<RedisCluster>(REDIS_SERVER_BINARY, REDIS_CLI_BINARY);
    brokerUrl_ = redisCluster->Url();
  } else {
    redis = StartRedis(persistent);
  }
  const std::uint16_t port1 = FreePort(), port2 = FreePort();
  auto node1 = StartNode(port1);
  auto node2 = StartNode(port2);
  auto m1 = std::make_unique<Member>(port1, std::nullopt);
  auto m2 = std::make_unique<Member>(port2, std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return !m1->Answer().empty() && !m2->Answer().empty(); }, 10s))
      << node1->Output() << node2->Output();
  Publisher pub(port1);
  ASSERT_TRUE(WaitUntil([&] { return pub.Made().size() >= 100; }, 10s)) << fmt::format("{}", pub.Refused());

  // The fault, while the publisher goes on.
  std::vector<Got> before;  // what m2 saw on a connection that went away
  switch (fault) {
    case Fault::RedisKilledWithPersistence:
    case Fault::RedisRestartedEmpty:
      redis->Kill(SIGKILL);
      std::this_thread::sleep_for(2s);
      redis = StartRedis(persistent);
      break;
    case Fault::ClusterMasterKilled: {
      const auto master = redisCluster->MasterOf("nubo:{r}");
      ASSERT_TRUE(master);
      redisCluster->Kill(*master);
      // The replica takes the slots over once the others have taken the master as failed.
      ASSERT_TRUE(WaitUntil([&] { return redisCluster->MasterOf("nubo:{r}").has_value(); }, 20s))
          << redisCluster->Logs();
      break;
    }
    case Fault::MemberCut:
    case Fault::NodeKilled: {
      if (fault == Fault::MemberCut) {
        m2->Cut();
      } else {
        node2->Kill(SIGKILL);
        m2->Stop();
      }
      before = m2->Seen();
      std::this_thread::sleep_for(3s);
      std::optional<Got> last;
      for (const auto& g : before) last = g;
      m2 = std::make_unique<Member>(fault == Fault::MemberCut ? port2 : port1, last);
      ASSERT_TRUE(WaitUntil([&] { return !m2->Answer().empty(); }, 10s));
      EXPECT_NE(m2->Answer().find(R"("status":"recovered")"), std::string::npos) << m2->Answer();
      break;
    }
  }
  // Live again: the publisher's messages are made, then it stops and the members catch up.
  const std::size_t made = pub.Made().size();
  EXPECT_TRUE(WaitUntil([&] { return pub.Made().size() >= made + 100; }, 15s))
      << fmt::format("{}", pub.Refused());
  pub.Stop();
  const std::uint64_t top = *pub.Made().rbegin();
  for (Member* m : {m1.get(), m2.get()}) {
    EXPECT_TRUE(WaitUntil([&] {
      const auto s = m->Seen();
      return !s.empty() && s.back().offset == top && s.back().what != "not recovered";
    }, 10s));
  }
  std::this_thread::sleep_for(300ms);  // a copy that came twice would be here by now

  std::vector<Got> seen2 = before;
  const auto after2 = m2->Seen();
  if (!before.empty()) {
    // The rejoin's state notify says where it picks up: right after the last offset seen.
    ASSERT_FALSE(after2.empty());
    EXPECT_EQ(after2[0].what, "recovered");
    EXPECT_EQ(after2[0].offset, before.back().offset);
    seen2.insert(seen2.end(), after2.begin() + 1, after2.end());
  } else {
    seen2 = after2;
  }
  for (const auto* seen : {new std::vector<Got>(m1->Seen()), &seen2}) {
    const std::string why = checkRun(*seen);
    EXPECT_TRUE(why.empty()) << why;
    // Each publication the publisher was told was made reached the member, unless the member
    // was told it cannot have what came before a new epoch.
    const std::size_t lost = count(*seen, "not recovered");
    // After a failover the stream starts a new epoch: the replica may lack the last writes.
    if (fault == Fault::RedisRestartedEmpty || cluster) {
      EXPECT_EQ(lost, 1u) << node1->Output() << node2->Output();
    } else {
      EXPECT_EQ(lost, 0u);
      std::set<std::uint64_t> got;
      for (const auto& g : *seen) got.insert(g.offset);
      for (std::uint64_t o : pub.Made()) {
        if (o > (*seen)[0].offset) {
          EXPECT_TRUE(got.contains(o)) << o;
        }
      }
    }
    if (seen != &seen2) delete seen;
  }
  if (fault == Fault::RedisKilledWithPersistence || fault == Fault::RedisRestartedEmpty ||
      cluster) {
    // While Redis was away the publisher heard that its messages were refused.
    EXPECT_FALSE(pub.Refused().empty());
    for (const auto& r : pub.Refused()) EXPECT_TRUE(r.starts_with("error: topic: broker")) << r;
  } else {
    EXPECT_TRUE(pub.Refused().empty()) << fmt::format("{}", pub.Refused());
  }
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

// Bad positions are an error answer or "not recovered"; an entry of the stream that does not
// read is a gap the member hears of once; the node and the connection go on.
TEST_F(Delivery, BadPositionsAndGarbageInTheStreamAreErrorsOrNotRecovered) {
  auto redis = StartRedis(false);
  const std::uint16_t port = FreePort();
  auto node = StartNode(port);
  Publisher pub(port);
  ASSERT_TRUE(WaitUntil([&] { return pub.Made().size() >= 5; }, 10s));
  pub.Stop();
  const std::uint64_t top = *pub.Made().rbegin();
  Member good(port, std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return !good.Answer().empty(); }, 10s));
  const std::string epoch = good.Seen().at(0).epoch;

  WsClient ws("/ws", 5s, port);
  const auto call = [&](std::string_view body) {
    static std::uint64_t seq = 0;
    ws.SendBinary(EngineMessage(1, 0, "/subscribe", body, ++seq));
    for (;;) {
      auto m = ws.ReadEngineMessage();
      if (!m) return std::string("no answer");
      if (m->cmd == 2 && m->seq == seq) return (m->flags & 1 ? "error: " : "") + m->body;
    }
  };
  const std::string longRoom(256, 'r');
  struct Case {
    std::string body;
    std::string want;  // the start of the answer
  };
  for (const Case& c : std::vector<Case>{
           {"not json", "error: malformed JSON"},
           {R"({"room": "r", "offset": 3})", "error: malformed JSON"},
           {R"({"room": "r", "offset": -1, "epoch": "x"})", "error: bad position"},
           {R"({"room": "r", "offset": "3", "epoch": "x"})", "error: bad position"},
           {R"({"room": ")" + longRoom + R"("})", "error: room name is longer than 255 bytes"},
           {fmt::format(R"({{"room": "r", "offset": {}, "epoch": "{}"}})", top + 1000, epoch),
            R"({"status":"not recovered")"},
           {fmt::format(R"({{"room": "r", "offset": 1, "epoch": "other"}})"),
            R"({"status":"not recovered")"},
           {fmt::format(R"({{"room": "r", "offset": 1, "epoch": "{}"}})", epoch),
            R"({"status":"recovered","missed":)" + std::to_string(top - 1)},
       }) {
    EXPECT_TRUE(call(c.body).starts_with(c.want)) << c.body;
  }

  // Garbage where the next entry should be: the node reads the gap, cannot read it, and says so.
  EXPECT_TRUE(redisCommand(redisPort_, {"XADD", "nubo:{r}:s", fmt::format("0-{}", top + 1), "x",
                                        "y"})
                  .starts_with("$"));
  EXPECT_EQ(redisCommand(redisPort_, {"INCR", "nubo:{r}:n"}), fmt::format(":{}", top + 1));
  Publisher more(port);
  ASSERT_TRUE(WaitUntil([&] { return more.Made().size() >= 3; }, 10s));
  more.Stop();
  const std::uint64_t last = *more.Made().rbegin();
  ASSERT_TRUE(WaitUntil([&] { return good.Seen().back().offset == last; }, 10s));
  const auto seen = good.Seen();
  EXPECT_EQ(count(seen, "not recovered"), 1u);
  EXPECT_TRUE(checkRun(seen).empty()) << checkRun(seen);
  // The state notify stands where the unreadable entry was; no publication carries its offset.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [&](const Got& g) {
                            return g.offset == top + 1 && g.what != "not recovered";
                          }),
            0);
  EXPECT_NE(node->Output().find("failed the checks"), std::string::npos) << node->Output();
}

// The publish API answers with the publication's place, and refuses while Redis is away.
TEST_F(Delivery, PublishAPIAnswersWithThePosition) {
  auto redis = StartRedis(false);
  const std::uint16_t port = FreePort(), api = FreePort();
  ::setenv("NUBO_API_KEY", "k", 1);
  auto node = StartNode(port, {"--api", "127.0.0.1:" + std::to_string(api)});
  ::unsetenv("NUBO_API_KEY");
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(api); }, 10s)) << node->Output();
  Member m(port, std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return !m.Answer().empty(); }, 10s));
  const std::string body = R"({"topic": "r", "data": {"text": "deploy done"}})";
  RawClient probe(api);
  ASSERT_TRUE(probe.Connected());
  ASSERT_TRUE(probe.Send(fmt::format("POST /publish HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                     "Bearer k\r\nContent-Length: {}\r\n\r\n{}",
                                     body.size(), body)));
  const auto r = probe.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string epoch = m.Seen().at(0).epoch;
  EXPECT_EQ(r->body, fmt::format(R"({{"published":true,"offset":1,"epoch":"{}"}})", epoch) + "\n");
  ASSERT_TRUE(WaitUntil([&] { return m.Seen().back().offset == 1; }, 5s));
  EXPECT_EQ(m.Seen().back().what, R"({"room":"r","from":"api","text":"deploy done"})");

  redis->Kill(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return node->Output().find("unavailable") != std::string::npos; },
                        10s));
  RawClient again(api);
  ASSERT_TRUE(again.Send(fmt::format("POST /publish HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                     "Bearer k\r\nContent-Length: {}\r\n\r\n{}",
                                     body.size(), body)));
  const auto down = again.ReadResponse();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_NE(down->body.find("topic: broker unavailable"), std::string::npos) << down->body;
}

INSTANTIATE_TEST_SUITE_P(Faults, Delivery,
                         ::testing::Values(Fault::RedisKilledWithPersistence,
                                           Fault::RedisRestartedEmpty, Fault::MemberCut,
                                           Fault::NodeKilled, Fault::ClusterMasterKilled),
                         [](const auto& info) {
                           switch (info.param) {
                             case Fault::RedisKilledWithPersistence: return "RedisKilledWithPersistence";
                             case Fault::RedisRestartedEmpty: return "RedisRestartedEmpty";
                             case Fault::MemberCut: return "MemberCut";
                             case Fault::NodeKilled: return "NodeKilled";
                             case Fault::ClusterMasterKilled: return "ClusterMasterKilled";
                           }
                           return "";
                         });

// A member for presence: calls in turn on one connection, keeping the presence events
// ("+id" joined, "-id" left, "?" ask again) that arrive meanwhile.
class Peer {
 public:
  explicit Peer(std::uint16_t port) : ws_("/ws", 100ms, port) {}
  std::string Call(std::string_view method, std::string_view body) {
    const std::uint64_t seq = ++seq_;
    if (!ws_.SendBinary(EngineMessage(1, 0, method, body, seq))) return "send failed";
    std::string answer = "no answer";
    Pump([&](const EngineMsg& m) {
      if (m.cmd != 2 || m.seq != seq) return false;
      answer = (m.flags & 1 ? "error: " : "") + m.body;
      return true;
    });
    return answer;
  }
  // Who is in room "r" as this member's node answers: {count, ids, local}, or the error.
  struct Who {
    std::uint64_t count = 0;
    std::set<std::string> ids;
    bool local = false;
    std::string error;
  };
  Who Presence() {
    const std::string a = Call("/presence", "r");
    boost::system::error_code ec;
    const json::value v = json::parse(a, ec);
    if (ec || !v.is_object()) return Who{0, {}, false, a};
    Who w{v.at("count").to_number<std::uint64_t>(), {}, v.at("local").as_bool(), {}};
    for (const auto& m : v.at("members").as_array()) w.ids.insert(std::string(m.at("id").as_string()));
    return w;
  }
  // Reads until `done` says so or nothing came for a while; false on the latter.
  template <class F>
  bool Pump(F&& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = ws_.ReadEngineMessage();
      if (!m) continue;
      if (m->cmd == 3 && m->method == "/nubo.presence") {
        // The topic, the kind (1 joined, 0 left, 2 ask again), the id (each after its
        // length), the info.
        const std::string& b = m->body;
        const std::size_t tl = b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
        const std::size_t il = b.size() < 3 + tl ? 0 : static_cast<std::uint8_t>(b[2 + tl]);
        const int kind = b.size() < 3 + tl ? -1 : b[1 + tl];
        if (kind == 2 && b.size() == 3 + tl) {
          events_.push_back("?");
        } else {
          const bool ok = b.size() >= 3 + tl + il && il > 0 && (kind == 0 || kind == 1);
          events_.push_back(ok ? (kind == 1 ? "+" : "-") + b.substr(3 + tl, il) : "bad event");
        }
      }
      if (done(*m)) return true;
    }
    return false;
  }
  // Whether `event` came, reading on for it while it has not.
  bool Heard(const std::string& event) {
    return HeardYet(event) || Pump([&](const EngineMsg&) { return HeardYet(event); });
  }
  void Forget() { events_.clear(); }
  bool HeardYet(const std::string& event) const {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Whether the last event about `event`'s member is `event`, reading on while it is not.
  bool HeardLast(const std::string& event) {
    const auto last = [&] {
      for (auto e = events_.rbegin(); e != events_.rend(); ++e) {
        if (e->substr(1) == event.substr(1)) return *e == event;
      }
      return false;
    };
    return last() || Pump([&](const EngineMsg&) { return last(); });
  }

 private:
  WsClient ws_;
  std::uint64_t seq_ = 0;
  std::vector<std::string> events_;
};

// Presence across two nodes through a real Redis (with persistence): both nodes count every
// member and watchers hear of those of the other node; with Redis away each node answers for
// its own members, and when Redis returns with its data each node writes its members again,
// so that one who left meanwhile is gone and one who came is there; a node killed has its
// member gone from the other's count within the TTL, with a leave event.
// On a Redis Cluster presence events go over the room's shard: a watcher on one node hears a
// member of the other come, before and after the master of the room's slot is killed.
TEST_F(Delivery, PresenceEventsCrossNodesOnAClusterThroughAFailover) {
  RedisCluster cluster(REDIS_SERVER_BINARY, REDIS_CLI_BINARY);
  brokerUrl_ = cluster.Url();
  const std::uint16_t pa = FreePort(), pb = FreePort();
  const std::vector<std::string> presence{"--presence-ttl", "1s"};
  auto nodeA = StartNode(pa, presence);
  auto nodeB = StartNode(pb, presence);
  Peer b1(pb);
  ASSERT_TRUE(b1.Call("/subscribe", R"({"room": "r", "presence": true})").starts_with("{"))
      << nodeB->Output();
  const auto joinAndBeHeard = [&](Peer& p) {
    const auto before = b1.Presence().ids;
    EXPECT_EQ(p.Call("/join", "r"), "0");
    Peer::Who now;
    EXPECT_TRUE(WaitUntil([&] { return (now = b1.Presence()).count == before.size() + 1; }, 10s))
        << now.count << now.error << nodeA->Output();
    for (const auto& id : now.ids) {
      if (!before.contains(id)) return b1.Heard("+" + id);
    }
    return false;
  };
  Peer a1(pa);
  EXPECT_TRUE(joinAndBeHeard(a1)) << nodeA->Output() << nodeB->Output();

  const auto master = cluster.MasterOf("nubo:{r}");
  ASSERT_TRUE(master);
  cluster.Kill(*master);
  ASSERT_TRUE(WaitUntil([&] { return cluster.MasterOf("nubo:{r}").has_value(); }, 20s))
      << cluster.Logs();
  // Both nodes on the new master (their entries written again there), then a second member.
  Peer::Who back;
  ASSERT_TRUE(WaitUntil([&] { return !(back = b1.Presence()).local && back.count == 2; }, 10s))
      << back.count << back.error << nodeB->Output();
  Peer a2(pa);
  EXPECT_TRUE(joinAndBeHeard(a2)) << nodeA->Output() << nodeB->Output();
}

TEST_F(Delivery, PresenceAcrossNodesOutlivesRedisAwayAndANodeKilled) {
  auto redis = StartRedis(true);
  const std::uint16_t pa = FreePort(), pb = FreePort();
  const std::vector<std::string> presence{"--presence-ttl", "1s"};
  auto nodeA = StartNode(pa, presence);
  auto nodeB = StartNode(pb, presence);
  Peer b1(pb);
  ASSERT_TRUE(b1.Call("/subscribe", R"({"room": "r", "presence": true})").starts_with("{"))
      << nodeB->Output();
  Peer a1(pa);
  auto a2 = std::make_unique<Peer>(pa);
  ASSERT_EQ(a1.Call("/join", "r"), "0");
  ASSERT_EQ(a2->Call("/join", "r"), "0");
  Peer::Who all;
  ASSERT_TRUE(WaitUntil([&] { return (all = a1.Presence()).count == 3; }, 10s))
      << all.error << nodeA->Output();
  EXPECT_FALSE(all.local);
  ASSERT_EQ(all.ids.size(), 3u);
  EXPECT_EQ(b1.Presence().ids, all.ids);
  // Live nodes keep their entries past the TTL by refreshing them: a wait of 1.5 TTLs, since
  // no condition shows that nothing expires.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(b1.Presence().count, 3u);

  // Redis away: each node still answers, for its own members.
  redis->Kill(SIGKILL);
  Peer::Who alone;
  ASSERT_TRUE(WaitUntil([&] { return (alone = b1.Presence()).local; }, 10s));
  EXPECT_EQ(alone.count, 1u);
  a2.reset();  // leaves while Redis is away
  Peer::Who a1only;
  ASSERT_TRUE(WaitUntil([&] { return (a1only = a1.Presence()).local && a1only.count == 1; }, 10s))
      << a1only.count;
  ASSERT_EQ(a1only.ids.size(), 1u);
  const std::string a1id = *a1only.ids.begin();
  EXPECT_TRUE(all.ids.contains(a1id));
  EXPECT_TRUE(b1.Heard("+" + a1id));  // b1 heard a1 join on the other node
  Peer b2(pb);
  ASSERT_EQ(b2.Call("/join", "r"), "0");  // joins while Redis is away
  EXPECT_EQ(b1.Presence().count, 2u);
  // Back with the entries of before: a2's is gone and b2's there (a count of 4 would be a2
  // kept, 2 b2 not registered); b1 is told to ask again, since it may have missed events.
  b1.Forget();
  redis = StartRedis(true);
  Peer::Who again;
  ASSERT_TRUE(WaitUntil([&] { return (again = a1.Presence()).count == 3 && !again.local; }, 10s))
      << again.count << nodeA->Output();
  EXPECT_TRUE(again.ids.contains(a1id));
  EXPECT_EQ(b1.Presence().ids, again.ids);
  EXPECT_TRUE(b1.Heard("?"));

  // Node A killed: its member leaves every list within the TTL, and b1 hears it leave.
  nodeA->Kill(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  Peer::Who left;
  ASSERT_TRUE(WaitUntil([&] { return (left = b1.Presence()).count == 2; }, 3s)) << left.count;
  const auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  EXPECT_FALSE(left.ids.contains(a1id));
  EXPECT_FALSE(left.local);
  EXPECT_TRUE(b1.HeardLast("-" + a1id));
  std::cout << "node A's member gone from node B's count " << gone.count() << " ms after kill -9\n";
}

// Garbage in the presence keys and events, and bad requests: a clear error or the readable
// part, logged once; the node and its members go on.
TEST_F(Delivery, PresenceGarbageInRedisAndBadRequestsLeaveTheNodeServing) {
  auto redis = StartRedis(false);
  const std::uint16_t port = FreePort();
  auto node = StartNode(port, {"--presence-ttl", "1s"});
  Peer m(port);
  ASSERT_TRUE(m.Call("/subscribe", R"({"room": "r", "presence": true})").starts_with("{"));
  ASSERT_TRUE(WaitUntil([&] { return m.Presence().count == 1; }, 10s));
  const std::string far = "99999999999999";
  // A node whose key is not a hash; one with an id no node makes; an event that does not read.
  EXPECT_EQ(redisCommand(redisPort_, {"SET", "nubo:{r}:p:junk", "x"}), "+OK");
  EXPECT_EQ(redisCommand(redisPort_, {"HSET", "nubo:{r}:p:junk2", std::string(100, 'i'), "x"}), ":1");
  EXPECT_EQ(redisCommand(redisPort_, {"ZADD", "nubo:{r}:pn", far, "junk", far, "junk2"}), ":2");
  EXPECT_EQ(redisCommand(redisPort_, {"PUBLISH", "nubo:{r}", std::string("\x03\x07", 2)}), ":1");
  for (int i = 0; i < 3; ++i) {
    const Peer::Who w = m.Presence();
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.count, 1u);
    EXPECT_EQ(w.ids.size(), 1u);
  }
  EXPECT_FALSE(m.HeardYet("bad event"));
  ASSERT_TRUE(WaitUntil([&] { return node->Count("failed the checks") >= 1; }, 5s)) << node->Output();
  EXPECT_EQ(node->Count("failed the checks"), 1u) << node->Output();

  const struct {
    const char* method;
    std::string body;
    std::string answer;
  } bad[] = {
      {"/presence", std::string(256, 'r'), "error: room name is longer than 255 bytes"},
      {"/presence", "elsewhere", "error: unknown room"},
      {"/subscribe", R"({"room": "r", "presence": "yes"})",
       R"(error: malformed JSON: want {"room": "...", "offset": N, "epoch": "...", "presence": true} (position and presence optional))"},
  };
  for (const auto& b : bad) EXPECT_EQ(m.Call(b.method, b.body), b.answer) << b.method;
  EXPECT_EQ(m.Presence().count, 1u);
  EXPECT_EQ(node->WaitExit(0ms), std::nullopt);
}

}  // namespace
}  // namespace nubo::testing
