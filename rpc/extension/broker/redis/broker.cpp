/*
 * Carries topic publications between nodes through Redis, either as plain PUBLISH messages or,
 * with `streams` set, as numbered entries that can be read back later. Publishing, watching and
 * fetching may start on another thread: they post their work to `strand_`, where hiredis, the
 * timers and the channel table are used. Two connections are kept, `pub_` for commands and `sub_`
 * for subscriptions, and both must be ready before `up_` turns true. A failure of either ends in
 * `fail`, which tears both down and retries with a growing delay; `linkUp` then subscribes again
 * to what is still wanted.
 */
#include "rpc/extension/broker/redis/broker.hpp"

#include "base/strand.hpp"
#include "rpc/log/log.hpp"
#include "rpc/metrics.hpp"
#include "rpc/proto.hpp"
#include "rpc/topic.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstring>
#include <random>

namespace nubo::redis {

namespace {

// A publish on the wire: version, the publishing node, method length, method, body.
constexpr std::uint8_t wireVersion = 1;
// A positioned publication (streams): version, epoch length, epoch, offset and time (8 bytes
// each, little-endian), method length, method, body.
constexpr std::uint8_t streamVersion = 2;

// Numbers, keeps and publishes one publication, atomically. KEYS: stream, offset, epoch.
// ARGV: channel, a new epoch should there be none, history size, history age (ms, 0: none),
// method, body. Answers {offset, epoch}. An epoch that is gone (a Redis that lost its data)
// starts the stream again under a new one.
constexpr const char* publishScript = R"lua(
local e = redis.call('GET', KEYS[3])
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
redis.call('PUBLISH', ARGV[1], struct.pack('<BB', 2, #e) .. e .. struct.pack('<I8I8B', n, ms, #ARGV[5]) .. ARGV[5] .. ARGV[6])
return {n, e}
)lua";

// The stream's epoch and top, and entries: after an offset (oldest first) or the last ones
// (newest first). KEYS: stream, offset, epoch. ARGV: a new epoch should there be none, after,
// count, "1" for the last ones.
constexpr const char* fetchScript = R"lua(
local e = redis.call('GET', KEYS[3])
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

// Travels through hiredis as the private data of one EVAL. `bytes` is the exact amount added to
// `buffered_`, so the reply gives back what was taken.
struct StreamPub {
  std::size_t bytes = 0;
  Broker::PublishDone done;
};

// The same for one read. `tail` is kept because the reply to a tail read comes newest first and
// has to be turned round.
struct StreamFetch {
  std::string topic;
  bool tail = false;
  Broker::FetchDone done;
  Broker* owner = nullptr;
};
// The head of a plain envelope is 18 bytes: version at 0, node id at 1 to 16, method length at 17,
// and the method starts at 18.
constexpr std::size_t idLen = 16;
constexpr std::size_t wireHead = 1 + idLen + 1;

// Drives one hiredis connection from the event loop: hiredis says which readiness it wants
// (`addRead`, `delWrite`, ...), the adapter waits for it on the socket and calls back into
// hiredis. hiredis owns the socket; `cleanup` hands it back before hiredis closes it.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(redisAsyncContext* ac, asio::any_io_executor ex, std::weak_ptr<void> owner)
      : ac_(ac), sd_(ex, ac->c.fd), owner_(std::move(owner)) {}

  // The watcher keeps itself alive through `self_`, since hiredis holds just the raw pointer in
  // `ev.data`. The del hooks only clear a flag; a wait already started is left to finish and
  // `ready` then ignores it.
  static void Attach(redisAsyncContext* ac, asio::any_io_executor ex, std::weak_ptr<void> owner) {
    auto w = std::make_shared<Watcher>(ac, std::move(ex), std::move(owner));
    w->self_ = w;
    ac->ev.data = w.get();
    ac->ev.addRead = [](void* p) { static_cast<Watcher*>(p)->want(read_); };
    ac->ev.delRead = [](void* p) { static_cast<Watcher*>(p)->reading_ = false; };
    ac->ev.addWrite = [](void* p) { static_cast<Watcher*>(p)->want(write_); };
    ac->ev.delWrite = [](void* p) { static_cast<Watcher*>(p)->writing_ = false; };
    ac->ev.cleanup = [](void* p) { static_cast<Watcher*>(p)->cleanup(); };
  }

 private:
  static constexpr bool read_ = true;
  static constexpr bool write_ = false;

  void want(bool read) {
    (read ? reading_ : writing_) = true;
    arm(read);
  }

  // Starts at most one wait per direction. The handler holds a shared reference, so the watcher
  // outlives the wait even when `cleanup` drops `self_` first.
  void arm(bool read) {
    bool& waiting = read ? waitingRead_ : waitingWrite_;
    if (waiting || dead_) return;
    waiting = true;
    sd_.async_wait(read ? asio::posix::descriptor_base::wait_read
                        : asio::posix::descriptor_base::wait_write,
                   [self = shared_from_this(), read](const boost::system::error_code& ec) {
                     self->ready(read, ec);
                   });
  }

  // Handles one finished wait and starts the next, as `async_wait` fires just once. The waiting
  // flag is cleared first so that a hook called from inside hiredis can arm again.
  void ready(bool read, const boost::system::error_code& ec) {
    (read ? waitingRead_ : waitingWrite_) = false;
    if (dead_ || ec) return;
    if (!(read ? reading_ : writing_)) return;
    // The broker stays alive while hiredis calls into it.
    auto owner = owner_.lock();
    if (!owner) return;
    if (read) {
      redisAsyncHandleRead(ac_);
    } else {
      redisAsyncHandleWrite(ac_);
    }
    // hiredis may have freed the connection (then `cleanup` ran) or changed what it wants.
    if (!dead_ && (read ? reading_ : writing_)) arm(read);
  }

  // Called by hiredis while it frees the connection. `release` must run before the descriptor is
  // closed, and moving `self_` into a local puts off the destruction of this object to the end of
  // the function.
  void cleanup() {
    dead_ = true;
    reading_ = writing_ = false;
    ac_ = nullptr;
    // hiredis closes the descriptor itself; waits in progress end with operation_aborted.
    sd_.release();
    auto keep = std::move(self_);
  }

  redisAsyncContext* ac_;
  asio::posix::stream_descriptor sd_;
  std::weak_ptr<void> owner_;
  std::shared_ptr<Watcher> self_;  // hiredis's reference, dropped by `cleanup`
  bool reading_ = false;
  bool writing_ = false;
  bool waitingRead_ = false;
  bool waitingWrite_ = false;
  bool dead_ = false;
};

// A view into the reply, gone when hiredis frees it after the callback. Null, integer, array and
// error replies give an empty view.
std::string_view replyText(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
             ? std::string_view(r->str, r->len)
             : std::string_view();
}

}  // namespace

// Per-connection state reached through `ac->data`. `attempt` ties late news to its connect round,
// `ac` is null once hiredis is freeing the context, and `closing` marks an end that `teardown`
// asked for.
struct Broker::Link {
  Broker* owner = nullptr;
  std::uint64_t attempt = 0;
  redisAsyncContext* ac = nullptr;
  bool connected = false;
  bool closing = false;
};

std::string Url::String() const {
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("redis://{}{}{}{}{}:{}", user, user.empty() ? "" : "@", v6 ? "[" : "", host,
                     v6 ? "]" : "", port);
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

}  // namespace

// Splits at the last @ into user info and address, then the address into host and port. A failure
// gives a default Url and an error; a missing port leaves the default of `Url`.
std::pair<Url, Error> ParseUrl(std::string_view text) {
  constexpr std::string_view scheme = "redis://";
  // The text as errors show it: a password is never repeated.
  std::string shown(text);
  Url url;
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
                                      "redis://[user[:password]@]host:port)",
                                      shown, why))};
  };
  if (!text.starts_with(scheme)) return bad("not a redis:// URL");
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
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    url.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return bad("text after ]");
    if (!rest.empty()) port = rest.substr(1);
    if (rest.size() == 1) return bad("empty port");
  } else {
    const auto colon = rest.rfind(':');
    url.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return bad("empty port");
    }
  }
  if (url.host.empty()) return bad("no host");
  if (!port.empty()) {
    unsigned p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
      return bad("bad port");
    }
    url.port = static_cast<std::uint16_t>(p);
  }
  return {std::move(url), Error()};
}

