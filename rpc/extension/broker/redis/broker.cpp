#include "rpc/extension/broker/redis/broker.hpp"

#include "base/strand.hpp"
#include "rpc/log/log.hpp"
#include "rpc/metrics.hpp"
#include "rpc/proto.hpp"
#include "rpc/topic.hpp"

#include "rpc/extension/broker/redis/cluster.hpp"
#include "rpc/extension/broker/redis/link.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstring>
#include <random>
#include <set>

namespace nubo::redis {

namespace {

// A publish on the wire: version, the publishing node, method length, method, body.
constexpr std::uint8_t wireVersion = 1;
// A positioned publication (streams): version, epoch length, epoch, offset and time (8 bytes
// each, little-endian), method length, method, body.
constexpr std::uint8_t streamVersion = 2;

// Numbers, keeps and publishes one publication, atomically. KEYS: stream, offset, epoch,
// master. ARGV: channel, a new epoch should there be none, history size, history age (ms, 0:
// none), method, body, the publish command, the cluster master's node id ("" for a single
// Redis). Answers {offset, epoch}. An epoch that is gone (a Redis that lost its data) starts
// the stream again under a new one; so does a stream made by another master than the one
// running this (a failover: the replica may have missed its master's last writes).
constexpr const char* publishScript = R"lua(
local e = redis.call('GET', KEYS[3])
if ARGV[8] ~= '' then
  local m = redis.call('GET', KEYS[4])
  if m ~= ARGV[8] then
    if m then e = false end
    redis.call('SET', KEYS[4], ARGV[8])
  end
end
if not e then
  e = ARGV[2]
  redis.call('SET', KEYS[3], e)
  redis.call('DEL', KEYS[1], KEYS[2])
end
local n = redis.call('INCR', KEYS[2])
local t = redis.call('TIME')
local ms = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('XADD', KEYS[1], 'MAXLEN', ARGV[3], '0-' .. n, 't', ms, 'm', ARGV[5], 'b', ARGV[6])
local ttl = tonumber(ARGV[4])
if ttl > 0 then
  for i = 1, 100 do
    local first = redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', 1)
    if #first == 0 or tonumber(first[1][2][2]) >= ms - ttl then break end
    redis.call('XDEL', KEYS[1], first[1][1])
  end
end
redis.call(ARGV[7], ARGV[1], struct.pack('<BB', 2, #e) .. e .. struct.pack('<I8I8B', n, ms, #ARGV[5]) .. ARGV[5] .. ARGV[6])
return {n, e}
)lua";

// The stream's epoch and top, and entries: after an offset (oldest first) or the last ones
// (newest first). KEYS: stream, offset, epoch, master. ARGV: a new epoch should there be none,
// after, count, "1" for the last ones, the cluster master's node id (as above).
constexpr const char* fetchScript = R"lua(
local e = redis.call('GET', KEYS[3])
if ARGV[5] ~= '' then
  local m = redis.call('GET', KEYS[4])
  if m ~= ARGV[5] then
    if m then e = false end
    redis.call('SET', KEYS[4], ARGV[5])
  end
end
if not e then
  e = ARGV[1]
  redis.call('SET', KEYS[3], e)
  redis.call('DEL', KEYS[1], KEYS[2])
end
local top = tonumber(redis.call('GET', KEYS[2]) or '0')
local entries
if ARGV[4] == '1' then
  entries = redis.call('XREVRANGE', KEYS[1], '+', '-', 'COUNT', ARGV[3])
else
  entries = redis.call('XRANGE', KEYS[1], '(0-' .. ARGV[2], '+', 'COUNT', ARGV[3])
end
return {e, top, entries}
)lua";

// Reads 8 little-endian bytes, highest first: 01 02 00 00 00 00 00 00 gives 0x0201, which is 513.
// Without the unsigned cast a byte such as 0xFF could spread ones over the higher bits. The caller
// must have checked the length.
std::uint64_t loadLE64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(p[i]);
  return v;
}

// The head of a plain envelope is 18 bytes: version at 0, node id at 1 to 16, method length at 17,
// and the method starts at 18.
constexpr std::size_t idLen = 16;
constexpr std::size_t wireHead = 1 + idLen + 1;

// A view into the reply, gone when hiredis frees it after the callback. Null, integer, array and
// error replies give an empty view.
std::string_view replyText(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
             ? std::string_view(r->str, r->len)
             : std::string_view();
}

}  // namespace

struct Broker::Shard {
  std::string host;
  std::uint16_t port = 0;
  std::string url;  // for log lines
  std::string id;   // a cluster master's node id
  std::shared_ptr<Link> pub;
  std::shared_ptr<Link> sub;
  bool up = false;
  bool outageLogged = false;
  std::uint64_t attempt = 0;
  std::uint64_t failedAttempt = 0;
};

struct Broker::StreamPub {
  std::size_t bytes = 0;
  Broker::PublishDone done;
};

struct Broker::StreamFetch {
  std::string topic;
  bool tail = false;
  Broker::FetchDone done;
  Broker* owner = nullptr;
};

namespace {

std::string hostPort(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

}  // namespace

std::string Url::String() const {
  std::string out = fmt::format("{}://{}{}", cluster ? "redis-cluster" : tls ? "rediss" : "redis",
                                user, user.empty() ? "" : "@");
  if (!cluster || nodes.empty()) return out + hostPort(host, port);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    out += (i ? "," : "") + hostPort(nodes[i].first, nodes[i].second);
  }
  return out;
}

