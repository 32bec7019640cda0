#pragma once
/// Refused "/auth" calls counted per remote address across connections. An address that
/// keeps failing is locked out for a time that doubles with each lockout, so guessing the key
/// from one address costs hours rather than seconds, while a person who mistypes it a few
/// times never notices.

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace nubo::app {

class AuthLockout {
 public:
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  struct Options {
    int maxFailures = 0;                          // refused calls before a lockout; 0 = off
    ms first = std::chrono::seconds(1);           // the first lockout, doubled for each next
    ms longest = std::chrono::hours(1);           // no lockout is longer
    std::size_t maxAddresses = 65536;             // addresses remembered at once
  };

  explicit AuthLockout(Options options) : opts_(options) {}

  bool Enabled() const noexcept { return opts_.maxFailures > 0; }
  /// The time left of the lockout of `a`; zero when it may try.
  ms LockedFor(const boost::asio::ip::address& a, Clock::time_point now = Clock::now());
  /// Counts a refused call of `a`; returns the lockout it starts, zero when none.
  ms Failed(const boost::asio::ip::address& a, Clock::time_point now = Clock::now());
  /// A correct key from `a`: its failures since its last lockout are forgotten (the lockouts
  /// are not, so a guesser cannot reset the growth by logging in elsewhere).
  void Succeeded(const boost::asio::ip::address& a);

  /// Lockouts begun, and upgrades or calls refused during one; any thread.
  std::uint64_t Lockouts() const noexcept { return lockouts_.load(std::memory_order_relaxed); }
  std::uint64_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
  void CountRefused() noexcept { refused_.fetch_add(1, std::memory_order_relaxed); }

  /// The key an address is counted under: an IPv4-mapped address as IPv4, an IPv6 address by
  /// its /64 prefix (one host usually holds a whole /64).
  static boost::asio::ip::address Key(const boost::asio::ip::address& a);

 private:
  struct Entry {
    int failures = 0;
    int lockouts = 0;
    Clock::time_point lockedUntil{};
    Clock::time_point lastFailure{};
  };
  struct Hash {
    std::size_t operator()(const boost::asio::ip::address& a) const noexcept;
  };
  // Forgets what no longer matters, to make room; under `mu_`.
  void prune(Clock::time_point now);
  bool forgotten(const Entry& e, Clock::time_point now) const;

  Options opts_;
  std::mutex mu_;
  std::unordered_map<boost::asio::ip::address, Entry, Hash> entries_;
  std::atomic<std::uint64_t> lockouts_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace nubo::app
