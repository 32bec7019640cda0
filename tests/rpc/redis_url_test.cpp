/*
 * Checks parsing that needs no Redis server: broker addresses into their parts, keys into cluster
 * slots, and a cluster's slot table into ranges. The URL tests call ParseUrl and compare the
 * parts, the printable form and the error texts, which must leave the password out. The cluster
 * tests compare SlotOf with fixed answers and hand ParseSlots reply trees that SlotsReply builds
 * in memory. Nothing is connected to, so the cases depend on nothing outside the process.
 */
#include "rpc/extension/broker/redis/broker.hpp"
#include "rpc/extension/broker/redis/cluster.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

namespace nubo::redis {
namespace {

TEST(RedisUrl, HostPortUserAndPassword) {
  const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* user;
    const char* password;
    const char* shown;
    bool tls = false;
  } cases[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "", "", "redis://127.0.0.1:6380"},
      {"redis://cache", "cache", 6379, "", "", "redis://cache:6379"},
      {"redis://[::1]:7000/", "::1", 7000, "", "", "redis://[::1]:7000"},
      {"redis://:s3cret@h:1", "h", 1, "", "s3cret", "redis://h:1"},
      {"redis://app:p%40ss%3Aword@h:2", "h", 2, "app", "p@ss:word", "redis://app@h:2"},
      {"redis://app@h:3", "h", 3, "app", "", "redis://app@h:3"},
      {"rediss://:s3cret@cache.example:6380", "cache.example", 6380, "", "s3cret",
       "rediss://cache.example:6380", true},
      {"rediss://[::1]", "::1", 6379, "", "", "rediss://[::1]:6379", true},
  };
  for (const auto& c : cases) {
    const auto [url, err] = ParseUrl(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.user, c.user) << c.text;
    EXPECT_EQ(url.password, c.password) << c.text;
    // The printable form keeps the user but not the password, and writes the port out even where
    // the URL had none.
    EXPECT_EQ(url.String(), c.shown) << c.text;
    EXPECT_EQ(url.tls, c.tls) << c.text;
  }
}

TEST(RedisUrl, ErrorsNeverRepeatThePassword) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"http://u:hunter2@h:1", "not a redis:// URL"},
      {"redis://u:hunter2@h:99999", "bad port"},
      {"redis://u:hunter2@", "no host"},
      {"redis://u:hun%zzter2@h:1", "a bad %-escape before @"},
      {"redis://u:@h:1", "an empty password"},
      {"redis://u:hunter2@h:1/0", "only a host and a port are taken"},
      {"rediss://u:hunter2@h:1/0", "only a host and a port are taken"},
      {"redisss://u:hunter2@h:1", "not a redis:// URL"},
      {"redis-cluster://u:hunter2@h:1,,h:2", "no host"},
      {"redis-cluster://u:hunter2@h:1,h:0", "bad port"},
  };
  for (const auto& c : cases) {
    const auto [url, err] = ParseUrl(c.text);
    ASSERT_TRUE(err) << c.text;
    // The reason is searched for, as the error may hold more text than that. The two checks after
    // it look for the password both plain and with its broken escape.
    EXPECT_NE(err.text().find(c.why), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("hunter2"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("hun%zzter2"), std::string::npos) << err.text();
  }
}

TEST(RedisUrl, ClusterNodes) {
  const auto [url, err] = ParseUrl("redis-cluster://app:pw@10.0.0.1:7000,[::1]:7001,cache");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(url.cluster);
  EXPECT_FALSE(url.tls);
  EXPECT_EQ(url.password, "pw");
  // The port is filled in per node: cache has none, so it gets 6379.
  const std::vector<std::pair<std::string, std::uint16_t>> want{
      {"10.0.0.1", 7000}, {"::1", 7001}, {"cache", 6379}};
  EXPECT_EQ(url.nodes, want);
  EXPECT_EQ(url.host, "10.0.0.1");
  EXPECT_EQ(url.String(), "redis-cluster://app@10.0.0.1:7000,[::1]:7001,cache:6379");
}