namespace {

// `text` with its %XX escapes decoded; nothing when one is malformed.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned v = 0;
    if (i + 2 >= text.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

// "host[:port]" or "[v6][:port]" into `host` and `port` (kept when absent); why not, if not.
const char* parseHostPort(std::string_view rest, std::string& host, std::uint16_t& portOut) {
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return "unclosed [";
    host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return "text after ]";
    if (!rest.empty()) port = rest.substr(1);
    if (rest.size() == 1) return "empty port";
  } else {
    const auto colon = rest.rfind(':');
    host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return "empty port";
    }
  }
  if (host.empty()) return "no host";
  if (!port.empty()) {
    unsigned p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
      return "bad port";
    }
    portOut = static_cast<std::uint16_t>(p);
  }
  return nullptr;
}

}  // namespace

std::pair<Url, Error> ParseUrl(std::string_view text) {
  const bool tls = text.starts_with("rediss://");
  const bool cluster = text.starts_with("redis-cluster://");
  const std::string_view scheme = tls ? "rediss://" : cluster ? "redis-cluster://" : "redis://";
  // The text as errors show it: a password is never repeated.
  std::string shown(text);
  Url url;
  url.tls = tls;
  url.cluster = cluster;
  std::string_view rest = text.starts_with(scheme) ? text.substr(scheme.size()) : text;
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const auto colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      shown = fmt::format("{}{}:***@{}", text.starts_with(scheme) ? scheme : "",
                          userinfo.substr(0, colon), rest.substr(at + 1));
    }
  }
  const auto bad = [&](std::string_view why) {
    return std::pair<Url, Error>{
        Url{}, Error::New(fmt::format("invalid broker URL \"{}\": {} (want "
                                      "redis[s]://[user[:password]@]host:port or "
                                      "redis-cluster://[user[:password]@]host:port,host:port)",
                                      shown, why))};
  };
  if (!text.starts_with(scheme)) return bad("not a redis:// URL (nor rediss://)");
  if (at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const auto colon = userinfo.find(':');
    const auto user = percentDecoded(userinfo.substr(0, colon));
    const auto password = colon == std::string_view::npos
                              ? std::optional<std::string>(std::string())
                              : percentDecoded(userinfo.substr(colon + 1));
    if (!user || !password) return bad("a bad %-escape before @");
    if (colon != std::string_view::npos && password->empty()) return bad("an empty password");
    url.user = *user;
    url.password = *password;
    rest.remove_prefix(at + 1);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return bad("only a host and a port are taken");
  }
  if (!cluster) {
    if (const char* why = parseHostPort(rest, url.host, url.port)) return bad(why);
    return {std::move(url), Error()};
  }
  while (!rest.empty() || url.nodes.empty()) {
    const std::string_view one = rest.substr(0, rest.find(','));
    std::pair<std::string, std::uint16_t> node{{}, 6379};
    if (const char* why = parseHostPort(one, node.first, node.second)) return bad(why);
    url.nodes.push_back(std::move(node));
    rest.remove_prefix(std::min(rest.size(), one.size() + 1));
  }
  url.host = url.nodes.front().first;
  url.port = url.nodes.front().second;
  return {std::move(url), Error()};
}

std::shared_ptr<Broker> Broker::New(asio::any_io_executor ex, Options opts) {
  return std::shared_ptr<Broker>(new Broker(std::move(ex), std::move(opts)));
}

Broker::Broker(asio::any_io_executor ex, Options opts)
    : strand_(util::StrandOn(ex)),
      opts_(std::move(opts)),
      // With TLS the name checked in the certificate, else the address.
      url_(Url{opts_.tls && !opts_.serverName.empty() ? opts_.serverName : opts_.host, opts_.port,
               opts_.user, {}, opts_.tls != nullptr, opts_.cluster, opts_.seeds}
               .String()),
      braced_(opts_.streams || opts_.cluster),
      retry_(strand_),
      refreshTimer_(strand_),
      mapTimer_(strand_),
      presenceTimer_(strand_) {
  std::random_device rd;
  for (auto& b : nodeId_) b = static_cast<std::uint8_t>(rd());
  if (opts_.cluster) {
    if (opts_.seeds.empty()) opts_.seeds.emplace_back(opts_.host, opts_.port);
    known_ = opts_.seeds;
  } else {
    Shard& one = addShard(opts_.host, opts_.port);
    one.url = url_;
    slots_.push_back(&one);
  }
  if (opts_.presenceTtl.count() > 0) {
    // Called on the strand only; the broker outlives its keeper.
    presence_ = std::make_unique<PresenceKeeper>(
        opts_.prefix, opts_.presenceTtl,
        [this](std::span<const std::string_view> argv, ReplyHandler done) {
          command(argv, std::move(done));
        },
        [this](std::string_view topic) { return channelOf(topic); },
        [this](std::string_view why) { reject(why); }, opts_.cluster);
  }
}

// Posted tasks hold a reference, so none is left by now. `teardown` sets `closing` before it frees
// a link, which makes `onDisconnect` return before it would call `shared_from_this` on a dying
// object.
Broker::~Broker() { teardown(); }

void Broker::Start() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->stopped_) return;
    if (self->opts_.cluster) {
      self->refresh();
    } else if (!self->slots_[0]->pub) {
      self->connectShard(*self->slots_[0]);
    }
    if (self->presence_) self->refreshPresence();
  });
}