std::shared_ptr<Broker> Broker::New(asio::any_io_executor ex, Options opts) {
  return std::shared_ptr<Broker>(new Broker(std::move(ex), std::move(opts)));
}

// The two timers run on `strand_` like the rest, so their handlers need no lock. `url_` is built
// without the password because it goes to the log. The random node id lets `onMessage` know its
// own publishes.
Broker::Broker(asio::any_io_executor ex, Options opts)
    : strand_(util::StrandOn(ex)),
      opts_(std::move(opts)),
      url_(Url{opts_.host, opts_.port, opts_.user, {}}.String()),
      retry_(strand_),
      connectTimer_(strand_) {
  std::random_device rd;
  for (auto& b : nodeId_) b = static_cast<std::uint8_t>(rd());
}

// Posted tasks hold a reference, so none is left by now. `teardown` sets `closing` before it frees
// a link, which makes `onDisconnect` return before it would call `shared_from_this` on a dying
// object.
Broker::~Broker() { teardown(); }

void Broker::Start() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->stopped_ && !self->pub_) self->connect();
  });
}

void Broker::Stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->retry_.cancel();
    self->connectTimer_.cancel();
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

// A missing connection counts as a drop and returns no error, while a full buffer returns
// `ErrBrokerFull`. The envelope is built on the calling thread because `body` is just a view and
// the strand may run after the caller has returned.
Error Broker::Publish(std::string_view topic, std::string_view method,
                      std::span<const std::uint8_t> body) {
  if (!up_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Error();
  }
  std::string channel = opts_.prefix + std::string(topic);
  // Counted from here to Redis's acknowledgement: the task, hiredis's output buffer and the
  // socket are what a slow Redis makes the node hold.
  const std::size_t bytes = wireHead + method.size() + body.size() + channel.size();
  // `fetch_add` gives the old value, so `held` includes this publish even with several publishers
  // at once. With a limit of 1000, 900 held and 200 more, `held` is 1100: the 200 are given back
  // and the publish is refused.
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

// With prefix "n:" and topic "room", the channel is "n:room", or "n:{room}" with streams; the
// stream's keys add :s for entries, :n for the offset counter and :e for the epoch.
std::string Broker::channelOf(std::string_view topic) const {
  if (!opts_.streams) return opts_.prefix + std::string(topic);
  // Braced: the stream's keys and channel share a hash tag, so one cluster shard holds them.
  return fmt::format("{}{{{}}}", opts_.prefix, topic);
}

// Undoes `channelOf`. The result points into `channel`, and is empty when the prefix or, with
// streams, the braces are not there.
std::string_view Broker::topicOf(std::string_view channel) const {
  if (!channel.starts_with(opts_.prefix)) return {};
  channel.remove_prefix(opts_.prefix.size());
  if (!opts_.streams) return channel;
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

// `done` is moved from only when the publication is taken on: after a returned error it still
// belongs to the caller and has not been called. Otherwise it is called once, with a position or
// an error.
Error Broker::PublishStream(std::string_view topic, std::string_view method,
                            std::span<const std::uint8_t> body, PublishDone& done) {
  // Without Redis there is no offset to give it: refused, so its publisher knows.
  if (!up_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return ErrBrokerDown;
  }
  // An estimate of what the command holds. It is stored in `pub`, so the same figure is given back
  // on success and on failure.
  const std::size_t bytes = method.size() + body.size() + 3 * topic.size() + 64;
  const std::uint64_t held = buffered_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (opts_.maxBuffer != 0 && held > opts_.maxBuffer) {
    unbuffer(bytes);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return ErrBrokerFull;
  }
  auto pub = std::make_unique<StreamPub>(StreamPub{bytes, std::move(done)});
  asio::post(strand_, [self = shared_from_this(), topic = std::string(topic),
                       method = std::string(method),
                       body = std::string(reinterpret_cast<const char*>(body.data()), body.size()),
                       pub = std::move(pub)]() mutable {
    // Checked again on the strand. `ac` can be null while `up_` is still true: `onDisconnect`
    // clears it at once but only posts `fail`.
    if (!self->up_.load() || !self->pub_ || !self->pub_->ac) {
      self->unbuffer(pub->bytes);
      pub->done(StreamPosition{}, ErrBrokerDown);
      return;
    }
    const std::string base = self->channelOf(topic);
    const std::string keys[3] = {base + ":s", base + ":n", base + ":e"};
    const std::string epoch = self->newEpoch();
    const std::string size = std::to_string(self->opts_.historySize);
    const std::string ttl = std::to_string(self->opts_.historyTtl.count());
    StreamPub* raw = pub.get();
    // %b takes a pointer and a size, so method and body may hold zero bytes. The 3 tells EVAL that
    // the first three values are KEYS and the other six are ARGV.
    if (redisAsyncCommand(self->pub_->ac, &Broker::onStreamPubReply, raw,
                          "EVAL %s 3 %b %b %b %b %b %b %b %b %b", publishScript, keys[0].data(),
                          keys[0].size(), keys[1].data(), keys[1].size(), keys[2].data(),
                          keys[2].size(), base.data(), base.size(), epoch.data(), epoch.size(),
                          size.data(), size.size(), ttl.data(), ttl.size(), method.data(),
                          method.size(), body.data(), body.size()) != REDIS_OK) {
      self->unbuffer(pub->bytes);
      pub->done(StreamPosition{}, ErrBrokerDown);
      return;
    }
    // From here `onStreamPubReply` owns it. Releasing before the command was accepted would leak
    // it on failure, and not releasing would free it twice.
    pub.release();
    if (self->pub_->ac) redisAsyncHandleWrite(self->pub_->ac);
  });
  return Error();
}

// Takes the publication back from hiredis, frees its share of the buffer and reports the outcome.
// It also runs with a null reply when the connection ends, `teardown` included, so `done` is not
// left waiting.
void Broker::onStreamPubReply(redisAsyncContext* ac, void* r, void* privdata) {
  std::unique_ptr<StreamPub> pub(static_cast<StreamPub*>(privdata));
  auto* link = static_cast<Link*>(ac->data);
  link->owner->unbuffer(pub->bytes);
  auto* reply = static_cast<redisReply*>(r);
  if (reply == nullptr) {
    // Sent, and the connection went before the answer: Redis may have made it.
    pub->done(StreamPosition{}, ErrBrokerLost);
    return;
  }
  if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
      reply->element[0]->type == REDIS_REPLY_INTEGER && !replyText(reply->element[1]).empty()) {
    pub->done(StreamPosition{static_cast<std::uint64_t>(reply->element[0]->integer),
                             std::string(replyText(reply->element[1]))},
              Error());
    return;
  }
  const std::string_view why = reply->type == REDIS_REPLY_ERROR
                                   ? std::string_view(reply->str, reply->len)
                                   : std::string_view("an answer of another shape");
  link->owner->reject(fmt::format("a publication refused: {}", why));
  pub->done(StreamPosition{}, Error::New(fmt::format("topic: broker refused: {}", why)));
}

// Asks for up to `limit` entries after offset `after`, or for the newest ones with `tail`, where
// `after` is not used. A limit of 0 is raised to 1. A missing connection is reported through
// `done` as well.
void Broker::Fetch(const std::string& topic, std::uint64_t after, std::size_t limit, bool tail,
                   FetchDone done) {
  auto f = std::make_unique<StreamFetch>(StreamFetch{topic, tail, std::move(done), this});
  asio::post(strand_, [self = shared_from_this(), after, limit, f = std::move(f)]() mutable {
    if (!self->up_.load() || !self->pub_ || !self->pub_->ac) {
      f->done(StreamRange{ErrBrokerDown, {}, 0, {}});
      return;
    }
    const std::string base = self->channelOf(f->topic);
    const std::string keys[3] = {base + ":s", base + ":n", base + ":e"};
    const std::string epoch = self->newEpoch();
    const std::string from = std::to_string(after);
    const std::string count = std::to_string(std::max<std::size_t>(limit, 1));
    const char* last = f->tail ? "1" : "0";
    StreamFetch* raw = f.get();
    if (redisAsyncCommand(self->pub_->ac, &Broker::onFetchReply, raw,
                          "EVAL %s 3 %b %b %b %b %b %b %s", fetchScript, keys[0].data(),
                          keys[0].size(), keys[1].data(), keys[1].size(), keys[2].data(),
                          keys[2].size(), epoch.data(), epoch.size(), from.data(), from.size(),
                          count.data(), count.size(), last) != REDIS_OK) {
      f->done(StreamRange{ErrBrokerDown, {}, 0, {}});
      return;
    }
    f.release();
    if (self->pub_->ac) redisAsyncHandleWrite(self->pub_->ac);
  });
}

// Turns the reply of `fetchScript` into a `StreamRange`, oldest entry first in both modes. A reply
// with a malformed head fails as a whole; a malformed entry is just left out.
void Broker::onFetchReply(redisAsyncContext*, void* r, void* privdata) {
  std::unique_ptr<StreamFetch> f(static_cast<StreamFetch*>(privdata));
  auto* reply = static_cast<redisReply*>(r);
  StreamRange range;
  if (reply == nullptr) {
    range.err = ErrBrokerDown;
    f->done(std::move(range));
    return;
  }
  // The tests run left to right, so no element is read before the count is known. An epoch over
  // 255 bytes is refused, as a live envelope gives its length in one byte.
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
  // A tail read is walked backwards: with 3 elements, i = 0, 1, 2 takes 2, 1, 0, which puts the
  // oldest first.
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
      // Skips "0-" and reads the rest as the offset: "0-42" gives 42. The end check refuses
      // trailing text, and offset 0 is no entry, as INCR starts at 1.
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
  // `payload` holds head, method and body, so this equals the figure Publish added: 18 + method +
  // body + channel.
  const std::size_t bytes = payload.size() + channel.size();
  // `maxPending` bounds the publishes Redis has not answered yet. Publish has returned by now, so
  // a drop shows only in the counter.
  if (!up_.load() || pending_ >= opts_.maxPending) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    unbuffer(bytes);
    return;
  }
  // hiredis copies the command into its output buffer. The reply (or the connection's end,
  // which runs the callback without one) gives the bytes back.
  if (redisAsyncCommand(pub_->ac, &Broker::onPubReply,
                        reinterpret_cast<void*>(static_cast<std::uintptr_t>(bytes)),
                        "PUBLISH %b %b", channel.data(), channel.size(), payload.data(),
                        payload.size()) != REDIS_OK) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    unbuffer(bytes);
    return;
  }
  // Raised before the write below: a write that fails ends the connection and runs `onPubReply`,
  // which lowers it.
  ++pending_;
  // Written now rather than after a wait for a socket that is almost always writable: one
  // trip through the event loop less per publish. What the socket does not take waits for
  // the adapter's write readiness as usual.
  if (pub_->ac) redisAsyncHandleWrite(pub_->ac);
}

