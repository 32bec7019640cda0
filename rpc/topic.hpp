#pragma once
/// Topics: named groups of clients that a publish reaches as one notify. A client that stops
/// leaves its topics by itself. With a broker other than the in-process one, a publish on any
/// node reaches the topic's subscribers on every node.

#include "rpc/broker.hpp"
#include "rpc/client.hpp"
#include "rpc/error.hpp"
#include "rpc/fanout.hpp"
#include "rpc/server.hpp"
#include "rpc/util/value.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nubo {

/// The longest topic name, in bytes. Names are any bytes, 1 to this many.
inline constexpr std::size_t MaxTopicLen = 255;

extern const Error ErrTopicEmpty;       // "topic: empty name"
extern const Error ErrTopicTooLong;     // "topic: name longer than 255 bytes"
extern const Error ErrTopicMethod;      // "topic: method must be 1 to 127 bytes"
extern const Error ErrTopicLimit;       // "topic: too many topics for this client"
extern const Error ErrPublishTooLarge;  // "topic: publication too large"
extern const Error ErrPublishRate;      // "topic: publication rate exceeded"

/// Caps on what clients may do with topics; each 0 (the default) means none.
struct TopicLimits {
  /// Topics one client may be in at once; one more is refused with `ErrTopicLimit`.
  std::size_t maxTopics = 0;
  /// Bytes of a publication's body; a larger one is refused with `ErrPublishTooLarge`, on
  /// this node and from other nodes alike.
  std::size_t maxPublish = 0;
  /// Publications per second of one client through `PublishFrom`, with a burst of as many;
  /// over it they are refused with `ErrPublishRate`.
  std::uint32_t publishRate = 0;
};

/// Refusals counted since the start, by limit.
struct TopicRefusals {
  std::uint64_t topics = 0;  // subscriptions over `maxTopics`
  std::uint64_t size = 0;    // publications over `maxPublish` or the engine's largest message
  std::uint64_t rate = 0;    // publications over `publishRate`
  std::uint64_t broker = 0;  // publications the broker refused (`ErrBrokerFull`)
  std::uint64_t remote = 0;  // publications from the broker that failed the checks, dropped
};

class Topics : public std::enable_shared_from_this<Topics> {
 public:
  /// The topics of `server`'s clients, carried to other nodes by `broker` (null: in-process).
  /// Registers a disconnect hook on the server's handler, so it is made before `Serve`.
  static std::shared_ptr<Topics> New(const ServerPtr& server,
                                     std::shared_ptr<Broker> broker = nullptr);

  /// Sets the limits; before serving.
  void SetLimits(const TopicLimits& limits) { limits_ = limits; }
  const TopicLimits& Limits() const noexcept { return limits_; }

  /// Adds `c` to `topic`; subscribing again changes nothing. A stopped client gets
  /// `ErrClientStopped`; a bad name `ErrTopicEmpty` or `ErrTopicTooLong`; a client in
  /// `maxTopics` topics already `ErrTopicLimit`.
  Error Subscribe(const ClientPtr& c, std::string_view topic);
  /// Removes `c` from `topic`; nothing when it is not subscribed. A bad name is an error.
  Error Unsubscribe(const ClientPtr& c, std::string_view topic);
  /// Whether `c` is subscribed to `topic` on this node.
  bool Subscribed(const Client* c, std::string_view topic) const;
  /// Subscribers of `topic` on this node.
  std::size_t Subscribers(std::string_view topic) const;
  /// Topics `c` is in.
  std::size_t Joined(const Client* c) const;

  /// Sends the notify `method` with `body` (as `Context::Write` turns values into bodies) to
  /// every subscriber of `topic`, on this node and through the broker on the others. The
  /// message is built once per node; each subscriber gets it as `PushMsg` with `TimeZero`
  /// would queue it: a full send queue misses it (counted in `Missed`), nothing waits.
  /// A body over `maxPublish` (or a message over the engine's largest) gives
  /// `ErrPublishTooLarge`, a broker that cannot hold it `ErrBrokerFull`: then no subscriber
  /// anywhere gets it.
  template <class T>
  Error Publish(std::string_view topic, std::string_view method, const T& body) {
    const util::Body b = util::valueBody(server_->Codec.get(), body);
    return PublishBytes(topic, method, b.bytes());
  }
  /// `Publish` on behalf of client `from`, which the publication rate applies to: over it,
  /// `ErrPublishRate`. While a rate is set, a stopped client gets `ErrClientStopped`.
  template <class T>
  Error PublishFrom(const ClientPtr& from, std::string_view topic, std::string_view method,
                    const T& body) {
    const util::Body b = util::valueBody(server_->Codec.get(), body);
    return PublishBytes(topic, method, b.bytes(), from.get());
  }
  Error PublishBytes(std::string_view topic, std::string_view method,
                     std::span<const std::uint8_t> body, const Client* from = nullptr);

  /// Subscriptions and publications refused by the limits, and bad ones from the broker.
  TopicRefusals Refused() const noexcept;

  /// Messages queued to subscribers of this node, and messages a full queue missed.
  std::uint64_t Delivered() const noexcept { return stats_->delivered.load(); }
  std::uint64_t Missed() const noexcept { return stats_->missed.load(); }
  /// Runs for each miss, on the subscriber's event loop. Set before the first publish.
  void HandleMissed(MessageHook h) { stats_->onMiss = std::move(h); }

  /// Checks a topic name.
  static Error Check(std::string_view topic) noexcept;

  Topics(const Topics&) = delete;
  Topics& operator=(const Topics&) = delete;
  ~Topics();

 private:
  struct Topic {
    std::string name;
    FanoutSet set;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>()(s);
    }
  };

  // A client's publication allowance: `tokens` at `last`, refilled at the rate.
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
  };
  struct Counts {
    std::atomic<std::uint64_t> topics{0}, size{0}, rate{0}, broker{0}, remote{0};
  };

  Topics(ServerPtr server, std::shared_ptr<Broker> broker);
  // Local delivery of a publish made on another node.
  void deliver(std::string_view topic, std::string_view method, std::span<const std::uint8_t> body);
  void deliverLocked(std::string_view topic, std::string_view method,
                     std::span<const std::uint8_t> body);
  // Under `mu_`: takes one publication from `from`'s allowance; false when it has none.
  bool takeToken(const Client* from);
  // Over `maxPublish` or the engine's largest message: the same bound for a publish made here
  // and one from another node.
  bool tooLarge(std::string_view method, std::span<const std::uint8_t> body) const noexcept;
  void leaveAll(const ClientPtr& c);
  // Removes `c` from a bounded number of its topics, and goes on in a later task of its loop
  // while more are left: the lock is never held for all of a client's topics at once.
  void leaveSome(const ClientPtr& c);
  // Drops `t` when its last subscriber left; under `mu_`.
  void release(Topic* t);

  ServerPtr server_;
  std::shared_ptr<Broker> broker_;
  std::shared_ptr<FanoutStats> stats_ = std::make_shared<FanoutStats>();
  mutable std::mutex mu_;
  std::unordered_map<std::string, Topic, NameHash, std::equal_to<>> topics_;
  // The topics of each subscribed client, so that its stop costs one step per topic it is in.
  std::unordered_map<const Client*, std::vector<Topic*>> memberships_;
  // The publication allowance of each client that published while a rate is set.
  std::unordered_map<const Client*, Bucket> buckets_;
  TopicLimits limits_;
  Counts counts_;
};

using TopicsPtr = std::shared_ptr<Topics>;

}  // namespace nubo