void Broker::refreshPresence() {
  presenceTimer_.expires_after(presence_->Interval());
  presenceTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopped_) return;
    if (self->up_.load()) self->presence_->Refresh();
    self->refreshPresence();
  });
}

void Broker::AttachPresence(std::string node, PresenceSink sink, PresenceStale stale,
                            PresenceSnapshot snapshot) {
  if (presence_) {
    presence_->Attach(std::move(node), std::move(sink), std::move(stale), std::move(snapshot));
  }
}

void Broker::PresenceChanged(std::string_view topic, bool joined, std::string_view id,
                             std::string_view info, std::size_t here) {
  if (!presence_) return;
  asio::post(strand_, [self = shared_from_this(), topic = std::string(topic), joined,
                       id = std::string(id), info = std::string(info), here] {
    self->presence_->Changed(self->up_.load(), topic, joined, id, info, here);
  });
}

void Broker::PresenceQuery(const std::string& topic, std::size_t limit, PresenceDone done) {
  if (!presence_) return done(PresenceList{}, ErrBrokerDown);
  asio::post(strand_, [self = shared_from_this(), topic, limit, done = std::move(done)]() mutable {
    self->presence_->Query(topic, limit, std::move(done));
  });
}

void Broker::command(std::span<const std::string_view> argv, ReplyHandler done) {
  // To the shard of the command's first key: a script's after its key count, else its first
  // argument.
  std::string_view key;
  if (argv.size() > 3 && (argv[0] == "EVAL" || argv[0] == "EVALSHA") && argv[2] != "0") {
    key = argv[3];
  } else if (argv.size() > 1) {
    key = argv[1];
  }
  Shard* shard = shardFor(key);
  if (shard == nullptr || !shard->up) {
    if (done) done(nullptr);
    return;
  }
  shard->pub->Command(argv, std::move(done));
}

void Broker::Stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->retry_.cancel();
    self->refreshTimer_.cancel();
    self->mapTimer_.cancel();
    self->presenceTimer_.cancel();
    self->teardown();
  });
}

// Not posted to the strand although `onMessage` reads `sink_` there: attach before Start.
void Broker::Attach(Sink sink) { sink_ = std::move(sink); }

// Records the wish and lets `reconcile` send what is needed. Watching a topic twice changes
// nothing, and watching while Redis is down is remembered until `linkUp`.
void Broker::Watch(const std::string& topic) {
  asio::post(strand_, [self = shared_from_this(), ch = channelOf(topic)]() {
    self->channels_[ch].wanted = true;
    self->reconcile(ch);
  });
}

void Broker::Unwatch(const std::string& topic) {
  asio::post(strand_, [self = shared_from_this(), ch = channelOf(topic)]() {
    const auto it = self->channels_.find(ch);
    if (it == self->channels_.end()) return;
    it->second.wanted = false;
    self->reconcile(ch);
  });
}

Error Broker::Publish(std::string_view topic, std::string_view method,
                      std::span<const std::uint8_t> body) {
  if (!reachable_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Error();
  }
  std::string channel = channelOf(topic);
  // Counted from here to Redis's acknowledgement: the task, hiredis's output buffer and the
  // socket are what a slow Redis makes the node hold.
  const std::size_t bytes = wireHead + method.size() + body.size() + channel.size();
  const std::uint64_t held = buffered_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (opts_.maxBuffer != 0 && held > opts_.maxBuffer) {
    unbuffer(bytes);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return ErrBrokerFull;
  }
  std::string payload;
  payload.reserve(wireHead + method.size() + body.size());
  payload.push_back(static_cast<char>(wireVersion));
  payload.append(reinterpret_cast<const char*>(nodeId_.data()), nodeId_.size());
  payload.push_back(static_cast<char>(method.size()));
  payload.append(method);
  payload.append(reinterpret_cast<const char*>(body.data()), body.size());
  asio::post(strand_, [self = shared_from_this(), payload = std::move(payload),
                       ch = std::move(channel)]() mutable {
    self->sendPublish(std::move(payload), std::move(ch));
  });
  return Error();
}

std::string Broker::channelOf(std::string_view topic) const {
  if (!braced_) return opts_.prefix + std::string(topic);
  // Braced: the stream's keys and channel share a hash tag, so one cluster shard holds them.
  return fmt::format("{}{{{}}}", opts_.prefix, topic);
}

std::string_view Broker::topicOf(std::string_view channel) const {
  if (!channel.starts_with(opts_.prefix)) return {};
  channel.remove_prefix(opts_.prefix.size());
  if (!braced_) return channel;
  if (channel.size() < 2 || channel.front() != '{' || channel.back() != '}') return {};
  return channel.substr(1, channel.size() - 2);
}

// 64 random bits as 16 hex digits. A fresh one goes with each script call, but the script stores
// it just when the stream has no epoch yet.
std::string Broker::newEpoch() {
  std::random_device rd;
  const std::uint64_t v = static_cast<std::uint64_t>(rd()) << 32 | rd();
  return fmt::format("{:016x}", v);
}

// `sink` gets live publications; `synced` is told when a subscription took effect, so that older
// entries can be fetched from then on. Set before Start, as with Attach.
void Broker::AttachStreams(StreamSink sink, SyncHook synced) {
  streamSink_ = std::move(sink);
  synced_ = std::move(synced);
}

