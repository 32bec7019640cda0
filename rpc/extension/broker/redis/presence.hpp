#pragma once
/// Presence kept in Redis. Each node keeps, per topic, one hash of its present members (the
/// member's id → its info) and its entry in the topic's sorted set of nodes, scored by when
/// it expires. The node refreshes its score three times per TTL; a node that stops doing so
/// is out of every count at once when its score passes, and the first live node to refresh
/// the topic after that removes its hash and publishes a leave event for each of its members.
/// A count costs one HLEN per live node, a refresh one script per topic the node is in, not
/// one per member; a list is bounded by its limit.
///
/// Keys: "<prefix>{topic}:pn" (the nodes), "<prefix>{topic}:p:<node>" (a node's members), all
/// in the topic's cluster slot. Events go on the topic's channel as version 3: the version,
/// the kind (1 joined, 0 left), the id's length, the id, the info.

#include "rpc/broker.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct redisReply;

namespace nubo::redis {

/// Sends a command; its handler gets the reply, or nullptr when the link ended first.
using ReplyHandler = std::function<void(const redisReply*)>;
using CommandFn = std::function<void(std::span<const std::string_view> argv, ReplyHandler)>;
/// The channel a topic's publications go on.
using ChannelFn = std::function<std::string(std::string_view topic)>;

class PresenceKeeper {
 public:
  static constexpr std::uint8_t EventVersion = 3;

  /// Every call is made on the broker's strand; `command` is only called while Redis is up.
  /// `sharded`: events go out with SPUBLISH (a Redis Cluster's sharded pub/sub).
  PresenceKeeper(std::string prefix, std::chrono::milliseconds ttl, CommandFn command,
                 ChannelFn channel, std::function<void(std::string_view why)> reject,
                 bool sharded = false);

  void Attach(std::string node, Broker::PresenceSink sink, Broker::PresenceStale stale,
              Broker::PresenceSnapshot snapshot);
  bool Attached() const noexcept { return static_cast<bool>(sink_); }
  /// How often `Refresh` is due.
  std::chrono::milliseconds Interval() const noexcept { return ttl_ / 3; }

  /// A member of this node came or went; sent now when `up`, else with the next `Register`.
  void Changed(bool up, std::string_view topic, bool joined, std::string_view id,
               std::string_view info, std::size_t here);
  /// Redis is (back) up: this node's members of every topic are written again, and its
  /// entries that are no longer true removed (with their events).
  void Register();
  /// Keeps this node's entries alive, and removes those of nodes that stopped.
  void Refresh();
  void Query(const std::string& topic, std::size_t limit, Broker::PresenceDone done);
  /// The channel of `topic` is (again) subscribed: events published before may not have come.
  void Subscribed(std::string_view topic) {
    if (stale_) stale_(topic);
  }
  /// A version-3 message from the channel of `topic`.
  void OnEvent(std::string_view topic, std::string_view payload);

 private:
  std::string base(std::string_view topic) const;
  void sync(const std::string& topic, const std::vector<PresenceMember>& members);
  // Checks a script's answer: an error is rejected (counted, logged once per interval).
  void checked(const redisReply* r, std::string_view what);

  std::string prefix_;
  std::chrono::milliseconds ttl_;
  CommandFn command_;
  ChannelFn channel_;
  std::function<void(std::string_view)> reject_;
  // The scripts, with the publish command the broker's channels take.
  std::string changeScript_, refreshScript_, syncScript_;
  std::string node_;
  Broker::PresenceSink sink_;
  Broker::PresenceStale stale_;
  Broker::PresenceSnapshot snapshot_;
  // This node's present members per topic, counted: the topics its refresh covers. A topic
  // whose count fell to 0 while Redis was away stays until `Register` clears it there.
  std::unordered_map<std::string, std::size_t> topics_;
};

}  // namespace nubo::redis
