#include "rpc/extension/broker/redis/broker.hpp"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    const auto [url, err] = ParseUrl(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.text().find(c.why), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("hunter2"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("hun%zzter2"), std::string::npos) << err.text();
  }
}

}  // namespace
}  // namespace nubo::redis
