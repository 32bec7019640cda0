#pragma once
/// Topics: named groups of clients that a publish reaches as one notify. A client that stops
/// leaves its topics by itself. With a broker other than the in-process one, a publish on any
/// node reaches the topic's subscribers on every node.

#include "rpc/broker.hpp"
#include "rpc/client.hpp"
#include "rpc/error.hpp"
#include "rpc/fanout.hpp"
#include "rpc/presence.hpp"
#include "rpc/server.hpp"
#include "rpc/util/value.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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
extern const Error ErrNoHistory;        // "topic: positions need a history (--history-size)"

/// The notify a positioned member gets when it joins and whenever its stream's continuity
/// changes (see `JoinStatus`); its body holds the envelope's prefix, then the status byte and
/// the count of publications replayed (8 bytes, little-endian).
inline constexpr std::string_view TopicStateMethod = "/nubo.topic";

/// How a positioned join went, as the member's state notify and `Recovery` say.
enum class JoinStatus : std::uint8_t {
  Fresh = 0,         // joined without a position: publications after `position` follow
  Recovered = 1,     // every publication after the given position follows, replayed first
  NotRecovered = 2,  // what was missed is not in the history: reload, then `position` on
};

/// The outcome of a positioned join.
struct Recovery {
  JoinStatus status = JoinStatus::Fresh;
  std::uint64_t missed = 0;  // publications replayed
  StreamPosition position;   // where the member continues from (its last offset)
};

