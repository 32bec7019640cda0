/*
 * Checks how refused attempts from one address turn into timed lockouts, with every time passed in
 * as an argument, so no test waits. Tests report refusals through Failed and read the time left
 * through LockedFor, at times that only move forward within a test. Failed returns zero until a
 * refusal reaches the limit, then the length of the lockout it starts.
 */
#include "app/lockout.hpp"

#include <gtest/gtest.h>

namespace nubo::app {
namespace {

using namespace std::chrono_literals;
using ms = AuthLockout::ms;
namespace ip = boost::asio::ip;

// Fixed instead of read from the clock, so results do not depend on when the tests run.
const auto t0 = AuthLockout::Clock::time_point{} + 1000h;
const ip::address home = ip::make_address("192.0.2.7");

// Fails `n` times at `now`; returns the last call's lockout.
ms fail(AuthLockout& l, int n, AuthLockout::Clock::time_point now, ip::address a = home) {
  ms last{};
  for (int i = 0; i < n; ++i) last = l.Failed(a, now);
  return last;
}

TEST(AuthLockout, EachLockoutDoublesUpToTheLongest) {
  AuthLockout l({.maxFailures = 3, .first = 1s, .longest = 5s});
  EXPECT_EQ(fail(l, 2, t0), ms::zero());
  EXPECT_EQ(l.LockedFor(home, t0), ms::zero());
  EXPECT_EQ(l.Failed(home, t0), 1s);
  EXPECT_EQ(l.LockedFor(home, t0 + 400ms), 600ms);
  EXPECT_EQ(l.LockedFor(home, t0 + 1s), ms::zero());
  // Each later lockout comes after another `maxFailures` refusals, as soon as the last one
  // ended, and lasts twice as long.
  const std::pair<ms, ms> rounds[] = {{1s, 2s}, {3s, 4s}, {7s, 5s}, {12s, 5s}};
  // The first lockout ends at 1s, the next ones at 1s + 2s = 3s, 3s + 4s = 7s and 7s + 5s = 12s.
  // Doubling 4s would give 8s, which `longest` cuts to 5s.
  for (const auto& [at, want] : rounds) {
    EXPECT_EQ(fail(l, 2, t0 + at), ms::zero()) << at.count();
    EXPECT_EQ(l.Failed(home, t0 + at), want) << at.count();
  }
  EXPECT_EQ(l.Lockouts(), 5u);
}

TEST(AuthLockout, SuccessForgetsFailuresButNotLockouts) {
  AuthLockout l({.maxFailures = 3, .first = 1s});
  EXPECT_EQ(fail(l, 3, t0), 1s);
  EXPECT_EQ(fail(l, 2, t0 + 2s), ms::zero());
  l.Succeeded(home);
  EXPECT_EQ(fail(l, 2, t0 + 3s), ms::zero());
  // The third failure since the success locks, for 2s and not 1s, because the lockout at t0 still
  // counts towards the doubling.
  EXPECT_EQ(l.Failed(home, t0 + 3s), 2s);
}

TEST(AuthLockout, AnAddressQuietForTheLongestLockoutStartsAfresh) {
  AuthLockout l({.maxFailures = 1, .first = 1s, .longest = 1min});
  EXPECT_EQ(l.Failed(home, t0), 1s);
  EXPECT_EQ(l.Failed(home, t0 + 2s), 2s);
  // The 2s lockout ended at 4s, and 59s of quiet is short of `longest`, so the doubling goes on.
  // This one ends at 63s + 4s = 67s; a full minute later the next starts from 1s again.
  EXPECT_EQ(l.Failed(home, t0 + 4s + 59s), 4s);
  EXPECT_EQ(l.Failed(home, t0 + 67s + 1min), 1s);
}

TEST(AuthLockout, AddressesAreCountedByHost) {
  AuthLockout l({.maxFailures = 2});
  const struct {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "::ffff:192.0.2.1", true},          // IPv4-mapped is IPv4
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"192.0.2.1", "192.0.2.2", false},
  };
  for (const auto& c : cases) {
    AuthLockout fresh({.maxFailures = 2});
    fresh.Failed(ip::make_address(c.first), t0);
    // With a limit of 2, the second failure locks only if both addresses share one count.
    const bool locked = fresh.Failed(ip::make_address(c.second), t0) > ms::zero();
    EXPECT_EQ(locked, c.same) << c.first << " " << c.second;
    EXPECT_EQ(fresh.LockedFor(ip::make_address(c.first), t0) > ms::zero(), c.same);
  }
}

TEST(AuthLockout, AFullTableKeepsItsLockouts) {
  AuthLockout l({.maxFailures = 1, .first = 1min, .maxAddresses = 2});
  const auto a = ip::make_address("192.0.2.1");
  const auto b = ip::make_address("192.0.2.2");
  const auto c = ip::make_address("192.0.2.3");
  EXPECT_GT(l.Failed(a, t0), ms::zero());
  EXPECT_GT(l.Failed(b, t0), ms::zero());
  // No room while both are locked out: the newcomer is not counted, nobody is evicted.
  EXPECT_EQ(l.Failed(c, t0), ms::zero());
  EXPECT_GT(l.LockedFor(a, t0), ms::zero());
  EXPECT_GT(l.LockedFor(b, t0), ms::zero());
  // Once theirs end, their places go to new addresses.
  EXPECT_GT(l.Failed(c, t0 + 2min), ms::zero());
}

TEST(AuthLockout, OffCountsNothing) {
  AuthLockout l({});
  EXPECT_FALSE(l.Enabled());
  EXPECT_EQ(fail(l, 100, t0), ms::zero());
  EXPECT_EQ(l.LockedFor(home, t0), ms::zero());
}

}  // namespace
}  // namespace nubo::app