// Starts one non-blocking connect and wires it to this broker. A null result leaves the reason in
// `err`; otherwise the outcome comes later through `onConnect`.
std::unique_ptr<Broker::Link> Broker::open(Error& err) {
  redisAsyncContext* ac = redisAsyncConnect(opts_.host.c_str(), opts_.port);
  if (ac == nullptr) {
    err = Error::New("out of memory");
    return nullptr;
  }
  if (ac->err) {
    err = Error::New(ac->errstr);
    redisAsyncFree(ac);
    return nullptr;
  }
  auto link = std::make_unique<Link>();
  link->owner = this;
  link->attempt = attempt_;
  link->ac = ac;
  ac->data = link.get();
  Watcher::Attach(ac, strand_, weak_from_this());
  // Set after the adapter: hiredis then waits for the socket to be writable, which is when a
  // non-blocking connect completes.
  redisAsyncSetConnectCallback(ac, &Broker::onConnect);
  redisAsyncSetDisconnectCallback(ac, &Broker::onDisconnect);
  return link;
}

// Opens both connections as one attempt, since half of them could publish but not hear. If the
// second cannot be opened, `fail` tears down the first.
void Broker::connect() {
  ++attempt_;
  Error err;
  pub_ = open(err);
  if (pub_) sub_ = open(err);
  if (!pub_ || !sub_) {
    fail(err.text(), attempt_);
    return;
  }
  // Runs until `linkUp` cancels it, AUTH included, so a server that accepts and stays silent
  // counts as failed.
  connectTimer_.expires_after(opts_.connectTimeout);
  connectTimer_.async_wait(
      [self = shared_from_this(), n = attempt_](const boost::system::error_code& ec) {
        if (!ec && !self->up_.load()) self->fail("connect timeout", n);
      });
}