Error Broker::PublishStream(std::string_view topic, std::string_view method,
                            std::span<const std::uint8_t> body, PublishDone& done) {
  // Without Redis there is no offset to give it: refused, so its publisher knows.
  if (!reachable_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return ErrBrokerDown;
  }
  const std::size_t bytes = method.size() + body.size() + 3 * topic.size() + 64;
  const std::uint64_t held = buffered_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (opts_.maxBuffer != 0 && held > opts_.maxBuffer) {
    unbuffer(bytes);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return ErrBrokerFull;
  }
  auto pub = std::make_shared<StreamPub>(StreamPub{bytes, std::move(done)});
  asio::post(strand_, [self = shared_from_this(), topic = std::string(topic),
                       method = std::string(method),
                       body = std::string(reinterpret_cast<const char*>(body.data()), body.size()),
                       pub = std::move(pub)]() mutable {
    const std::string base = self->channelOf(topic);
    Shard* shard = self->shardFor(base);
    if (shard == nullptr || !shard->up) {
      self->unbuffer(pub->bytes);
      pub->done(StreamPosition{}, ErrBrokerDown);
      return;
    }
    const std::string keys[4] = {base + ":s", base + ":n", base + ":e", base + ":m"};
    const std::string epoch = self->newEpoch();
    const std::string size = std::to_string(self->opts_.historySize);
    const std::string ttl = std::to_string(self->opts_.historyTtl.count());
    shard->pub->Command({"EVAL", publishScript, "4", keys[0], keys[1], keys[2], keys[3], base,
                         epoch, size, ttl, method, body,
                         self->opts_.cluster ? "SPUBLISH" : "PUBLISH", shard->id},
                        [b = self.get(), pub = std::move(pub)](const redisReply* reply) {
                          b->onStreamPubReply(*pub, reply);
                        });
  });
  return Error();
}

void Broker::onStreamPubReply(StreamPub& pub, const redisReply* reply) {
  unbuffer(pub.bytes);
  if (reply == nullptr) {
    // Sent, and the connection went before the answer: Redis may have made it.
    pub.done(StreamPosition{}, ErrBrokerLost);
    return;
  }
  // Not run where it went: nobody got it.
  if (redirected(reply)) {
    pub.done(StreamPosition{}, ErrBrokerDown);
    return;
  }
  if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
      reply->element[0]->type == REDIS_REPLY_INTEGER && !replyText(reply->element[1]).empty()) {
    pub.done(StreamPosition{static_cast<std::uint64_t>(reply->element[0]->integer),
                             std::string(replyText(reply->element[1]))},
              Error());
    return;
  }
  const std::string_view why = reply->type == REDIS_REPLY_ERROR
                                   ? std::string_view(reply->str, reply->len)
                                   : std::string_view("an answer of another shape");
  reject(fmt::format("a publication refused: {}", why));
  pub.done(StreamPosition{}, Error::New(fmt::format("topic: broker refused: {}", why)));
}

void Broker::Fetch(const std::string& topic, std::uint64_t after, std::size_t limit, bool tail,
                   FetchDone done) {
  auto f = std::make_shared<StreamFetch>(StreamFetch{topic, tail, std::move(done), this});
  asio::post(strand_, [self = shared_from_this(), after, limit, f = std::move(f)]() mutable {
    const std::string base = self->channelOf(f->topic);
    Shard* shard = self->shardFor(base);
    if (shard == nullptr || !shard->up) {
      f->done(StreamRange{ErrBrokerDown, {}, 0, {}});
      return;
    }
    const std::string keys[4] = {base + ":s", base + ":n", base + ":e", base + ":m"};
    const std::string epoch = self->newEpoch();
    const std::string from = std::to_string(after);
    const std::string count = std::to_string(std::max<std::size_t>(limit, 1));
    const char* last = f->tail ? "1" : "0";
    shard->pub->Command({"EVAL", fetchScript, "4", keys[0], keys[1], keys[2], keys[3], epoch, from,
                         count, last, shard->id},
                        [f = std::move(f)](const redisReply* reply) { onFetchReply(*f, reply); });
  });
}

