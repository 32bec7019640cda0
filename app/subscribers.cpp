#include "app/subscribers.hpp"

#include "rpc/log/log.hpp"
#include "rpc/metrics.hpp"

#include <unistd.h>

#include <any>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace nubo::app {

ServerPtr RPCServer;
SubscriberList BroadcastClients;
std::mutex broadcastMux;
int MaxAuthFailures = 0;
std::atomic<std::uint64_t> AuthFailureCloses{0};
std::shared_ptr<AuthLockout> AuthLockouts;

namespace {

constexpr std::string_view authFailuresKey = "authFailures";

void closeForAuthFailures(const ClientPtr& c) {
  AuthFailureCloses.fetch_add(1, std::memory_order_relaxed);
  c->Close(ClosePolicyViolation, "too many failed /auth calls");
}

// Counts a failed "/auth" call of `c` and closes it at the limit, after the answer; true when
// it did.
bool countAuthFailure(const ClientPtr& c) {
  const std::any prev = c->GetValue(std::string(authFailuresKey));
  const int n = (prev.has_value() ? std::any_cast<int>(prev) : 0) + 1;
  c->SetValue(std::string(authFailuresKey), n);
  if (n != MaxAuthFailures) return false;
  log::Warn("{}\t{}\t{} failed /auth calls, closing", c->Handler->LogTag(), c->Conn->RemoteAddr(),
            n);
  closeForAuthFailures(c);
  return true;
}

// Counts a failed "/auth" call against the address of `c`; true when that starts a lockout
// (the address's other connections fail their next call).
bool countAddressFailure(AuthLockout& lockout, const ClientPtr& c) {
  const auto locked = lockout.Failed(c->Conn->RemoteAddr().ip);
  if (locked == AuthLockout::ms::zero()) return false;
  log::Warn("{}\t{}\ttoo many failed /auth calls from this address, locked out for {} ms",
            c->Handler->LogTag(), c->Conn->RemoteAddr(), locked.count());
  return true;
}

// Counts the broadcaster's deliveries for the metrics endpoint.
const std::shared_ptr<FanoutStats>& broadcastStats() {
  static const auto stats = [] {
    auto s = std::make_shared<FanoutStats>();
    s->deliveredCounter = metrics::Counter::BroadcastDeliveries;
    return s;
  }();
  return stats;
}

}  // namespace

const std::string& AccessKey() {
  static const std::string key = [] {
    const char* env = std::getenv("NUBO_ACCESS_KEY");
    return std::string(env != nullptr ? env : "qzj");
  }();
  return key;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept {
  // Every byte position of the longer text is visited, whatever the content.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

asio::awaitable<void> AccessHandler(Context& ctx) {
  const std::shared_ptr<AuthLockout>& lockout = AuthLockouts;
  if (lockout && lockout->LockedFor(ctx.Client->Conn->RemoteAddr().ip) > AuthLockout::ms::zero()) {
    // The key is not even compared: a locked-out guesser learns nothing.
    lockout->CountRefused();
    co_await ctx.Write(1);
    closeForAuthFailures(ctx.Client);
    co_return;
  }
  std::string accessKey;
  if (!ctx.Bind(accessKey) && !accessKey.empty() && ConstantTimeEquals(accessKey, AccessKey())) {
    if (lockout) lockout->Succeeded(ctx.Client->Conn->RemoteAddr().ip);
    {
      std::lock_guard lock(broadcastMux);
      BroadcastClients.Add(ctx.Client);
    }
    co_await ctx.Write(0);
    co_return;
  }
  co_await ctx.Write(1);
  const bool closing = MaxAuthFailures > 0 && countAuthFailure(ctx.Client);
  if (lockout && countAddressFailure(*lockout, ctx.Client) && !closing) {
    closeForAuthFailures(ctx.Client);
  }
}

void SubscriberList::Add(const ClientPtr& c) {
  const auto [it, added] = index_.try_emplace(c.get(), slots_.size());
  if (added) slots_.push_back(Subscriber{c, 0});
  ++slots_[it->second].entries;
  ++entries_;
  byLoop_.AddCopy(c);
}

void SubscriberList::Remove(const ClientPtr& c) {
  const auto it = index_.find(c.get());
  if (it == index_.end()) return;
  const std::size_t i = it->second;
  index_.erase(it);
  byLoop_.Remove(c.get());
  entries_ -= slots_[i].entries;
  if (i + 1 != slots_.size()) {
    slots_[i] = std::move(slots_.back());
    index_[slots_[i].client.get()] = i;
  }
  slots_.pop_back();
}

int SubscriberList::IndexOf(const ClientPtr& c) const {
  const auto it = index_.find(c.get());
  return it == index_.end() ? -1 : static_cast<int>(it->second);
}

int indexOfClient(const ClientPtr& element, const SubscriberList& data) {
  return data.IndexOf(element);
}

void RemoveBroadcastClient(const ClientPtr& clientWhichDisconnected) {
  std::lock_guard lock(broadcastMux);
  BroadcastClients.Remove(clientWhichDisconnected);
}

const std::string& NotifyText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < 7; ++i) s += "NewMessage";
    for (int i = 0; i < 5; ++i) s += "RPCServer";
    for (int g = 0; g < 7; ++g) {
      for (int i = 0; i < 6; ++i) s += "NewMessage";
      s += "NewMes";
    }
    s += ",this is end of Data";
    return s;
  }();
  return text;
}

void StdLog(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  log::WriteAll(STDERR_FILENO,
                fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text));
}

asio::awaitable<void> broadcastServerInfo() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    {
      // One delivery per entry, handed to each event loop in one task that pushes to its own
      // connections (an idle one is written at once). A full queue or a stopped client misses
      // the rest of this cycle, so a client's share of the cycle is bounded by what its queue
      // takes, not by how often it authenticated; the others still get theirs. The tasks hold
      // the list as it is now; later changes copy it.
      std::lock_guard lock(broadcastMux);
      if (BroadcastClients.Entries() != 0) {
        StdLog(fmt::format("{}  clients listen Broad casting...", BroadcastClients.Entries()));
        if (metrics::Enabled()) metrics::Add(metrics::Counter::BroadcastCycles);
        BroadcastClients.Deliver(RPCServer->NewMessage(CmdNotify, "/notify", NotifyText()),
                                 metrics::Enabled() ? broadcastStats() : nullptr);
      }
    }
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace nubo::app
