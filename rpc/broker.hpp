#pragma once
/// What carries publishes between nodes (processes) that serve the same topics. A node's own
/// subscribers are always served by `Topics` directly; a broker only adds the other nodes.

#include "rpc/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nubo {

/// A publication the broker cannot hold now (its buffer for a slow or absent peer is full):
/// refused to its publisher, delivered nowhere. "topic: broker buffer full"
extern const Error ErrBrokerFull;
/// A publication refused because the broker that numbers it is unreachable: nobody got it.
/// "topic: broker unavailable"
extern const Error ErrBrokerDown;
/// The broker went away between taking a publication and confirming it: it may or may not
/// have been made (a member that recovers sees which). "topic: broker lost the publication's
/// confirmation"
extern const Error ErrBrokerLost;

/// A place in a topic's stream: the last publication seen and the stream's epoch, an opaque
/// text that changes whenever the stream's history is lost.
struct StreamPosition {
  std::uint64_t offset = 0;
  std::string epoch;
  bool operator==(const StreamPosition&) const = default;
};

/// A publication kept in a broker's history.
struct StreamEntry {
  std::uint64_t offset = 0;
  std::int64_t timeMs = 0;  // when it was made, Unix milliseconds
  std::string method;
  std::string body;
};

/// What a broker's history holds after a position.
struct StreamRange {
  Error err;
  std::string epoch;
  std::uint64_t top = 0;  // the stream's last offset
  std::vector<StreamEntry> entries;
};

/// A member of a topic's presence: `id` names its connection (unique across nodes), `info`
/// is what the application calls it (a user name, a token's subject).
struct PresenceMember {
  std::string id;
  std::string info;
  bool operator==(const PresenceMember&) const = default;
};

/// Who is in a topic: `count` members in all, `members` the first of them up to a limit.
/// `local`: only this node's, since the broker that knows the others is away.
struct PresenceList {
  std::uint64_t count = 0;
  std::vector<PresenceMember> members;
  bool local = false;
};

class Broker {
 public:
  /// Delivers a publish made on another node to this node's subscribers.
  using Sink = std::function<void(std::string_view topic, std::string_view method,
                                  std::span<const std::uint8_t> body)>;

  virtual ~Broker() = default;
  /// Connects the broker to its node's delivery; called once, before any other call.
  virtual void Attach(Sink sink) = 0;
  /// The node has its first subscriber of `topic` (`Watch`) or lost its last (`Unwatch`).
  /// Calls come in the order the node's subscribers changed, from any thread.
  virtual void Watch(const std::string& topic) = 0;
  virtual void Unwatch(const std::string& topic) = 0;
  /// Sends a publish to the other nodes; any thread, never waits. At most once: what the
  /// broker cannot carry is dropped, except where it refuses the publish with an error
  /// (`ErrBrokerFull`), which the publisher gets and which then reaches no subscriber.
  /// `Watch`, `Unwatch` and `Publish` are called under the node's topic lock: they must not
  /// call the sink.
  virtual Error Publish(std::string_view topic, std::string_view method,
                        std::span<const std::uint8_t> body) = 0;

  // Streams: a broker that numbers each topic's publications itself and keeps their history,
  // so that every node agrees on offsets. Brokers without them leave these as they are.

  /// A positioned publication of any node, this one's included.
  using StreamSink = std::function<void(std::string_view topic, std::uint64_t offset,
                                        std::string_view epoch, std::int64_t timeMs,
                                        std::string_view method,
                                        std::span<const std::uint8_t> body)>;
  /// `topic`'s publications reach the sink from now on (after each (re)subscription).
  using SyncHook = std::function<void(std::string_view topic)>;
  using PublishDone = std::function<void(const StreamPosition&, Error)>;
  using FetchDone = std::function<void(StreamRange)>;

  virtual bool Streams() const noexcept { return false; }
  /// Called once, before any other call, instead of the plain sink's deliveries.
  virtual void AttachStreams(StreamSink, SyncHook) {}
  /// Numbers and keeps a publication; takes `done`, which runs later (never before this
  /// returns) with its position or why it was not made. A refusal known at once is returned
  /// instead, and then `done` is left to the caller. Called under the node's topic lock, like
  /// `Publish`.
  virtual Error PublishStream(std::string_view, std::string_view, std::span<const std::uint8_t>,
                              PublishDone&) {
    return ErrBrokerDown;
  }
  /// The stream's epoch and top with the entries after `after` (at most `limit`, the oldest
  /// first), or with `tail` the last `limit` entries kept. `done` runs later, always once.
  virtual void Fetch(const std::string&, std::uint64_t, std::size_t, bool, FetchDone done) {
    done(StreamRange{ErrBrokerDown, {}, 0, {}});
  }

  // Presence: a broker that keeps who is in each topic on every node, with entries that
  // expire when their node stops refreshing them.

  /// A member of another node came (`joined`) or went.
  using PresenceSink = std::function<void(std::string_view topic, bool joined,
                                          std::string_view id, std::string_view info)>;
  /// What this node's watchers of `topic` heard may be short of some events (its channel was
  /// (re)subscribed): they are told to ask again.
  using PresenceStale = std::function<void(std::string_view topic)>;
  /// This node's present members of each topic, for the broker to register again.
  using PresenceSnapshot =
      std::function<std::vector<std::pair<std::string, std::vector<PresenceMember>>>()>;
  using PresenceDone = std::function<void(PresenceList, Error)>;

  virtual bool SharesPresence() const noexcept { return false; }
  /// Called once, before any other presence call: `node` names this node's entries. `snapshot`
  /// may be called from the broker's own thread (never under the node's locks).
  virtual void AttachPresence(std::string /*node*/, PresenceSink, PresenceStale,
                              PresenceSnapshot) {}
  /// A member of this node came (or changed its info) or went, leaving `here` members of the
  /// topic on this node; any thread, never waits.
  virtual void PresenceChanged(std::string_view /*topic*/, bool /*joined*/,
                               std::string_view /*id*/, std::string_view /*info*/,
                               std::size_t /*here*/) {}
  /// Who is in `topic` on every node (at most `limit` listed); `done` runs later, once.
  virtual void PresenceQuery(const std::string&, std::size_t, PresenceDone done) {
    done(PresenceList{}, ErrBrokerDown);
  }
};

/// The default: a single node, nothing leaves the process.
class InProcessBroker final : public Broker {
 public:
  void Attach(Sink) override {}
  void Watch(const std::string&) override {}
  void Unwatch(const std::string&) override {}
  Error Publish(std::string_view, std::string_view, std::span<const std::uint8_t>) override {
    return Error();
  }
};

}  // namespace nubo