void Broker::onFetchReply(StreamFetch& fetch, const redisReply* reply) {
  StreamFetch* f = &fetch;
  StreamRange range;
  if (reply == nullptr || f->owner->redirected(reply)) {
    range.err = ErrBrokerDown;
    f->done(std::move(range));
    return;
  }
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3 ||
      replyText(reply->element[0]).empty() || replyText(reply->element[0]).size() > 255 ||
      reply->element[1]->type != REDIS_REPLY_INTEGER || reply->element[1]->integer < 0 ||
      reply->element[2]->type != REDIS_REPLY_ARRAY) {
    const std::string_view why = reply->type == REDIS_REPLY_ERROR
                                     ? std::string_view(reply->str, reply->len)
                                     : std::string_view("an answer of another shape");
    f->owner->reject(fmt::format("a stream that cannot be read: {}", why));
    range.err = Error::New(fmt::format("topic: broker's stream unreadable: {}", why));
    f->done(std::move(range));
    return;
  }
  range.epoch = replyText(reply->element[0]);
  range.top = static_cast<std::uint64_t>(reply->element[1]->integer);
  const redisReply* list = reply->element[2];
  range.entries.reserve(list->elements);
  for (std::size_t i = 0; i < list->elements; ++i) {
    // An entry: ["0-<offset>", ["t", ms, "m", method, "b", body]]. One that is not is left
    // out, which its readers see as a gap.
    const std::size_t at = f->tail ? list->elements - 1 - i : i;
    const redisReply* e = list->element[at];
    const std::string_view id =
        e->type == REDIS_REPLY_ARRAY && e->elements == 2 ? replyText(e->element[0]) : "";
    const redisReply* fields = id.empty() ? nullptr : e->element[1];
    StreamEntry entry;
    bool ok = id.starts_with("0-") && fields && fields->type == REDIS_REPLY_ARRAY &&
              fields->elements == 6;
    if (ok) {
      const auto [p, ec] = std::from_chars(id.data() + 2, id.data() + id.size(), entry.offset);
      ok = ec == std::errc() && p == id.data() + id.size() && entry.offset != 0;
    }
    for (std::size_t k = 0; ok && k < 6; k += 2) {
      const std::string_view name = replyText(fields->element[k]);
      const std::string_view value = replyText(fields->element[k + 1]);
      if (name == "t") {
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(),
                                             entry.timeMs);
        ok = ec == std::errc();
      } else if (name == "m") {
        entry.method = value;
        ok = !value.empty() && value.size() <= MaxMethodLen;
      } else if (name == "b") {
        entry.body = value;
        ok = value.size() <= MaxBodyLen;
      } else {
        ok = false;
      }
    }
    if (!ok) {
      f->owner->reject("an entry of the stream that cannot be read");
      continue;
    }
    range.entries.push_back(std::move(entry));
  }
  f->done(std::move(range));
}

// Layout: version at 0, epoch length at 1, epoch, offset, time, method length, method, body. With
// an epoch of 16 bytes the offset is at 18, the time at 26, the method length at 34 and the method
// at 35. There is no node id in it, so a node's own publications arrive here too.
void Broker::onStreamMessage(std::string_view topic, std::string_view payload) {
  if (payload.size() < 2) return reject(fmt::format("a short envelope of {} bytes", payload.size()));
  const std::size_t el = static_cast<std::uint8_t>(payload[1]);
  const std::size_t fixed = 2 + el + 16 + 1;
  if (el == 0 || payload.size() < fixed) {
    return reject(fmt::format("a short envelope of {} bytes", payload.size()));
  }
  const std::string_view epoch = payload.substr(2, el);
  const std::uint64_t offset = loadLE64(payload.data() + 2 + el);
  const auto timeMs = static_cast<std::int64_t>(loadLE64(payload.data() + 10 + el));
  const std::size_t methodLen = static_cast<std::uint8_t>(payload[fixed - 1]);
  if (methodLen == 0 || methodLen > MaxMethodLen || payload.size() < fixed + methodLen) {
    return reject(fmt::format("a method of {} bytes", methodLen));
  }
  if (offset == 0) return reject("offset 0");
  const std::string_view body = payload.substr(fixed + methodLen);
  const std::size_t maxBody = opts_.maxBody != 0 ? opts_.maxBody : MaxBodyLen - methodLen;
  if (body.size() > maxBody || methodLen + body.size() > MaxBodyLen) {
    return reject(fmt::format("a body of {} bytes", body.size()));
  }
  received_.fetch_add(1, std::memory_order_relaxed);
  if (!streamSink_) return;
  streamSink_(topic, offset, epoch, timeMs, payload.substr(fixed, methodLen),
              std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

void Broker::unbuffer(std::size_t bytes) noexcept {
  buffered_.fetch_sub(bytes, std::memory_order_relaxed);
}

void Broker::sendPublish(std::string payload, std::string channel) {
  const std::size_t bytes = payload.size() + channel.size();
  Shard* shard = shardFor(channel);
  if (shard == nullptr || !shard->up || pending_ >= opts_.maxPending) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    unbuffer(bytes);
    return;
  }
  // The link copies the command into its output; the reply (or the link's end, which runs
  // the callback without one) gives the bytes back.
  ++pending_;
  shard->pub->Command({opts_.cluster ? "SPUBLISH" : "PUBLISH", channel, payload},
                      [this, bytes](const redisReply* r) {
                        if (pending_ > 0) --pending_;
                        unbuffer(bytes);
                        // Sent to a node that no longer holds the slot: lost, and counted.
                        if (r != nullptr && redirected(r)) {
                          dropped_.fetch_add(1, std::memory_order_relaxed);
                        }
                      });
}

Broker::Shard* Broker::shardFor(std::string_view channel) const {
  if (!opts_.cluster) return slots_[0];
  return slots_.empty() ? nullptr : slots_[SlotOf(channel)];
}

Broker::Shard& Broker::addShard(const std::string& host, std::uint16_t port) {
  const std::string key = hostPort(host, port);
  auto& s = shards_[key];
  if (!s) {
    s = std::make_unique<Shard>();
    s->host = host;
    s->port = port;
    s->url = "redis://" + key;
  }
  return *s;
}

void Broker::connectShard(Shard& s) {
  const std::uint64_t n = ++s.attempt;
  const auto open = [&] {
    LinkOptions lo;
    lo.host = s.host;
    lo.port = s.port;
    lo.user = opts_.user;
    lo.password = opts_.password;
    lo.connectTimeout = opts_.connectTimeout;
    lo.tls = opts_.tls;
    lo.serverName = opts_.serverName;
    auto link = Link::New(strand_, std::move(lo));
    // The broker closes its links before a shard goes, and a closed link calls nothing.
    link->OnClose([this, &s, n](std::string_view why) { shardDown(s, why, n); });
    return link;
  };
  s.pub = open();
  s.sub = open();
  s.sub->OnPush([this](const redisReply* r) { onSubscribeReply(r); });
  for (std::shared_ptr<Link> link : {s.pub, s.sub}) {
    link->Connect([this, &s, n](std::string_view why) {
      if (!why.empty()) return shardDown(s, why, n);
      if (s.pub && s.sub && s.pub->Up() && s.sub->Up()) shardUp(s);
    });
    // A link that failed at once has ended this attempt already.
    if (s.failedAttempt == n) return;
  }
}

void Broker::shardUp(Shard& s) {
  s.up = true;
  s.outageLogged = false;
  log::Info("redis broker: connected to {}", s.url);
  updateUp();
  if (!opts_.cluster || up_.load()) failures_ = 0;
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const auto& kv : channels_) names.push_back(kv.first);
  for (const auto& n : names) reconcile(n);
  // Redis may have lost this node's members (restarted empty, a failover) or kept some that
  // left meanwhile: written again as they are now, once every shard is there.
  if (presence_ && presence_->Attached() && up_.load()) presence_->Register();
}

