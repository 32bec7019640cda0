// The members and publish scenarios against the real parts: a redis-server and two nubo-chat
// nodes on free ports, one members process per node, the publisher writing straight into Redis.
#include "tests/support/harness.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nubo::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The last JSON line a load-generator process printed.
json::object lastLine(const Process& p) {
  const std::string out = p.Output();
  // Takes the text from the last line that opens with a brace; when no newline precedes one, npos
  // selects the whole output. Only whitespace may follow the object, since json::parse throws on
  // trailing text, as it does on empty output.
  const size_t at = out.rfind("\n{", out.size() > 1 ? out.size() - 2 : 0);
  const std::string line = out.substr(at == std::string::npos ? 0 : at + 1);
  json::value v = json::parse(line);
  return v.as_object();
}

// A missing key fails the test but does not end it: -1 comes back instead of at() throwing, so the
// remaining counters are still compared.
int64_t num(const json::object& o, std::string_view key) {
  EXPECT_TRUE(o.contains(key)) << key << " in " << json::serialize(o);
  return o.contains(key) ? o.at(key).to_number<int64_t>() : -1;
}

// The port is picked when the Node is constructed, while the process starts later, once the
// command line can be built from that port.
struct Node {
  std::uint16_t port = FreePort();
  std::unique_ptr<Process> proc;
};

TEST(ScaleScenario, EveryPublishIsCountedPerNodeAndWhatNeverCameIsMissed) {
  // mkdtemp writes the generated name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/nubo-scale-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::uint16_t redisPort = FreePort();
  // Both forms of persistence are off, so this Redis keeps its data in memory only.
  Process redis({REDIS_SERVER_BINARY, "--port", std::to_string(redisPort), "--bind", "127.0.0.1",
                 "--save", "", "--appendonly", "no"});
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(redisPort); }, 10s)) << redis.Output();
  Node nodes[2];
  for (Node& n : nodes) {
    n.proc = std::make_unique<Process>(std::vector<std::string>{
        NUBO_CHAT_BINARY, "--listen", "127.0.0.1:" + std::to_string(n.port), "--broker",
        "redis://127.0.0.1:" + std::to_string(redisPort)});
  }
  // Waiting starts only after both nodes are launched, so they come up in parallel.
  for (Node& n : nodes) {
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(n.port); }, 10s)) << n.proc->Output();
  }

  // Three rooms, seven members on each node from two source addresses. The second node's
  // members wait for one publish more than is made: each of them misses exactly one.
  constexpr int kRooms = 3, kMembers = 7, kRounds = 4;
  std::unique_ptr<Process> members[2];
  for (int k = 0; k < 2; ++k) {
    const std::string ready = (dir / ("ready-" + std::to_string(k))).string();
    members[k] = std::make_unique<Process>(std::vector<std::string>{
        NUBO_LOADGEN_BINARY, "members", "--port", std::to_string(nodes[k].port), "--conns",
        std::to_string(kMembers), "--topics", std::to_string(kRooms), "--publishes",
        std::to_string(kRounds + k), "--sources", "127.0.0.2,127.0.0.3", "--ready-file", ready,
        "--done-file", (dir / ("done-" + std::to_string(k))).string(), "--pid",
        std::to_string(nodes[k].proc->Pid()), "--wait", "60"});
  }
  // Redis pub/sub keeps nothing for late subscribers, so nothing may be published until both ready
  // files exist.
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / ("ready-" + std::to_string(k))); }, 20s))
        << members[k]->Output();
  }
  // Both nodes have subscribed to every room once Redis counts the channels' subscribers.
  Process publisher({NUBO_LOADGEN_BINARY, "publish", "--redis-port", std::to_string(redisPort),
                     "--topics", std::to_string(kRooms), "--publishes", std::to_string(kRounds),
                     "--period", "0.05", "--quiet", "0.1", "--pids",
                     std::to_string(nodes[0].proc->Pid()) + "," + std::to_string(nodes[1].proc->Pid()),
                     "--redis-pid", std::to_string(redis.Pid())});
  ASSERT_EQ(publisher.WaitExit(30s), 0) << publisher.Output();
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(dir / "done-0"); }, 10s)) << members[0]->Output();
  // Checked before the SIGTERM below, while the second process should still be waiting for its
  // fifth publish.
  EXPECT_FALSE(fs::exists(dir / "done-1"));
  // Ends that wait, which is why the second process is expected to report "stopped" and the first
  // "complete".
  for (auto& m : members) m->Kill(SIGTERM);

  const json::object pub = lastLine(publisher);
  // 3 rooms times 4 rounds makes 12 publishes.
  EXPECT_EQ(num(pub, "publishes"), kRooms * kRounds);
  EXPECT_EQ(num(pub, "publish_errors"), 0);
  EXPECT_EQ(num(pub, "receivers_min"), 2);  // every publish reached both nodes
  EXPECT_EQ(num(pub, "receivers_max"), 2);
  // Two nodes subscribing to the same room share one channel, so the count is 3 and not 6.
  EXPECT_EQ(num(pub, "redis_pubsub_channels"), kRooms);
  EXPECT_GT(num(pub, "redis_used_memory"), 0);
  EXPECT_TRUE(pub.contains("nodes_cpu_s") && pub.contains("node2_cpu_s") &&
              pub.contains("redis_cpu_s"))
      << json::serialize(pub);

  for (int k = 0; k < 2; ++k) {
    const json::object m = lastLine(*members[k]);
    SCOPED_TRACE(json::serialize(m));
    EXPECT_EQ(num(m, "connected"), kMembers);
    // Each member is counted for its own room's 4 rounds, not all 12 publishes: 7 * 4 = 28 on
    // either node.
    EXPECT_EQ(num(m, "deliveries"), kMembers * kRounds);
    // The second process expects 5 rounds and gets 4, so its 7 members miss one each, 7 in total.
    EXPECT_EQ(num(m, "missed"), k == 0 ? 0 : kMembers);
    EXPECT_EQ(num(m, "repeated"), 0);
    EXPECT_EQ(num(m, "unexpected"), 0);
    EXPECT_EQ(num(m, "errors"), 0);
    EXPECT_EQ(m.at("ended").as_string(), k == 0 ? "complete" : "stopped");
    EXPECT_GT(m.at("arrival_p99_ms").to_number<double>(), 0);
    EXPECT_GT(num(m, "node_rss_joined_kb"), 0);
  }
  // With an error_code, remove_all reports a failed cleanup there instead of throwing, so it
  // cannot fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace nubo::testing