// Runs inside hiredis, so a failure is posted: `fail` calls `teardown`, which destroys the link
// this callback is using.
void Broker::onConnect(const redisAsyncContext* ac, int status) {
  auto* link = static_cast<Link*>(ac->data);
  Broker* b = link->owner;
  if (status != REDIS_OK) {
    // hiredis frees the context when this returns.
    link->ac = nullptr;
    std::string why = ac->errstr;
    asio::post(b->strand_, [self = b->shared_from_this(), why = std::move(why), n = link->attempt] {
      self->fail(why, n);
    });
    return;
  }
  if (b->opts_.password.empty()) {
    ready(const_cast<redisAsyncContext*>(ac));
    return;
  }
  // Sent before anything else on the link; hiredis copies the arguments.
  const std::string& user = b->opts_.user;
  const std::string& password = b->opts_.password;
  if (user.empty()) {
    redisAsyncCommand(const_cast<redisAsyncContext*>(ac), &Broker::onAuthReply, nullptr,
                      "AUTH %b", password.data(), password.size());
  } else {
    redisAsyncCommand(const_cast<redisAsyncContext*>(ac), &Broker::onAuthReply, nullptr,
                      "AUTH %b %b", user.data(), user.size(), password.data(), password.size());
  }
}

void Broker::onAuthReply(redisAsyncContext* ac, void* r, void*) {
  auto* reply = static_cast<redisReply*>(r);
  if (reply == nullptr) return;  // the link is going away; its disconnect reports why
  auto* link = static_cast<Link*>(ac->data);
  if (reply->type != REDIS_REPLY_ERROR) {
    ready(ac);
    return;
  }
  // Redis's refusal names no secret ("WRONGPASS invalid username-password pair ...").
  std::string why = fmt::format("AUTH refused: {}", std::string_view(reply->str, reply->len));
  Broker* b = link->owner;
  asio::post(b->strand_, [self = b->shared_from_this(), why = std::move(why), n = link->attempt] {
    self->fail(why, n);
  });
}

