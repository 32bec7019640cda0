#pragma once
/// The application's use of the engine: the "/auth" access check, the list of connections
/// that passed it, and the broadcaster that sends them "/notify" once a second.

#include "app/lockout.hpp"
#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "rpc/fanout.hpp"
#include "rpc/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nubo::app {

/// The process's engine server; set once at start-up, before the broadcaster starts.
extern ServerPtr RPCServer;

/// One client of the subscriber list with the number of its entries.
struct Subscriber {
  ClientPtr client;
  std::size_t entries = 0;
};

/// The subscriber list: one entry per accepted "/auth" call. A client's entries share one slot
/// that counts them, so whatever a client sent, removing it costs the same and a cycle's
/// snapshot grows with the number of clients only. Not locked itself.
class SubscriberList {
 public:
  /// Adds one entry for `c`.
  void Add(const ClientPtr& c);
  /// Drops every entry of `c`; the last slot moves into its place. Nothing if `c` is not listed.
  void Remove(const ClientPtr& c);
  /// The slot index of `c`; -1 when it is not listed.
  int IndexOf(const ClientPtr& c) const;
  /// All entries: the number of accepted calls of the clients still listed.
  std::size_t Entries() const { return entries_; }
  /// The slots in list order.
  const std::vector<Subscriber>& Slots() const { return slots_; }
  /// Sends `msg` once per entry, grouped by event loop: the first refused push of a client
  /// ends its share of this message. Returns at once.
  void Deliver(const MessagePtr& msg, const std::shared_ptr<FanoutStats>& stats = {}) const {
    byLoop_.Deliver(msg, stats);
  }

 private:
  std::vector<Subscriber> slots_;
  // The same clients and entries, grouped by the loop their connection runs on.
  FanoutSet byLoop_;
  std::unordered_map<const Client*, std::size_t> index_;
  std::size_t entries_ = 0;
};

/// Connections whose "/auth" succeeded, once per accepted call; guarded by `broadcastMux`.
/// Entries go when their client stops (the removal hook), so a listed client is never kept
/// alive past its stop by this list for longer than the hook takes to run.
extern SubscriberList BroadcastClients;
extern std::mutex broadcastMux;

/// The access key "/auth" accepts: NUBO_ACCESS_KEY, or "qzj" when it is not set. Read once.
const std::string& AccessKey();

/// Byte-for-byte equality in a time that does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept;

/// Failed "/auth" calls a connection may make: the one that reaches it is answered, then the
/// connection is closed with 1008. 0 (the default): no limit. Set at start-up.
extern int MaxAuthFailures;
/// Connections closed for failed "/auth" calls; any thread.
extern std::atomic<std::uint64_t> AuthFailureCloses;
/// Refused "/auth" calls counted per remote address across connections; null when off. Set
/// at start-up.
extern std::shared_ptr<AuthLockout> AuthLockouts;

/// The "/auth" handler: answers 0 and lists the connection when the body is the access key,
/// 1 otherwise (counted against `MaxAuthFailures` and `AuthLockouts`). From an address locked
/// out, every call is answered 1 without looking at the key, and the connection is closed.
asio::awaitable<void> AccessHandler(Context& ctx);

/// Index of the slot of `data` that is `element`; -1 when there is none. Kept as the
/// application's documented look-up; the removal hook goes through the list's own index.
int indexOfClient(const ClientPtr& element, const SubscriberList& data);

/// The removal hook: drops every entry of the stopped client, moving the last slot into the
/// freed place.
void RemoveBroadcastClient(const ClientPtr& clientWhichDisconnected);

/// The 597-byte body of every "/notify" message.
const std::string& NotifyText();

/// "2026/12/16 00:28:46 " + `text` + "\n" on standard error, in one write.
void StdLog(std::string_view text);

/// Forever: one broadcast cycle to a snapshot of `BroadcastClients`, then a 1-second pause.
asio::awaitable<void> broadcastServerInfo();

}  // namespace nubo::app
