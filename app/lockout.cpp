#include "app/lockout.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace nubo::app {

namespace ip = boost::asio::ip;

ip::address AuthLockout::Key(const ip::address& a) {
  if (!a.is_v6()) return a;
  const ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes);
}

std::size_t AuthLockout::Hash::operator()(const ip::address& a) const noexcept {
  if (a.is_v4()) return std::hash<std::uint32_t>()(a.to_v4().to_uint());
  const auto bytes = a.to_v6().to_bytes();
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool AuthLockout::forgotten(const Entry& e, Clock::time_point now) const {
  // Quiet for the longest lockout, counted after its own lockout ended, an address starts
  // afresh; a guesser that waits out each lockout keeps its growth.
  return now - e.lastFailure >= opts_.longest && now - e.lockedUntil >= opts_.longest;
}

void AuthLockout::prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return forgotten(kv.second, now); });
  if (entries_.size() < opts_.maxAddresses) return;
  // Still full: keep only the addresses locked out now.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.lockedUntil <= now; });
}

AuthLockout::ms AuthLockout::LockedFor(const ip::address& a, Clock::time_point now) {
  if (!Enabled()) return ms::zero();
  std::lock_guard lock(mu_);
  const auto it = entries_.find(Key(a));
  if (it == entries_.end() || it->second.lockedUntil <= now) return ms::zero();
  return std::chrono::ceil<ms>(it->second.lockedUntil - now);
}

AuthLockout::ms AuthLockout::Failed(const ip::address& a, Clock::time_point now) {
  if (!Enabled()) return ms::zero();
  std::lock_guard lock(mu_);
  const ip::address key = Key(a);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= opts_.maxAddresses) prune(now);
    // Every slot holds an address locked out now: the new one is not counted rather than
    // evicting a lockout.
    if (entries_.size() >= opts_.maxAddresses) return ms::zero();
    it = entries_.emplace(key, Entry{}).first;
  } else if (forgotten(it->second, now)) {
    it->second = Entry{};
  }
  Entry& e = it->second;
  e.lastFailure = now;
  if (++e.failures < opts_.maxFailures) return ms::zero();
  e.failures = 0;
  const int doublings = std::min(e.lockouts, 30);
  ++e.lockouts;
  const ms length = std::min<ms>(opts_.longest, opts_.first * (std::int64_t{1} << doublings));
  e.lockedUntil = now + length;
  lockouts_.fetch_add(1, std::memory_order_relaxed);
  return length;
}

void AuthLockout::Succeeded(const ip::address& a) {
  if (!Enabled()) return;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(Key(a));
  if (it != entries_.end()) it->second.failures = 0;
}

}  // namespace nubo::app
