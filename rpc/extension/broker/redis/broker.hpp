#pragma once
/// A broker on Redis pub/sub: each node publishes to the channel of a topic and subscribes to
/// it while it has subscribers of the topic. Its two connections to Redis (plain TCP or TLS)
/// run on the given executor (no thread of its own).
///
/// Delivery is at most once. A node serves its own subscribers directly, so local delivery
/// goes on while Redis is down; what is published during an outage does not reach the other
/// nodes, and is not sent later. The node logs the outage once, reconnects with growing
/// delays and subscribes again to the channels it needs.

#include "rpc/broker.hpp"
#include "rpc/extension/broker/redis/presence.hpp"
#include "rpc/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

struct redisReply;

namespace boost::asio::ssl {
class context;
}

namespace nubo::redis {

class Link;

namespace asio = boost::asio;

/// A Redis server address from "redis://[user[:password]@]host[:port]" (port 6379 when
/// absent; user and password percent-decoded), "rediss://..." for TLS, or a Redis Cluster's
/// nodes to read the slot map from: "redis-cluster://[user[:password]@]host:port,host:port".
struct Url {
  std::string host;
  std::uint16_t port = 6379;
  std::string user;
  std::string password;
  bool tls = false;
  bool cluster = false;
  /// A cluster's nodes, the first one (`host`, `port`) included.
  std::vector<std::pair<std::string, std::uint16_t>> nodes;
  /// The URL without the password, for log lines.
  std::string String() const;
};

/// Parses `text`; a bad URL gives an error whose text says why, for a one-line message. Neither
/// the error nor anything else repeats the password.
std::pair<Url, Error> ParseUrl(std::string_view text);

struct Options {
  /// A numeric IP address: names are resolved before, so that no lookup blocks the loop.
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  /// With a password, each connection authenticates first (`AUTH [user] password`, Redis 6
  /// ACL users or `requirepass`); a refusal is an outage like any other, retried. Never logged.
  std::string user;
  std::string password;
  /// TLS when set (`TlsContext` in link.hpp makes one); `serverName` is the name the server's
  /// certificate must carry, the URL's host.
  std::shared_ptr<asio::ssl::context> tls;
  std::string serverName;
  /// A Redis Cluster, its slot map read from any of `seeds` (numeric addresses; `host` and
  /// `port` when empty): each topic's channel and keys are on the shard of the topic's hash
  /// slot, over sharded pub/sub (Redis 7), and the map is read again whenever a master is lost
  /// or a reply says a slot moved.
  bool cluster = false;
  std::vector<std::pair<std::string, std::uint16_t>> seeds;
  /// The map is also read this often, for a master that stalls without its connections ending.
  std::chrono::milliseconds clusterRefresh{5000};
  /// Channel of a topic: prefix + topic name.
  std::string prefix = "nubo:";
  /// Delay before the first reconnect attempt, doubled after each failure up to `maxRetry`.
  std::chrono::milliseconds minRetry{100};
  std::chrono::milliseconds maxRetry{1000};
  /// A connection that is not up within this time is given up and retried.
  std::chrono::milliseconds connectTimeout{2000};
  /// Publishes sent and not yet acknowledged; past it, publishes are dropped (and counted)
  /// rather than buffered without bound while Redis is slow.
  std::size_t maxPending = 65536;
  /// Bytes of publishes held for Redis (waiting to be written, or written and not yet
  /// acknowledged); a publish that would go past it is refused with `ErrBrokerFull`. 0: no cap.
  std::size_t maxBuffer = 0;
  /// Largest body of a publish received from Redis; a larger one is dropped and counted.
  /// 0: the engine's largest message.
  std::size_t maxBody = 0;
  /// Publishes received that fail the checks are logged at most once per this time.
  std::chrono::milliseconds rejectLogInterval{10000};
  /// Topics as streams in Redis: each publication numbered and kept there by one script
  /// (offset, epoch, history of `historySize` entries, younger than `historyTtl` when set),
  /// and published in the version 2 envelope on the channel prefix + "{topic}".
  bool streams = false;
  std::size_t historySize = 0;
  std::chrono::milliseconds historyTtl{0};
  /// Presence shared through Redis (see presence.hpp) when > 0: a node that stops has its
  /// members gone from the others' lists within this time.
  std::chrono::milliseconds presenceTtl{0};
};

class Broker final : public nubo::Broker, public std::enable_shared_from_this<Broker> {
 public:
  /// A broker whose Redis work runs on a strand of `ex`. Call `Start` to connect.
  static std::shared_ptr<Broker> New(asio::any_io_executor ex, Options opts);
  ~Broker() override;

  /// Connects (and keeps reconnecting) in the background; returns at once.
  void Start();
  /// Closes the connections for good; returns at once.
  void Stop();

  void Attach(Sink sink) override;
  void Watch(const std::string& topic) override;
  void Unwatch(const std::string& topic) override;
  Error Publish(std::string_view topic, std::string_view method,
                std::span<const std::uint8_t> body) override;
  bool Streams() const noexcept override { return opts_.streams; }
  void AttachStreams(StreamSink sink, SyncHook synced) override;
  Error PublishStream(std::string_view topic, std::string_view method,
                      std::span<const std::uint8_t> body, PublishDone& done) override;
  void Fetch(const std::string& topic, std::uint64_t after, std::size_t limit, bool tail,
             FetchDone done) override;
  bool SharesPresence() const noexcept override { return presence_ != nullptr; }
  void AttachPresence(std::string node, PresenceSink sink, PresenceStale stale,
                      PresenceSnapshot snapshot) override;
  void PresenceChanged(std::string_view topic, bool joined, std::string_view id,
                       std::string_view info, std::size_t here) override;
  void PresenceQuery(const std::string& topic, std::size_t limit, PresenceDone done) override;

