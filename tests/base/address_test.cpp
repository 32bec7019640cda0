/*
 * Tables of cases drive the splitting, joining and resolving of host and port text. Each joined
 * form is split again and must give back the host and port it came from. The blocking and the
 * coroutine lookup run on the same input, and both results are held to one expected endpoint,
 * written in the joined form.
 */
#include "base/address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace nubo::util {
namespace {

namespace asio = boost::asio;

TEST(Address, SplitHostPort) {
  struct Case {
    std::string_view address;
    std::optional<HostPort> want;
  };
  // The last colon separates the port, so "::1:80" gives host "::1" and port "80" even without
  // brackets. An empty host or port is still a result; text with no colon is not.
  const Case cases[] = {
      {"localhost:8888", HostPort{"localhost", "8888"}},
      {"[::1]:80", HostPort{"::1", "80"}},
      {"::1:80", HostPort{"::1", "80"}},
      {":8888", HostPort{"", "8888"}},
      {"host:", HostPort{"host", ""}},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = SplitHostPort(c.address);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.address;
    // Both sides are empty here, so there is nothing to dereference.
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host) << c.address;
    EXPECT_EQ(got->port, c.want->port) << c.address;
  }
}

TEST(Address, JoinHostPortBracketsIPv6AndSplitsBack) {
  struct Case {
    std::string_view host;
    unsigned port;
    std::string_view joined;
  };
  const Case cases[] = {
      {"127.0.0.1", 8888, "127.0.0.1:8888"},
      {"localhost", 0, "localhost:0"},
      {"::1", 80, "[::1]:80"},
      {"fe80::1%eth0", 65535, "[fe80::1%eth0]:65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);
    const auto back = SplitHostPort(c.joined);
    ASSERT_TRUE(back) << c.joined;
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, std::to_string(c.port));
  }
}

// Both forms resolve alike; an address of one family only is taken as it is.
TEST(Address, ResolveAndAsyncResolveAgree) {
  struct Case {
    std::string host, port;
    std::string endpoint;  // empty: the lookup fails
  };
  const Case cases[] = {
      {"localhost", "8888", "127.0.0.1:8888"},
      {"127.0.0.1", "http", "127.0.0.1:80"},
      {"", "8888", "0.0.0.0:8888"},
      {"::1", "80", "[::1]:80"},
      {"127.0.0.1", "no-such-service", ""},
  };
  asio::io_context ioc;
  for (const auto& c : cases) {
    auto async = asio::co_spawn(ioc, AsyncResolve(c.host, c.port), asio::use_future);
    // A context that has run out of work stays stopped. Without the restart, the second case's
    // coroutine would never run and `async.get()` would block.
    ioc.restart();
    ioc.run();
    for (const auto& [endpoint, err] : {Resolve(c.host, c.port), async.get()}) {
      if (c.endpoint.empty()) {
        EXPECT_TRUE(err) << c.host << " " << c.port;
        continue;
      }
      ASSERT_FALSE(err) << c.host << " " << c.port << ": " << err.text();
      EXPECT_EQ(JoinHostPort(endpoint.address().to_string(), endpoint.port()), c.endpoint);
    }
  }
}

}  // namespace
}  // namespace nubo::util
