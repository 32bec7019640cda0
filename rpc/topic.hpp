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

extern const Error ErrTopicEmpty;    // "topic: empty name"
extern const Error ErrTopicTooLong;  // "topic: name longer than 255 bytes"
extern const Error ErrTopicMethod;   // "topic: method must be 1 to 127 bytes"

class Topics : public std::enable_shared_from_this<Topics> {
 public:
  /// The topics of `server`'s clients, carried to other nodes by `broker` (null: in-process).
  /// Registers a disconnect hook on the server's handler, so it is made before `Serve`.
  static std::shared_ptr<Topics> New(const ServerPtr& server,
                                     std::shared_ptr<Broker> broker = nullptr);

  /// Adds `c` to `topic`; subscribing again changes nothing. A stopped client gets
  /// `ErrClientStopped`; a bad name `ErrTopicEmpty` or `ErrTopicTooLong`.
  Error Subscribe(const ClientPtr& c, std::string_view topic);
  /// Removes `c` from `topic`; nothing when it is not subscribed. A bad name is an error.
  Error Unsubscribe(const ClientPtr& c, std::string_view topic);
  /// Whether `c` is subscribed to `topic` on this node.
  bool Subscribed(const Client* c, std::string_view topic) const;
  /// Subscribers of `topic` on this node.
  std::size_t Subscribers(std::string_view topic) const;

  /// Sends the notify `method` with `body` (as `Context::Write` turns values into bodies) to
  /// every subscriber of `topic`, on this node and through the broker on the others. The
  /// message is built once per node; each subscriber gets it as `PushMsg` with `TimeZero`
  /// would queue it: a full send queue misses it (counted in `Missed`), nothing waits.
  template <class T>
  Error Publish(std::string_view topic, std::string_view method, const T& body) {
    const util::Body b = util::valueBody(server_->Codec.get(), body);
    return PublishBytes(topic, method, b.bytes());
  }
  Error PublishBytes(std::string_view topic, std::string_view method,
                     std::span<const std::uint8_t> body);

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

  Topics(ServerPtr server, std::shared_ptr<Broker> broker);
  // Local delivery of a publish made here or on another node.
  void deliver(std::string_view topic, std::string_view method, std::span<const std::uint8_t> body);
  void deliverLocked(std::string_view topic, std::string_view method,
                     std::span<const std::uint8_t> body);
  void leaveAll(const Client* c);
  // Drops `t` when its last subscriber left; under `mu_`.
  void release(Topic* t);

  ServerPtr server_;
  std::shared_ptr<Broker> broker_;
  std::shared_ptr<FanoutStats> stats_ = std::make_shared<FanoutStats>();
  mutable std::mutex mu_;
  std::unordered_map<std::string, Topic, NameHash, std::equal_to<>> topics_;
  // The topics of each subscribed client, so that its stop costs one step per topic it is in.
  std::unordered_map<const Client*, std::vector<Topic*>> memberships_;
};

using TopicsPtr = std::shared_ptr<Topics>;

}  // namespace nubo