// Whichever link comes second finds both connected and starts `linkUp`, so the order in which they
// connect does not matter.
void Broker::ready(redisAsyncContext* ac) {
  auto* link = static_cast<Link*>(ac->data);
  Broker* b = link->owner;
  link->connected = true;
  if (b->pub_ && b->sub_ && b->pub_->connected && b->sub_->connected) b->linkUp();
}

// Reports an end that `teardown` did not ask for. `ac` is cleared so that `teardown` does not free
// a second time what hiredis is freeing, and `fail` is posted because hiredis is still on the
// stack.
void Broker::onDisconnect(const redisAsyncContext* ac, int status) {
  auto* link = static_cast<Link*>(ac->data);
  if (link->closing) return;
  link->ac = nullptr;
  Broker* b = link->owner;
  std::string why = status == REDIS_OK ? std::string("connection closed") : std::string(ac->errstr);
  asio::post(b->strand_, [self = b->shared_from_this(), why = std::move(why), n = link->attempt] {
    self->fail(why, n);
  });
}

// `up_` has to be true before the last loop, as `reconcile` sends nothing while it is false.
void Broker::linkUp() {
  connectTimer_.cancel();
  up_.store(true);
  failures_ = 0;
  log::Info("redis broker: connected to {}", url_);
  outageLogged_ = false;
  for (auto& [name, ch] : channels_) {
    ch.state = Sub::None;
  }
  // Names are copied first because `reconcile` may erase from `channels_`, which would break a
  // loop over the map itself.
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const auto& kv : channels_) names.push_back(kv.first);
  for (const auto& n : names) reconcile(n);
}