void Broker::shardDown(Shard& s, std::string_view why, std::uint64_t attempt) {
  // One failure per attempt: the second link's news of the same outage finds it handled.
  if (stopped_ || attempt != s.attempt || s.failedAttempt == attempt) return;
  s.failedAttempt = attempt;
  const std::string reason(why);  // `why` may live in a link that is closed now
  closeShard(s);
  if (!s.outageLogged) {
    log::Error("redis broker: {} unavailable: {}; serving local subscribers only, retrying", s.url,
               reason);
    s.outageLogged = true;
  }
  retryLater();
}

void Broker::closeShard(Shard& s) {
  s.up = false;
  // Waiting callbacks run now with no reply; nothing else of a closed link runs.
  for (auto* link : {&s.pub, &s.sub}) {
    if (auto l = std::move(*link)) l->Close();
  }
  // Subscriptions end with the connection; the wanted ones are made again on the next.
  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel& ch = it->second;
    if (ch.on == &s) {
      ch.state = Sub::None;
      ch.on = nullptr;
    }
    it = ch.wanted || ch.state != Sub::None ? std::next(it) : channels_.erase(it);
  }
  updateUp();
}

void Broker::updateUp() {
  bool all = !slots_.empty() && !shards_.empty();
  bool any = false;
  for (const auto& [key, s] : shards_) {
    all = all && s->up;
    any = any || s->up;
  }
  for (const Shard* s : slots_) all = all && s != nullptr;
  up_.store(all);
  reachable_.store(any);
}

void Broker::retryLater() {
  if (retryPending_ || stopped_) return;
  retryPending_ = true;
  const auto delay = std::min<std::chrono::milliseconds>(
      opts_.maxRetry, opts_.minRetry * (1LL << std::min(failures_, 16)));
  ++failures_;
  retry_.expires_after(delay);
  retry_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->retryPending_ = false;
    if (ec || self->stopped_) return;
    if (self->opts_.cluster) {
      self->refresh();
    } else if (!self->slots_[0]->pub) {
      self->connectShard(*self->slots_[0]);
    }
  });
}

void Broker::teardown() {
  up_.store(false);
  reachable_.store(false);
  if (auto l = std::move(asking_)) l->Close();
  for (auto& [key, s] : shards_) closeShard(*s);
}

void Broker::refresh() {
  if (refreshing_ || stopped_) return;
  refreshing_ = true;
  refreshed_ = std::chrono::steady_clock::now();
  // A node that does not answer (a network cut, not yet seen as one) holds up no more than this.
  const std::uint64_t n = ++refreshes_;
  refreshTimer_.expires_after(opts_.connectTimeout);
  refreshTimer_.async_wait([self = shared_from_this(), n](const boost::system::error_code& ec) {
    if (ec || !self->refreshing_ || self->refreshes_ != n) return;
    constexpr std::string_view why = "no answer to CLUSTER SLOTS in time";
    if (auto l = std::move(self->asking_)) l->Close();
    self->refreshFailed(why);
    // A master that does not answer is taken as lost, so the next read asks another node.
    if (const auto it = self->shards_.find(self->refreshFrom_); it != self->shards_.end()) {
      self->shardDown(*it->second, why, it->second->attempt);
    }
  });
  const auto answered = [this, n](std::string from) {
    return [this, n, from = std::move(from)](const redisReply* r) {
      if (refreshing_ && refreshes_ == n) onSlots(r, from);
    };
  };
  // Any master that is up knows the map; with none, the seeds and the nodes last seen.
  for (const auto& [key, s] : shards_) {
    if (!s->up) continue;
    refreshFrom_ = key;
    s->pub->Command({"CLUSTER", "SLOTS"}, answered(key));
    return;
  }
  refreshFrom_.clear();
  const auto& [host, port] = known_[nextKnown_++ % known_.size()];
  LinkOptions lo;
  lo.host = host;
  lo.port = port;
  lo.user = opts_.user;
  lo.password = opts_.password;
  lo.connectTimeout = opts_.connectTimeout;
  if (auto l = std::move(asking_)) l->Close();
  asking_ = Link::New(strand_, std::move(lo));
  asking_->Connect([this, n, answered, from = hostPort(host, port)](std::string_view why) {
    if (!refreshing_ || refreshes_ != n) return;
    if (!why.empty()) return refreshFailed(fmt::format("{}: {}", from, why));
    asking_->Command({"CLUSTER", "SLOTS"}, answered(from));
  });
}