/// How much of each topic's stream is kept for members that come back; each 0 means none.
struct HistoryOptions {
  /// Publications kept per topic; 0: no history, and no positions (the wire as without).
  std::size_t size = 0;
  /// Age past which a publication is no longer replayed; 0: kept until pushed out by size.
  std::chrono::milliseconds ttl{0};
  /// Publications one join may replay; a larger gap is "not recovered". 0: `size`.
  std::size_t maxRecovery = 0;
};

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
  /// Sets the history and turns positions on (with `size` > 0); before serving.
  void SetHistory(const HistoryOptions& history);
  const HistoryOptions& History() const noexcept { return history_; }
  /// Publications carry positions and may be recovered.
  bool Positioned() const noexcept { return history_.size != 0; }

  /// Turns presence on (with `ttl` > 0); before serving.
  void SetPresence(const PresenceOptions& opts);
  bool PresenceOn() const noexcept { return presence_ != nullptr; }
  /// Makes `c`, a member of `topic`, present there as `info` (how the application names it:
  /// a user name, a token's subject) until it leaves the topic or stops; with `watch` it also
  /// gets a `PresenceMethod` notify for each member that comes or goes, on any node. Again
  /// with other info, a join event tells the new info. Errors: `ErrPresenceOff`,
  /// `ErrPresenceNotMember`, `ErrPresenceInfo`, a bad topic name.
  Error Enter(const ClientPtr& c, std::string_view topic, std::string_view info,
              bool watch = false);
  /// Who is in `topic` on every node: the count and up to `limit` members (capped by
  /// `PresenceOptions::maxList`). While the broker is away, this node's members, marked
  /// `local`. `done` runs once, on no particular thread.
  void PresenceOf(std::string_view topic, std::size_t limit, Broker::PresenceDone done);
  /// That for a coroutine: resumes on its executor.
  asio::awaitable<std::pair<PresenceList, Error>> Members(std::string topic, std::size_t limit) {
    return awaitCallback<std::pair<PresenceList, Error>>(
        [self = shared_from_this(), topic = std::move(topic),
         limit](std::function<void(std::pair<PresenceList, Error>)> finish) {
          self->PresenceOf(topic, limit, [finish](PresenceList l, Error e) {
            finish(std::pair<PresenceList, Error>{std::move(l), e});
          });
        });
  }

  /// Adds `c` to `topic`; subscribing again changes nothing. A stopped client gets
  /// `ErrClientStopped`; a bad name `ErrTopicEmpty` or `ErrTopicTooLong`; a client in
  /// `maxTopics` topics already `ErrTopicLimit`.
  Error Subscribe(const ClientPtr& c, std::string_view topic);
  /// Adds `c` to `topic` as a positioned member: it gets the state notify, then what it
  /// missed after `since` (when given and still kept), then every publication live, each as a
  /// positioned notify. `done` gets the outcome once it is known, on no particular thread; an
  /// error returned here (those of `Subscribe`, `ErrNoHistory`) means it never runs. A member
  /// already in the topic joins again from the new position.
  using JoinDone = std::function<void(const Recovery&, Error)>;
  Error SubscribeAt(const ClientPtr& c, std::string_view topic,
                    const std::optional<StreamPosition>& since, JoinDone done = {});
  /// `SubscribeAt` for a coroutine: resumes on its executor with the outcome.
  asio::awaitable<std::pair<Recovery, Error>> Join(const ClientPtr& c, std::string_view topic,
                                                   std::optional<StreamPosition> since) {
    return awaitCallback<std::pair<Recovery, Error>>(
        [self = shared_from_this(), c, t = std::string(topic),
         since](std::function<void(std::pair<Recovery, Error>)> finish) {
          const Error err = self->SubscribeAt(c, t, since, [finish](const Recovery& r, Error e) {
            finish(std::pair<Recovery, Error>{r, e});
          });
          if (err) finish(std::pair<Recovery, Error>{Recovery{}, err});
        });
  }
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
  /// `PublishBytes` that also tells where the publication went: `done` runs once (on no
  /// particular thread) with its position (none without history) or the error, once the
  /// broker that numbers it confirmed it.
  using PublishDone = Broker::PublishDone;
  void PublishBytes(std::string_view topic, std::string_view method,
                    std::span<const std::uint8_t> body, const Client* from, PublishDone done);
  /// That for a coroutine: resumes on its executor with the position or the error.
  asio::awaitable<std::pair<StreamPosition, Error>> Published(std::string topic,
                                                             std::string method,
                                                             std::string body,
                                                             ClientPtr from = nullptr) {
    return awaitCallback<std::pair<StreamPosition, Error>>(
        [self = shared_from_this(), topic = std::move(topic), method = std::move(method),
         body = std::move(body), from](std::function<void(std::pair<StreamPosition, Error>)> finish) {
          self->PublishBytes(topic, method,
                             std::span(reinterpret_cast<const std::uint8_t*>(body.data()),
                                       body.size()),
                             from.get(), [finish](const StreamPosition& p, Error e) {
                               finish(std::pair<StreamPosition, Error>{p, e});
                             });
        });
  }

  /// The position of `topic`'s stream on this node (offset 0 and no epoch before any).
  StreamPosition Position(std::string_view topic) const;

  /// Subscriptions and publications refused by the limits, and bad ones from the broker.
  TopicRefusals Refused() const noexcept;

  /// Messages queued to subscribers of this node, and messages a full queue missed.
  std::uint64_t Delivered() const noexcept { return stats_->delivered.load(); }
  std::uint64_t Missed() const noexcept { return stats_->missed.load(); }
  /// Runs for each miss, on the subscriber's event loop. Set before the first publish.
  void HandleMissed(MessageHook h) { stats_->onMiss = std::move(h); }

  /// Checks a topic name.
  static Error Check(std::string_view topic) noexcept;

  /// A positioned notify's envelope read back: the header's sequence is the offset, the body
  /// starts with the topic and the epoch, each after its length byte. Nothing when `msg` is
  /// not one.
  struct Envelope {
    std::string_view topic;
    std::string_view epoch;
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> body;
  };
  static std::optional<Envelope> ReadEnvelope(const Message& msg);

  Topics(const Topics&) = delete;
  Topics& operator=(const Topics&) = delete;
  ~Topics();

 private:
  // A kept publication: the positioned message, which members and replays share.
  struct Entry {
    std::uint64_t offset = 0;
    std::int64_t timeMs = 0;
    MessagePtr msg;
    std::size_t prefix = 0;  // bytes of the envelope before the application's body
  };
  struct Waiting {
    ClientPtr client;
    std::optional<StreamPosition> since;
    JoinDone done;
  };
  // A topic's stream as this node knows it.
  struct Stream {
    std::string epoch;
    std::uint64_t top = 0;  // the last offset delivered here
    std::deque<Entry> ring;  // the last publications, offsets contiguous up to `top`
    // From a broker with streams: the epoch and top came from it, and a fetch is out.
    bool ready = false;
    bool fetching = false;
    bool refetch = false;
    bool lost = false;  // members are told "not recovered" when the next fetch lands
    std::map<std::uint64_t, std::pair<std::string, Entry>> held;  // arrivals ahead of `top`
  };
  struct Topic {
    std::string name;
    FanoutSet set;
    FanoutSet pset;  // positioned members
    std::vector<Waiting> waiting;  // positioned joins waiting for the broker
    Stream* stream = nullptr;
    bool Empty() const { return set.Empty() && pset.Empty() && waiting.empty(); }
  };
  // Callbacks run after the lock is released.
  using Later = std::vector<std::function<void()>>;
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
  // Delivers to this node's members; with history here, numbers and keeps it too.
  StreamPosition deliverLocked(std::string_view topic, std::string_view method,
                               std::span<const std::uint8_t> body);
  // A publish; `done` (when set) runs once, after the lock, with where it went.
  Error publishThen(std::string_view topic, std::string_view method,
                    std::span<const std::uint8_t> body, const Client* from, PublishDone done);
  // Under the lock it takes: takes `done` when the broker will run it.
  Error publish(std::string_view topic, std::string_view method,
                std::span<const std::uint8_t> body, const Client* from, PublishDone& done,
                StreamPosition& pos);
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
  // Removes `c` from `t`'s member sets and waiting joins; whether it was there.
  bool removeMember(Topic* t, const Client* c);

  // Streams, all under `mu_`.
  Stream& streamOf(const std::string& name);
  void trim(Stream& s, std::int64_t nowMs);
  Entry makeEntry(std::string_view topic, std::string_view epoch, std::uint64_t offset,
                  std::int64_t timeMs, std::string_view method,
                  std::span<const std::uint8_t> body) const;
  MessagePtr stateMessage(std::string_view topic, const Stream& s, JoinStatus status,
                          std::uint64_t offset, std::uint64_t missed) const;
  // Keeps `e` as `t`'s newest and delivers it to its members.
  void deliverEntry(Topic& t, Stream& s, Entry e);
  // Serves a positioned join on a stream whose state is known; `fetched` says the stream was
  // just read from the broker (a position ahead of it is then in the future).
  void join(Topic& t, Stream& s, Waiting w, bool fetched, Later& later);
  void tellLost(Topic& t, Stream& s);
  void startFetch(Topic& t, Stream& s);
  void fetched(const std::string& name, bool tail, StreamRange r);
  void arrive(std::string_view topic, std::uint64_t offset, std::string_view epoch,
              std::int64_t timeMs, std::string_view method, std::span<const std::uint8_t> body);
  void synced(std::string_view topic);
  void drainHeld(Topic& t, Stream& s);
  void sweep(std::int64_t nowMs);
  // A bad position from a member, logged at most once per interval.
  void badPosition(std::string_view why);

  // An awaitable of what `start` hands its callback. Not a coroutine itself: what it needs is
  // kept on the heap, never in a coroutine's frame.
  template <class T>
  static asio::awaitable<T> awaitCallback(std::function<void(std::function<void(T)>)> start) {
    using Start = std::function<void(std::function<void(T)>)>;
    auto* call = new Start(std::move(start));
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [](auto handler, Start* call) {
          std::unique_ptr<Start> own(call);
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          (*own)([h, ex](T v) {
            asio::post(ex, [h, v = std::move(v)]() mutable { std::move(*h)(std::move(v)); });
          });
        },
        asio::use_awaitable, call);
  }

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
  HistoryOptions history_;
  // Streams by topic name: with local history they outlive their members; with a broker's
  // they are kept while the topic has members here.
  std::unordered_map<std::string, Stream, NameHash, std::equal_to<>> streams_;
  std::mt19937_64 random_{std::random_device{}()};
  std::int64_t swept_ = 0;
  std::shared_ptr<Presence> presence_;
  std::chrono::steady_clock::time_point badLogged_{};
  std::uint64_t badSinceLog_ = 0;
};

using TopicsPtr = std::shared_ptr<Topics>;

}  // namespace nubo