// The slots Redis itself gives these keys (CLUSTER KEYSLOT), hash tags included.
TEST(RedisCluster, SlotsAsRedisHashesThem) {
  const struct {
    const char* key;
    std::uint16_t slot;
  } cases[] = {
      {"foo", 12182},           {"nubo:{r}", 7893},          {"nubo:{r}:s", 7893},
      {"{user1000}.following", 3443}, {"foo{}{bar}", 8363}, {"foo{{bar}}zap", 4015},
      {"foo{bar}{zap}", 5061},  {"a}b{c", 13587},            {"", 0},
  };
  // Where a tag in braces counts, it alone is hashed: nubo:{r} and nubo:{r}:s share slot 7893.
  for (const auto& c : cases) EXPECT_EQ(SlotOf(c.key), c.slot) << c.key;
}

// A CLUSTER SLOTS reply, built as hiredis would parse it.
class SlotsReply {
 public:
  redisReply* Array(std::vector<redisReply*> items) {
    auto* r = make(REDIS_REPLY_ARRAY);
    r->elements = items.size();
    // Only the pointer array is new here; the items it points to are already in made_.
    r->element = new redisReply*[items.size()];
    for (std::size_t i = 0; i < items.size(); ++i) r->element[i] = items[i];
    return r;
  }
  redisReply* Int(long long v) {
    auto* r = make(REDIS_REPLY_INTEGER);
    r->integer = v;
    return r;
  }
  redisReply* Str(const std::string& s) {
    auto* r = make(REDIS_REPLY_STRING);
    // Each text sits in its own heap string because str points into it. Strings held by value
    // would move when the vector grows, and short ones may keep their characters inside the
    // object.
    texts_.push_back(std::make_unique<std::string>(s));
    r->str = texts_.back()->data();
    r->len = s.size();
    return r;
  }
  // The delete is flat. Nested replies came from make() too and are in made_ themselves, so
  // following element as well would free them twice.
  ~SlotsReply() {
    for (auto* r : made_) {
      if (r->type == REDIS_REPLY_ARRAY) delete[] r->element;
      delete r;
    }
  }

 private:
  redisReply* make(int type) {
    auto* r = new redisReply{};
    r->type = type;
    made_.push_back(r);
    return r;
  }
  std::vector<redisReply*> made_;
  std::vector<std::unique_ptr<std::string>> texts_;
};

TEST(RedisCluster, SlotMapFromClusterSlots) {
  SlotsReply b;
  const auto node = [&](const std::string& host, long long port, const std::string& id) {
    return b.Array({b.Str(host), b.Int(port), b.Str(id)});
  };
  const redisReply* reply = b.Array({
      b.Array({b.Int(0), b.Int(5460), node("10.0.0.1", 7000, "a"), node("10.0.0.4", 7003, "d")}),
      // A master that leaves its address out is at the node that answered.
      b.Array({b.Int(5461), b.Int(16383), node("", 7001, "b")}),
  });
  // The second argument is the address of the node that answered; its host replaces the empty one
  // in the second range, giving 10.0.0.9.
  const auto ranges = ParseSlots(reply, "10.0.0.9:7001");
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 2u);
  EXPECT_EQ((*ranges)[0].first, 0);
  EXPECT_EQ((*ranges)[0].last, 5460);
  EXPECT_EQ((*ranges)[0].host, "10.0.0.1");
  EXPECT_EQ((*ranges)[0].port, 7000);
  EXPECT_EQ((*ranges)[0].id, "a");
  // Nodes after the first in a range are its replicas, kept as host:port.
  EXPECT_EQ((*ranges)[0].replicas, std::vector<std::string>{"10.0.0.4:7003"});
  EXPECT_EQ((*ranges)[1].host, "10.0.0.9");
  EXPECT_EQ((*ranges)[1].last, 16383);

  // Replies that are no slot map.
  const redisReply* bad[] = {
      b.Str("ERR This instance has cluster support disabled"),
      b.Array({b.Array({b.Int(10), b.Int(5), node("h", 1, "x")})}),      // last before first
      b.Array({b.Array({b.Int(0), b.Int(16384), node("h", 1, "x")})}),   // past the last slot
      b.Array({b.Array({b.Int(0), b.Int(10), node("h", 70000, "x")})}),  // a bad port
      b.Array({b.Array({b.Int(0), b.Int(10)})}),                         // no master
  };
  for (const redisReply* r : bad) EXPECT_FALSE(ParseSlots(r, "h:1"));
  EXPECT_FALSE(ParseSlots(nullptr, "h:1"));
}

}  // namespace
}  // namespace nubo::redis