// Ends the current attempt and schedules the next. The number sets aside late news: a timeout or
// disconnect of attempt 3 does nothing once attempt 4 has begun.
void Broker::fail(std::string_view why, std::uint64_t attempt) {
  // One failure per attempt: the second link's news of the same outage finds it handled.
  if (stopped_ || attempt != attempt_ || failedAttempt_ == attempt) return;
  failedAttempt_ = attempt;
  up_.store(false);
  teardown();
  if (!outageLogged_) {
    log::Error("redis broker: {} unavailable: {}; serving local subscribers only, retrying",
               url_, why);
    outageLogged_ = true;
  }
  // Doubles with each failure in a row: at `failures_` 0, 1, 2, 3 the wait is 1, 2, 4, 8 times
  // `minRetry`, up to `maxRetry`. The shift stops at 16 so that a long outage cannot overflow it.
  const auto delay = std::min<std::chrono::milliseconds>(
      opts_.maxRetry, opts_.minRetry * (1LL << std::min(failures_, 16)));
  ++failures_;
  retry_.expires_after(delay);
  retry_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->stopped_) self->connect();
  });
}

// Called by Stop, `fail` and the destructor. `up_` goes first, so what the callbacks start finds
// the broker down. `closing` keeps `onDisconnect` from treating this as a failure, and the link is
// reset last because the callbacks read it.
void Broker::teardown() {
  up_.store(false);
  connectTimer_.cancel();
  for (auto* link : {&pub_, &sub_}) {
    if (!*link) continue;
    if (redisAsyncContext* ac = (*link)->ac) {
      (*link)->closing = true;
      (*link)->ac = nullptr;
      // Pending callbacks run now with no reply, and the adapter's cleanup with them.
      redisAsyncFree(ac);
    }
    link->reset();
  }
  // Subscriptions end with the connection; the wanted ones are made again on the next.
  for (auto it = channels_.begin(); it != channels_.end();) {
    it->second.state = Sub::None;
    it = it->second.wanted ? std::next(it) : channels_.erase(it);
  }
}

