#pragma once
/// Presence: who is in each topic, as the application names its members. One node keeps its
/// own members in memory; a broker that shares presence adds every other node's, and tells
/// this node when theirs come and go. Used through `Topics` (`Enter`, `PresenceOf`).

#include "rpc/broker.hpp"
#include "rpc/client.hpp"
#include "rpc/error.hpp"
#include "rpc/fanout.hpp"
#include "rpc/server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nubo {

/// The notify a watching member gets for each member that comes or goes. Its body: the
/// topic after its length byte, the kind (1: joined, 0: left, 2: events may have been missed,
/// ask again; then no id or info), the member's id after its length byte, then its info to
/// the end.
inline constexpr std::string_view PresenceMethod = "/nubo.presence";

/// The longest info a member may be present with, in bytes.
inline constexpr std::size_t MaxPresenceInfo = 255;

extern const Error ErrPresenceOff;        // "presence: off (--presence-ttl)"
extern const Error ErrPresenceInfo;       // "presence: info longer than 255 bytes"
extern const Error ErrPresenceNotMember;  // "presence: not a member of the topic"

struct PresenceOptions {
  /// Presence is off while this is 0. With a broker that shares presence, a node that stops
  /// refreshing its entries (it died) has its members gone from every list within this time.
  std::chrono::milliseconds ttl{0};
  /// Members one query lists at most, whatever it asks for.
  std::size_t maxList = 1000;
};

/// One presence event read back from a `PresenceMethod` body; nothing when it is not one.
struct PresenceEvent {
  std::string_view topic;
  bool joined = false;
  bool stale = false;  // kind 2: the watcher may have missed events
  std::string_view id;
  std::string_view info;
};
std::optional<PresenceEvent> ReadPresenceEvent(std::span<const std::uint8_t> body);

class Presence : public std::enable_shared_from_this<Presence> {
 public:
  Presence(ServerPtr server, std::shared_ptr<Broker> broker, PresenceOptions opts);
  /// Connects to the broker; once, after construction.
  void Attach();

  const PresenceOptions& Options() const noexcept { return opts_; }

  /// Makes `c` present in `topic` as `info`; with `watch` it gets the topic's events. Again
  /// with other info: a join event with the new info. The caller checked the membership and
  /// holds the lock that `Leave` is called under.
  Error Enter(const ClientPtr& c, std::string_view topic, std::string_view info, bool watch);
  /// `c` left `topic` (or stopped): gone from it, a leave event where it was present.
  void Leave(const Client* c, std::string_view topic);
  /// Who is in `topic`: every node's members through the broker, else (or while it is away)
  /// this node's. `done` runs once, on no particular thread.
  void Query(std::string_view topic, std::size_t limit, Broker::PresenceDone done);
  /// The members of `topic` on this node.
  std::size_t Here(std::string_view topic) const;

 private:
  struct Entry {
    std::string id;
    std::string info;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>()(s);
    }
  };
  struct Room {
    std::unordered_map<const Client*, Entry> members;
    FanoutSet watchers;
  };

  // Under `mu_`: the event to this node's watchers of `topic`.
  void tell(Room& room, std::string_view topic, std::uint8_t kind, std::string_view id,
            std::string_view info);
  void remote(std::string_view topic, bool joined, std::string_view id, std::string_view info);
  void stale(std::string_view topic);
  PresenceList local(std::string_view topic, std::size_t limit) const;
  std::vector<std::pair<std::string, std::vector<PresenceMember>>> snapshot() const;
  std::string idOf(const Client* c);

  ServerPtr server_;
  std::shared_ptr<Broker> broker_;
  PresenceOptions opts_;
  std::string node_;  // names this node's members: their ids start with it
  std::shared_ptr<FanoutStats> stats_ = std::make_shared<FanoutStats>();
  mutable std::mutex mu_;
  std::unordered_map<std::string, Room, NameHash, std::equal_to<>> rooms_;
  // One id per connection, whatever the topics it is present in; with the count of them.
  std::unordered_map<const Client*, std::pair<std::string, std::size_t>> ids_;
  std::uint64_t next_ = 0;
};

}  // namespace nubo