void Broker::refreshFailed(std::string_view why) {
  refreshing_ = false;
  refreshTimer_.cancel();
  if (!reachable_.load() && !outageLogged_) {
    log::Error("redis broker: {} unavailable: {}; serving local subscribers only, retrying", url_,
               why);
    outageLogged_ = true;
  }
  retryLater();
}

void Broker::onSlots(const redisReply* reply, const std::string& from) {
  if (auto l = std::move(asking_)) l->Close();
  if (stopped_) return;
  if (reply == nullptr) return refreshFailed(fmt::format("{}: connection closed", from));
  const auto ranges = ParseSlots(reply, from);
  if (!ranges || ranges->empty()) {
    return refreshFailed(fmt::format(
        "{}: CLUSTER SLOTS answered {}", from,
        reply->type == REDIS_REPLY_ERROR ? std::string_view(reply->str, reply->len)
                                         : std::string_view("no slot map")));
  }
  refreshing_ = false;
  refreshTimer_.cancel();
  outageLogged_ = false;
  std::vector<Shard*> slots(ClusterSlots, nullptr);
  std::vector<std::pair<std::string, std::uint16_t>> known = opts_.seeds;
  for (const SlotRange& r : *ranges) {
    Shard& s = addShard(r.host, r.port);
    if (s.id != r.id && s.up) {
      // Another node at the same address: what was made on the one before is not its own.
      closeShard(s);
    }
    s.id = r.id;
    for (std::size_t i = r.first; i <= r.last; ++i) slots[i] = &s;
    known.emplace_back(r.host, r.port);
    for (const std::string& replica : r.replicas) {
      const auto colon = replica.rfind(':');
      known.emplace_back(replica.substr(0, colon),
                         static_cast<std::uint16_t>(std::stoi(replica.substr(colon + 1))));
    }
  }
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  known_ = std::move(known);
  // Masters no longer in the map go, with their links and subscriptions.
  std::set<const Shard*> used(slots.begin(), slots.end());
  std::size_t uncovered = 0;
  for (const Shard* s : slots) uncovered += s == nullptr;
  const bool changed = slots != slots_;
  slots_ = std::move(slots);
  for (auto it = shards_.begin(); it != shards_.end();) {
    if (used.contains(it->second.get())) {
      ++it;
      continue;
    }
    // A master that stalled, or was cut off, without its connections ending: replaced.
    if (it->second->up) log::Warn("redis broker: {} is no longer a master", it->second->url);
    closeShard(*it->second);
    it = shards_.erase(it);
  }
  if (changed) {
    log::Info("redis broker: cluster slot map from {}: {} master(s){}", from, shards_.size(),
              uncovered ? fmt::format(", {} slot(s) without one", uncovered) : std::string());
  }
  for (auto& [key, s] : shards_) {
    if (!s->pub) connectShard(*s);
  }
  updateUp();
  if (uncovered != 0) retryLater();
  // Read again now and then: a master that stops answering is not always a connection lost.
  mapTimer_.expires_after(opts_.clusterRefresh);
  mapTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->stopped_) self->refresh();
  });
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const auto& kv : channels_) names.push_back(kv.first);
  for (const auto& n : names) reconcile(n);
}

bool Broker::redirected(const redisReply* reply) {
  if (!opts_.cluster || reply->type != REDIS_REPLY_ERROR) return false;
  const std::string_view e(reply->str, reply->len);
  if (!e.starts_with("MOVED ") && !e.starts_with("ASK ") && !e.starts_with("CLUSTERDOWN") &&
      !e.starts_with("TRYAGAIN")) {
    return false;
  }
  mapChanged();
  return true;
}

void Broker::mapChanged() {
  // At once, unless the map was just read: then after the usual delay.
  if (std::chrono::steady_clock::now() - refreshed_ < opts_.minRetry) {
    retryLater();
  } else {
    refresh();
  }
}

void Broker::reconcile(const std::string& name) {
  const auto it = channels_.find(name);
  if (it == channels_.end()) return;
  Channel& ch = it->second;
  Shard* target = shardFor(name);
  if (ch.on != nullptr && ch.on != target) {
    // Its slot moved: the subscription left behind hears nothing more.
    ch.state = Sub::None;
    ch.on = nullptr;
  }
  if (target == nullptr || !target->up) {
    if (!ch.wanted && ch.state == Sub::None) channels_.erase(it);
    return;
  }
  // One command per channel in flight: an UNSUBSCRIBE answered after a newer SUBSCRIBE was
  // sent would leave the state wrong.
  const auto confirmed = [this, name](const redisReply* r) {
    if (r == nullptr) return;
    if (r->type != REDIS_REPLY_ERROR) return onSubscribeReply(r);
    // Refused (the slot moved, the cluster is down): made again once the map is read.
    const auto c = channels_.find(name);
    if (c != channels_.end()) {
      c->second.state = Sub::None;
      c->second.on = nullptr;
    }
    if (!redirected(r)) {
      log::Warn("redis broker: subscribing to {} refused: {}", name,
                std::string_view(r->str, r->len));
      retryLater();
    }
  };
  const bool sharded = opts_.cluster;
  if (ch.wanted && ch.state == Sub::None) {
    target->sub->Command({sharded ? "SSUBSCRIBE" : "SUBSCRIBE", name}, confirmed);
    ch.state = Sub::Subscribing;
    ch.on = target;
  } else if (!ch.wanted && ch.state == Sub::Subscribed) {
    target->sub->Command({sharded ? "SUNSUBSCRIBE" : "UNSUBSCRIBE", name}, confirmed);
    ch.state = Sub::Unsubscribing;
  } else if (!ch.wanted && ch.state == Sub::None) {
    channels_.erase(it);
  }
}