// Moves one channel a step towards `wanted`, and is called again when the answer arrives. A
// channel unwatched while Subscribing waits for the answer, becomes Subscribed, and the next call
// sends UNSUBSCRIBE; one watched while Unsubscribing is subscribed again in the same way.
void Broker::reconcile(const std::string& name) {
  const auto it = channels_.find(name);
  if (it == channels_.end()) return;
  Channel& ch = it->second;
  if (!up_.load() || !sub_ || !sub_->ac) {
    if (!ch.wanted) channels_.erase(it);
    return;
  }
  // One command per channel in flight: hiredis keeps one callback per channel, and an
  // UNSUBSCRIBE answered after a newer SUBSCRIBE was sent would remove the newer one's.
  if (ch.wanted && ch.state == Sub::None) {
    if (redisAsyncCommand(sub_->ac, &Broker::onSubReply, nullptr, "SUBSCRIBE %b", name.data(),
                          name.size()) == REDIS_OK) {
      ch.state = Sub::Subscribing;
    }
  } else if (!ch.wanted && ch.state == Sub::Subscribed) {
    if (redisAsyncCommand(sub_->ac, &Broker::onSubReply, nullptr, "UNSUBSCRIBE %b", name.data(),
                          name.size()) == REDIS_OK) {
      ch.state = Sub::Unsubscribing;
    }
  } else if (!ch.wanted && ch.state == Sub::None) {
    channels_.erase(it);
  }
}

