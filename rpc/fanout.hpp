#pragma once
/// Delivering one message to many clients at the cost of one hand-off per event loop: the
/// clients are kept grouped by the loop their connection runs on, and a delivery posts each
/// loop one task that pushes to that loop's clients.

#include "rpc/client.hpp"
#include "rpc/handler.hpp"
#include "rpc/metrics.hpp"
#include "rpc/proto.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace nubo {

/// Counters of the deliveries that point at it, and a hook for each miss. Shared with the
/// tasks of deliveries still running, so it may outlive the set that used it.
struct FanoutStats {
  /// Messages queued to a client.
  std::atomic<std::uint64_t> delivered{0};
  /// Messages a client's full send queue refused (stopped clients are not counted).
  std::atomic<std::uint64_t> missed{0};
  /// Runs on the client's loop for each miss, after the handler's overstock hook. Set before
  /// the first delivery.
  MessageHook onMiss;
  /// A metrics counter that also counts the messages queued, while metrics are on.
  std::optional<metrics::Counter> deliveredCounter;
};

/// Clients grouped by event loop. Adding and removing a client cost the same whatever the
/// size of the set; a delivery shares the member lists with the set instead of copying them
/// (the next change after it copies the list of one loop). Not locked: callers serialise
/// `Add`, `Remove` and `Deliver`.
class FanoutSet {
 public:
  /// Adds `c`; false when it is already a member.
  bool Add(const ClientPtr& c);
  /// Adds `c`, or gives a member one more copy of each delivery; returns its copies now.
  std::size_t AddCopy(const ClientPtr& c);
  /// Removes `c`; false when it is not a member.
  bool Remove(const Client* c);
  bool Contains(const Client* c) const { return index_.contains(c); }
  std::size_t Size() const noexcept { return index_.size(); }
  bool Empty() const noexcept { return index_.empty(); }
  /// Event loops with at least one member.
  std::size_t Loops() const noexcept;

  /// Queues `msg` to every member as `Client::TryPushMsg` does, once per copy: a full queue
  /// misses this message and the member's further copies of it (counted once in `stats`),
  /// nothing waits. One post per loop with members; each member's pushes run on its own
  /// executor, so an idle connection writes at once; each member receives the messages of
  /// successive calls in call order. Returns at once.
  void Deliver(const MessagePtr& msg, const std::shared_ptr<FanoutStats>& stats = {}) const;
  /// Queues `msgs` to member `c` alone, in order, after the deliveries made before this call
  /// and before those made after it; a full queue misses the rest. Nothing when `c` is not a
  /// member.
  void SendTo(const Client* c, std::vector<MessagePtr> msgs,
              const std::shared_ptr<FanoutStats>& stats = {}) const;

 private:
  struct Member {
    ClientPtr client;
    std::size_t copies = 1;
  };
  using Members = std::vector<Member>;
  struct Loop {
    const void* key = nullptr;  // the loop's execution context
    // A strand on the loop: a multi-threaded loop still runs one set's deliveries in order.
    asio::any_io_executor ex;
    std::shared_ptr<Members> members;
  };
  struct Place {
    std::uint32_t loop;
    std::uint32_t pos;
  };

  // The members of loop `i`, copied first when a delivery still holds them.
  Members& own(std::size_t i);
  // Adds `c` with one copy; returns its place.
  Place insert(const ClientPtr& c);

  std::vector<Loop> loops_;
  std::unordered_map<const Client*, Place> index_;
};

}  // namespace nubo