  /// Both connections are up (in a cluster: to every master).
  bool Connected() const noexcept { return up_.load(); }
  /// Publishes not carried to Redis: while it was down, or over `maxPending`.
  std::uint64_t Dropped() const noexcept { return dropped_.load(); }
  /// Publishes of other nodes received.
  std::uint64_t Received() const noexcept { return received_.load(); }
  /// Publishes refused because `maxBuffer` was reached.
  std::uint64_t Refused() const noexcept { return refused_.load(); }
  /// Messages received from Redis that failed the checks (envelope version and length,
  /// method 1 to 127 bytes, topic name, body size) and reached no subscriber.
  std::uint64_t Rejected() const noexcept { return rejected_.load(); }
  /// Bytes of publishes held for Redis now.
  std::uint64_t Buffered() const noexcept { return buffered_.load(); }

 private:
  enum class Sub : std::uint8_t { None, Subscribing, Subscribed, Unsubscribing };
  // One Redis server (a cluster's master): a link for publications and scripts, one for
  // subscriptions.
  struct Shard;
  struct Channel {
    bool wanted = false;
    Sub state = Sub::None;
    Shard* on = nullptr;  // where its subscription was made
  };
  struct StreamPub;
  struct StreamFetch;

  Broker(asio::any_io_executor ex, Options opts);
  // The shard that holds `channel` (its keys too); nullptr when none does now.
  Shard* shardFor(std::string_view channel) const;
  Shard& addShard(const std::string& host, std::uint16_t port);
  void connectShard(Shard& s);
  void shardUp(Shard& s);
  // Ends connection attempt `attempt` of `s` (a late report of an earlier one changes nothing).
  void shardDown(Shard& s, std::string_view why, std::uint64_t attempt);
  void closeShard(Shard& s);
  void updateUp();
  // Another try after a delay that grows with each failure: a reconnect, or in a cluster a
  // new read of the slot map.
  void retryLater();
  void teardown();
  // Cluster: reads the slot map, and applies it.
  void refresh();
  void refreshFailed(std::string_view why);
  void onSlots(const redisReply* reply, const std::string& from);
  // A reply that says the cluster changed (MOVED, ASK, CLUSTERDOWN, TRYAGAIN): the map is read
  // again. True when it was one.
  bool redirected(const redisReply* reply);
  void mapChanged();
  void reconcile(const std::string& channel);
  void onSubscribeReply(const redisReply* reply);
  void onStreamPubReply(StreamPub& pub, const redisReply* reply);
  static void onFetchReply(StreamFetch& fetch, const redisReply* reply);
  void onMessage(std::string_view channel, std::string_view payload);
  // Counts and (at most once per interval) logs a received message that failed the checks.
  void reject(std::string_view why);
  void sendPublish(std::string payload, std::string channel);
  // The channel of `topic`, and the topic of a channel (empty when it is none of ours).
  std::string channelOf(std::string_view topic) const;
  std::string_view topicOf(std::string_view channel) const;
  void onStreamMessage(std::string_view topic, std::string_view payload);
  std::string newEpoch();
  void unbuffer(std::size_t bytes) noexcept;
  // On the strand: one command on the publishing link; `done` gets its reply, or nullptr
  // when Redis is away or the link ends first.
  void command(std::span<const std::string_view> argv, ReplyHandler done);
  void refreshPresence();

  asio::any_io_executor strand_;
  Options opts_;
  std::string url_;
  // Topics' channels carry the hash tag: "nubo:{topic}".
  bool braced_ = false;
  std::array<std::uint8_t, 16> nodeId_{};
  Sink sink_;
  StreamSink streamSink_;
  SyncHook synced_;

  // On the strand only.
  std::map<std::string, std::unique_ptr<Shard>> shards_;  // by "host:port"
  std::vector<Shard*> slots_;  // a cluster's 16384 slots; one for a single Redis
  std::shared_ptr<Link> asking_;  // a seed asked for the slot map while no shard is up
  std::vector<std::pair<std::string, std::uint16_t>> known_;  // where the map may be read
  std::size_t nextKnown_ = 0;
  bool refreshing_ = false;
  std::uint64_t refreshes_ = 0;  // the read of the map in progress; older answers are late
  std::string refreshFrom_;      // the master it was asked of ("" for a seed)
  bool retryPending_ = false;
  std::chrono::steady_clock::time_point refreshed_{};
  asio::steady_timer retry_;
  asio::steady_timer refreshTimer_;
  asio::steady_timer mapTimer_;
  std::unique_ptr<PresenceKeeper> presence_;
  asio::steady_timer presenceTimer_;
  std::unordered_map<std::string, Channel> channels_;
  std::size_t pending_ = 0;
  int failures_ = 0;
  bool outageLogged_ = false;  // of the cluster as a whole: no node answers
  bool stopped_ = false;
  std::chrono::steady_clock::time_point rejectLogged_{};
  std::uint64_t rejectedSinceLog_ = 0;

  // Every shard of the map is up / at least one is.
  std::atomic<bool> reachable_{false};
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::uint64_t> buffered_{0};
};

}  // namespace nubo::redis