// Serves the answers to both commands and the messages themselves, which hiredis hands to the
// callback given with SUBSCRIBE. A null reply means the connection is ending, which is dealt with
// elsewhere.
void Broker::onSubReply(redisAsyncContext* ac, void* r, void*) {
  auto* reply = static_cast<redisReply*>(r);
  auto* link = static_cast<Link*>(ac->data);
  if (reply == nullptr || link->closing) return;
  link->owner->onSubscribeReply(reply);
}

void Broker::onSubscribeReply(redisReply* reply) {
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
  const std::string_view kind = replyText(reply->element[0]);
  const std::string_view channel = replyText(reply->element[1]);
  if (kind == "message") {
    onMessage(channel, replyText(reply->element[2]));
    return;
  }
  const auto it = channels_.find(std::string(channel));
  if (it == channels_.end()) return;
  if (kind == "subscribe") {
    it->second.state = Sub::Subscribed;
    // From here on its publications come: what was made before is read from the stream.
    if (opts_.streams && it->second.wanted && synced_) synced_(topicOf(channel));
  } else if (kind == "unsubscribe") {
    it->second.state = Sub::None;
  } else {
    return;
  }
  // The wish may have changed while the command was on its way.
  reconcile(it->first);
}

void Broker::onMessage(std::string_view channel, std::string_view payload) {
  // Redis is a peer like any other: what it hands over passes the checks a client's message
  // does before a member sees it.
  if (!channel.starts_with(opts_.prefix)) return reject("a channel outside the prefix");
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
  // This byte is at offset 17. The size is checked a second time below, since the method's length
  // is known only now.
  const std::size_t methodLen = static_cast<std::uint8_t>(payload[wireHead - 1]);
  if (methodLen == 0 || methodLen > MaxMethodLen) {
    return reject(fmt::format("a method of {} bytes", methodLen));
  }
  if (payload.size() < wireHead + methodLen) {
    return reject(fmt::format("a short envelope of {} bytes", payload.size()));
  }
  const std::string_view topic = channel.substr(opts_.prefix.size());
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

// Runs with or without a reply. `bytes` is not a pointer but the size itself, packed into the
// private data, which spares an allocation and a free on each publish.
void Broker::onPubReply(redisAsyncContext* ac, void*, void* bytes) {
  auto* link = static_cast<Link*>(ac->data);
  if (link->owner->pending_ > 0) --link->owner->pending_;
  link->owner->unbuffer(reinterpret_cast<std::uintptr_t>(bytes));
}

}  // namespace nubo::redis