void Broker::onSubscribeReply(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
  const std::string_view kind = replyText(reply->element[0]);
  const std::string_view channel = replyText(reply->element[1]);
  if (kind == "message" || kind == "smessage") {
    onMessage(channel, replyText(reply->element[2]));
    return;
  }
  const auto it = channels_.find(std::string(channel));
  if (it == channels_.end()) return;
  Channel& ch = it->second;
  if (kind == "subscribe" || kind == "ssubscribe") {
    ch.state = Sub::Subscribed;
    // From here on its publications come: what was made before is read from the stream.
    if (opts_.streams && ch.wanted && synced_) synced_(topicOf(channel));
    // Presence events too: this node's watchers ask again for who is there.
    if (presence_ && ch.wanted) presence_->Subscribed(topicOf(channel));
  } else if (kind == "unsubscribe" || kind == "sunsubscribe") {
    // Redis's own, when the slot moved while the channel was wanted: subscribed again where
    // the map says.
    if (opts_.cluster && ch.wanted && ch.state == Sub::Subscribed) mapChanged();
    ch.state = Sub::None;
    ch.on = nullptr;
  } else {
    return;
  }
  reconcile(it->first);
}

void Broker::onMessage(std::string_view channel, std::string_view payload) {
  // Redis is a peer like any other: what it hands over passes the checks a client's message
  // does before a member sees it.
  if (!channel.starts_with(opts_.prefix)) return reject("a channel outside the prefix");
  if (presence_ && !payload.empty() &&
      static_cast<std::uint8_t>(payload[0]) == PresenceKeeper::EventVersion) {
    const std::string_view topic = topicOf(channel);
    if (Topics::Check(topic)) return reject(fmt::format("a topic name of {} bytes", topic.size()));
    return presence_->OnEvent(topic, payload);
  }
  if (opts_.streams) {
    const std::string_view topic = topicOf(channel);
    if (Topics::Check(topic)) return reject(fmt::format("a topic name of {} bytes", topic.size()));
    if (payload.empty() || static_cast<std::uint8_t>(payload[0]) != streamVersion) {
      return reject(fmt::format("envelope version {}",
                                payload.empty() ? 0 : static_cast<std::uint8_t>(payload[0])));
    }
    return onStreamMessage(topic, payload);
  }
  if (payload.size() < wireHead) {
    return reject(fmt::format("a short envelope of {} bytes", payload.size()));
  }
  if (static_cast<std::uint8_t>(payload[0]) != wireVersion) {
    return reject(fmt::format("envelope version {}", static_cast<std::uint8_t>(payload[0])));
  }
  // This node's own publishes were delivered here when they were made.
  if (std::memcmp(payload.data() + 1, nodeId_.data(), idLen) == 0) return;
  const std::size_t methodLen = static_cast<std::uint8_t>(payload[wireHead - 1]);
  if (methodLen == 0 || methodLen > MaxMethodLen) {
    return reject(fmt::format("a method of {} bytes", methodLen));
  }
  if (payload.size() < wireHead + methodLen) {
    return reject(fmt::format("a short envelope of {} bytes", payload.size()));
  }
  const std::string_view topic = topicOf(channel);
  if (Topics::Check(topic)) return reject(fmt::format("a topic name of {} bytes", topic.size()));
  const std::string_view body = payload.substr(wireHead + methodLen);
  const std::size_t maxBody = opts_.maxBody != 0 ? opts_.maxBody : MaxBodyLen - methodLen;
  if (body.size() > maxBody || methodLen + body.size() > MaxBodyLen) {
    return reject(fmt::format("a body of {} bytes", body.size()));
  }
  received_.fetch_add(1, std::memory_order_relaxed);
  if (!sink_) return;
  sink_(topic, payload.substr(wireHead, methodLen),
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// Counts each bad message or reply, but logs at most once per `rejectLogInterval`. The first is
// logged at once, as `rejectLogged_` still has its default value; 50 more within the interval are
// added to the next line that gets logged.
void Broker::reject(std::string_view why) {
  rejected_.fetch_add(1, std::memory_order_relaxed);
  if (metrics::Enabled()) metrics::Add(metrics::Counter::TopicRejectedRemote);
  ++rejectedSinceLog_;
  // A flood of bad messages costs one line per interval, not one per message.
  const auto now = std::chrono::steady_clock::now();
  if (rejectLogged_ != std::chrono::steady_clock::time_point{} &&
      now - rejectLogged_ < opts_.rejectLogInterval) {
    return;
  }
  log::Warn("redis broker: dropped {} message(s) from Redis that failed the checks, the last "
            "with {}",
            rejectedSinceLog_, why);
  rejectLogged_ = now;
  rejectedSinceLog_ = 0;
}

}  // namespace nubo::redis
