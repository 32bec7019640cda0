/*
 * Delivers publications on named topics to the clients of this node and, through a broker, to
 * other nodes. A publish is checked, handed to the broker and then either delivered here at once
 * or, with a broker that keeps streams, delivered when it comes back through `arrive`. With a
 * history, entries are numbered per topic and kept in a ring, so that a client joining with an old
 * position gets what it missed or hears that it cannot. One lock, `mu_`, guards topics,
 * memberships, streams and rate buckets; outcomes found under it are gathered in a `Later` list
 * and run after it is released.
 */
#include "rpc/topic.hpp"

#include "rpc/log/log.hpp"
#include "rpc/metrics.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace nubo {

const Error ErrTopicEmpty = Error::New("topic: empty name");
// `writePrefix` stores the name's length in one byte, so a longer name would not fit the envelope.
const Error ErrTopicTooLong = Error::New("topic: name longer than 255 bytes");
const Error ErrTopicMethod = Error::New("topic: method must be 1 to 127 bytes");
const Error ErrTopicLimit = Error::New("topic: too many topics for this client");
const Error ErrPublishTooLarge = Error::New("topic: publication too large");
const Error ErrPublishRate = Error::New("topic: publication rate exceeded");
const Error ErrBrokerFull = Error::New("topic: broker buffer full");
const Error ErrBrokerDown = Error::New("topic: broker unavailable");
const Error ErrBrokerLost =
    Error::New("topic: broker lost the publication's confirmation; it may have been made");
const Error ErrNoHistory = Error::New("topic: positions need a history (--history-size)");

namespace {

// Topics a stopping client leaves per turn of its loop: small enough that the loop's other
// connections and every other user of the topic lock wait for no more than this many.
constexpr std::size_t leaveBatch = 128;

// The refusal count is kept whether metrics are on or not, since `Refused` reports it. Relaxed
// order is enough because no other data is published through these counters.
void count(std::atomic<std::uint64_t>& n, metrics::Counter c) {
  n.fetch_add(1, std::memory_order_relaxed);
  if (metrics::Enabled()) metrics::Add(c);
}

// Wall-clock time, because `trim` compares it with entry times that come from the broker; a steady
// clock has no origin shared between machines.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A bad position is logged at most once per this time.
constexpr std::chrono::seconds badLogInterval{10};

// Shifting byte by byte gives the same layout on a host of either byte order: 258 becomes 02 01
// followed by six zero bytes.
void storeLE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The envelope's prefix: the topic and the epoch, each after its length byte.
std::uint8_t* writePrefix(std::uint8_t* p, std::string_view topic, std::string_view epoch) {
  *p++ = static_cast<std::uint8_t>(topic.size());
  std::memcpy(p, topic.data(), topic.size());
  p += topic.size();
  *p++ = static_cast<std::uint8_t>(epoch.size());
  // An empty view may hold a null pointer, which `memcpy` must not be given even for zero bytes.
  if (!epoch.empty()) std::memcpy(p, epoch.data(), epoch.size());
  return p + epoch.size();
}

}  // namespace

// Undoes the layout `makeEntry` writes: a length byte and the topic, a length byte and the epoch,
// then the body. For topic "ab" and epoch "x" the body starts at 2 + 2 + 1 = 5. The result holds
// views into the message, so it must not outlive the message's buffer.
std::optional<Topics::Envelope> Topics::ReadEnvelope(const Message& msg) {
  if (msg.Cmd() != CmdNotify || !(msg.Buffer[HeaderIndexFlag] & HeaderFlagMaskPositioned)) {
    return std::nullopt;
  }
  const auto data = msg.Data();
  // This has to come before the epoch's length is read: with a topic of 3 bytes that length sits
  // at index 4, so at least 5 bytes are needed. The second check then covers the epoch itself.
  if (data.empty() || data.size() < 2u + data[0]) return std::nullopt;
  const std::size_t tl = data[0];
  const std::size_t el = data[1 + tl];
  if (data.size() < 2 + tl + el) return std::nullopt;
  Envelope e;
  e.topic = {reinterpret_cast<const char*>(data.data()) + 1, tl};
  e.epoch = {reinterpret_cast<const char*>(data.data()) + 2 + tl, el};
  // The stream offset travels in the header's sequence field, where `makeEntry` put it.
  e.offset = msg.Seq();
  e.body = data.subspan(2 + tl + el);
  return e;
}

namespace {

}  // namespace

// The object has to be owned by a `shared_ptr`, since later tasks use `weak_from_this`. The hooks
// hold weak pointers: the broker is owned by this object, so a strong one kept there would form a
// cycle and neither would be freed. A null broker is replaced by an in-process one.
std::shared_ptr<Topics> Topics::New(const ServerPtr& server, std::shared_ptr<Broker> broker) {
  if (!broker) broker = std::make_shared<InProcessBroker>();
  metrics::UseTopics();
  std::shared_ptr<Topics> t(new Topics(server, std::move(broker)));
  std::weak_ptr<Topics> weak = t;
  server->Handler->HandleDisconnected([weak](const ClientPtr& c) {
    if (auto self = weak.lock()) self->leaveAll(c);
  });
  t->broker_->Attach([weak](std::string_view topic, std::string_view method,
                            std::span<const std::uint8_t> body) {
    if (auto self = weak.lock()) self->deliver(topic, method, body);
  });
  t->broker_->AttachStreams(
      [weak](std::string_view topic, std::uint64_t offset, std::string_view epoch,
             std::int64_t timeMs, std::string_view method, std::span<const std::uint8_t> body) {
        if (auto self = weak.lock()) self->arrive(topic, offset, epoch, timeMs, method, body);
      },
      [weak](std::string_view topic) {
        if (auto self = weak.lock()) self->synced(topic);
      });
  return t;
}

// Written without the lock under which `history_` is read elsewhere, so it belongs in setup,
// before topics are in use.
void Topics::SetHistory(const HistoryOptions& history) { history_ = history; }

// A zero ttl leaves presence off, and once presence is on a second call changes nothing.
void Topics::SetPresence(const PresenceOptions& opts) {
  if (opts.ttl.count() == 0 || presence_) return;
  presence_ = std::make_shared<Presence>(server_, broker_, opts);
  presence_->Attach();
}

Error Topics::Enter(const ClientPtr& c, std::string_view topic, std::string_view info,
                    bool watch) {
  if (!presence_) return ErrPresenceOff;
  if (Error err = Check(topic)) return err;
  // Under the topic lock, which a leave takes too: a member cannot leave between the check
  // and its entry.
  std::lock_guard lock(mu_);
  // The client's own list is searched, not the topic's sets, so a positioned join still waiting
  // for its stream counts as membership here.
  const auto m = memberships_.find(c.get());
  if (!c->Running() || m == memberships_.end() ||
      std::none_of(m->second.begin(), m->second.end(),
                   [&](const Topic* t) { return t->name == topic; })) {
    return ErrPresenceNotMember;
  }
  return presence_->Enter(c, topic, info, watch);
}

// A refusal runs `done` at once on the caller's thread; otherwise `done` is handed on to the
// presence query.
void Topics::PresenceOf(std::string_view topic, std::size_t limit, Broker::PresenceDone done) {
  if (!presence_) return done(PresenceList{}, ErrPresenceOff);
  if (Error err = Check(topic)) return done(PresenceList{}, err);
  presence_->Query(topic, limit, std::move(done));
}

Topics::Topics(ServerPtr server, std::shared_ptr<Broker> broker)
    : server_(std::move(server)), broker_(std::move(broker)) {}

Topics::~Topics() = default;

Error Topics::Check(std::string_view topic) noexcept {
  if (topic.empty()) return ErrTopicEmpty;
  if (topic.size() > MaxTopicLen) return ErrTopicTooLong;
  return Error();
}

// Joining again as a plain member succeeds and changes nothing. A positioned member turns plain
// without being measured against the topic limit, as it holds its place in the list already.
Error Topics::Subscribe(const ClientPtr& c, std::string_view topic) {
  if (Error err = Check(topic)) return err;
  std::lock_guard lock(mu_);
  // Under the lock: a client whose stop has begun has its hook waiting for this lock, or has
  // run it already; either way it must not be added now.
  if (!c->Running()) return ErrClientStopped;
  auto it = topics_.find(topic);
  if (it != topics_.end() && it->second.set.Contains(c.get())) return Error();
  auto& joined = memberships_[c.get()];
  const bool positioned = it != topics_.end() && it->second.pset.Contains(c.get());
  if (!positioned && limits_.maxTopics != 0 && joined.size() >= limits_.maxTopics) {
    // The lookup above makes a list for a client that had none; a refused client must not leave an
    // empty one behind.
    if (joined.empty()) memberships_.erase(c.get());
    count(counts_.topics, metrics::Counter::TopicRefusedTopics);
    return ErrTopicLimit;
  }
  const bool fresh = it == topics_.end();
  if (fresh) {
    it = topics_.emplace(std::string(topic), Topic{std::string(topic), {}, {}, {}, nullptr}).first;
    if (Positioned()) it->second.stream = &streamOf(it->second.name);
  }
  // `memberships_` keeps this raw pointer, so the map must not move its elements when others are
  // added or removed.
  Topic* t = &it->second;
  if (t->pset.Remove(c.get())) {
    // A positioned member that joins plainly: it stays a member once.
    std::erase(joined, t);
  }
  t->set.Add(c);
  joined.push_back(t);
  // Made for the topic's first member; `release` makes the matching `Unwatch` once the topic is
  // empty.
  if (fresh) broker_->Watch(t->name);
  return Error();
}

// Joins with a position. A returned error means `done` will not be called; on success the outcome
// comes through `done`, either before this returns, if the stream is ready, or after a read from
// the broker.
Error Topics::SubscribeAt(const ClientPtr& c, std::string_view topic,
                          const std::optional<StreamPosition>& since, JoinDone done) {
  if (!Positioned()) return ErrNoHistory;
  if (Error err = Check(topic)) return err;
  Later later;
  {
    std::lock_guard lock(mu_);
    if (!c->Running()) return ErrClientStopped;
    auto it = topics_.find(topic);
    // A waiting join counts as a member because its topic was put in the client's list when it
    // began to wait; leaving it out would list the topic twice.
    const bool member =
        it != topics_.end() &&
        (it->second.set.Contains(c.get()) || it->second.pset.Contains(c.get()) ||
         std::any_of(it->second.waiting.begin(), it->second.waiting.end(),
                     [&](const Waiting& w) { return w.client == c; }));
    auto& joined = memberships_[c.get()];
    if (!member && limits_.maxTopics != 0 && joined.size() >= limits_.maxTopics) {
      if (joined.empty()) memberships_.erase(c.get());
      count(counts_.topics, metrics::Counter::TopicRefusedTopics);
      return ErrTopicLimit;
    }
    const bool fresh = it == topics_.end();
    if (fresh) {
      it = topics_.emplace(std::string(topic), Topic{std::string(topic), {}, {}, {}, nullptr})
               .first;
      it->second.stream = &streamOf(it->second.name);
    }
    Topic& t = it->second;
    if (!member) joined.push_back(&t);
    if (fresh) broker_->Watch(t.name);
    Stream& s = *t.stream;
    // A join waiting already is replaced by this one.
    for (auto w = t.waiting.begin(); w != t.waiting.end(); ++w) {
      if (w->client != c) continue;
      // The replaced join's callback still gets an answer, after the lock is released.
      if (w->done) later.push_back([d = std::move(w->done)] { d(Recovery{}, ErrClientStopped); });
      t.waiting.erase(w);
      break;
    }
    Waiting w{c, since, std::move(done)};
    if (s.ready) {
      // `fetched` is false here, so a position ahead of this node's view may still cause one read
      // from the broker.
      join(t, s, std::move(w), false, later);
    } else {
      t.waiting.push_back(std::move(w));
      // A topic made just now does not start a read here: its first one comes from `synced` or
      // from an arriving entry. For a topic watched before, that signal may have passed already.
      if (!fresh) startFetch(t, s);
    }
  }
  // The lock's scope has ended, so a callback may call back into this class.
  for (auto& f : later) f();
  return Error();
}

// Leaving a topic that does not exist or was not joined is a success, so callers need not check
// first.
Error Topics::Unsubscribe(const ClientPtr& c, std::string_view topic) {
  if (Error err = Check(topic)) return err;
  std::lock_guard lock(mu_);
  const auto it = topics_.find(topic);
  if (it == topics_.end()) return Error();
  Topic* t = &it->second;
  if (!removeMember(t, c.get())) return Error();
  const auto m = memberships_.find(c.get());
  if (m != memberships_.end()) {
    auto& list = m->second;
    list.erase(std::find(list.begin(), list.end(), t));
    if (list.empty()) memberships_.erase(m);
  }
  // Last, because it may destroy the topic `t` points to.
  release(t);
  return Error();
}

// A join still waiting for its stream does not count here or in `Subscribers`, though it does in
// `Joined`.
bool Topics::Subscribed(const Client* c, std::string_view topic) const {
  std::lock_guard lock(mu_);
  const auto it = topics_.find(topic);
  return it != topics_.end() && (it->second.set.Contains(c) || it->second.pset.Contains(c));
}

std::size_t Topics::Subscribers(std::string_view topic) const {
  std::lock_guard lock(mu_);
  const auto it = topics_.find(topic);
  return it == topics_.end() ? 0 : it->second.set.Size() + it->second.pset.Size();
}

// An unknown topic gives an empty position and creates no stream. With a stream broker this is the
// top as this node has seen it, which may trail the broker's.
StreamPosition Topics::Position(std::string_view topic) const {
  std::lock_guard lock(mu_);
  const auto it = streams_.find(topic);
  if (it == streams_.end()) return {};
  return {it->second.top, it->second.epoch};
}

std::size_t Topics::Joined(const Client* c) const {
  std::lock_guard lock(mu_);
  const auto it = memberships_.find(c);
  return it == memberships_.end() ? 0 : it->second.size();
}

// The counters are loaded one after another, so together they are not a snapshot of one moment.
TopicRefusals Topics::Refused() const noexcept {
  return {counts_.topics.load(), counts_.size.load(), counts_.rate.load(), counts_.broker.load(),
          counts_.remote.load()};
}

// The configured limit measures the body alone and is off at 0; the frame limit measures method
// and body together. With `maxPublish` at 100, a 5-byte method with a 100-byte body passes the
// first and a 101-byte body does not.
bool Topics::tooLarge(std::string_view method, std::span<const std::uint8_t> body) const noexcept {
  return (limits_.maxPublish != 0 && body.size() > limits_.maxPublish) ||
         method.size() + body.size() > MaxBodyLen;
}

// With a stream broker a success says that the broker accepted the publication; what it reports
// afterwards goes to a callback that does nothing here.
Error Topics::PublishBytes(std::string_view topic, std::string_view method,
                           std::span<const std::uint8_t> body, const Client* from) {
  return publishThen(topic, method, body, from, PublishDone());
}

void Topics::PublishBytes(std::string_view topic, std::string_view method,
                          std::span<const std::uint8_t> body, const Client* from,
                          PublishDone done) {
  publishThen(topic, method, body, from, std::move(done));
}

Error Topics::publishThen(std::string_view topic, std::string_view method,
                          std::span<const std::uint8_t> body, const Client* from,
                          PublishDone done) {
  // `done` runs once: here for what is settled here, or from the broker.
  StreamPosition pos;
  // Noted before the call because `publish` replaces an empty `done` with one that does nothing. A
  // `done` still set afterwards was not taken over by the broker, so it runs here, with the lock
  // already released.
  const bool wanted = static_cast<bool>(done);
  const Error err = publish(topic, method, body, from, done, pos);
  if (wanted && done) done(pos, err);
  return err;
}

// The checks that need no shared state come before the lock, and the size check comes before the
// rate, so an oversized publication costs no token. One the broker refuses has spent its token.
Error Topics::publish(std::string_view topic, std::string_view method,
                      std::span<const std::uint8_t> body, const Client* from, PublishDone& done,
                      StreamPosition& pos) {
  if (Error err = Check(topic)) return err;
  if (method.empty() || method.size() > MaxMethodLen) return ErrTopicMethod;
  if (tooLarge(method, body)) {
    count(counts_.size, metrics::Counter::TopicRefusedSize);
    return ErrPublishTooLarge;
  }
  std::lock_guard lock(mu_);
  if (from != nullptr && limits_.publishRate != 0) {
    // `leaveAll` erases the client's bucket when it stops; without this check a late publish would
    // make a new one that nothing removes.
    if (!from->Running()) return ErrClientStopped;
    if (!takeToken(from)) {
      count(counts_.rate, metrics::Counter::TopicRefusedRate);
      return ErrPublishRate;
    }
  }
  if (Positioned() && broker_->Streams()) {
    // The broker numbers it, and every node (this one too) delivers it when it comes back.
    if (!done) done = [](const StreamPosition&, Error) {};
    if (Error err = broker_->PublishStream(topic, method, body, done)) {
      if (err == ErrBrokerFull) count(counts_.broker, metrics::Counter::TopicRefusedBroker);
      return err;
    }
    return Error();
  }
  // To the other nodes first: a local delivery queued on a loop ahead of the broker's write
  // would hold it back by the whole local fan-out. Under the same lock, so the other nodes get
  // this node's publishes in the order its own subscribers do.
  if (Error err = broker_->Publish(topic, method, body)) {
    if (err == ErrBrokerFull) count(counts_.broker, metrics::Counter::TopicRefusedBroker);
    return err;
  }
  pos = deliverLocked(topic, method, body);
  return Error();
}

bool Topics::takeToken(const Client* from) {
  const auto now = std::chrono::steady_clock::now();
  const double rate = limits_.publishRate;
  const auto [it, fresh] = buckets_.try_emplace(from, Bucket{rate, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(rate, b.tokens + elapsed * rate);
    b.last = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Entry point for the broker, so it takes the lock itself. There is no caller to answer, so a bad
// publication is counted and dropped.
void Topics::deliver(std::string_view topic, std::string_view method,
                     std::span<const std::uint8_t> body) {
  // What another node sent passes the checks a publish made here does, whatever the broker.
  if (Check(topic) || method.empty() || method.size() > MaxMethodLen || tooLarge(method, body)) {
    count(counts_.remote, metrics::Counter::TopicRejectedRemote);
    return;
  }
  std::lock_guard lock(mu_);
  deliverLocked(topic, method, body);
}

// The caller holds the lock. With a history the publication is numbered and kept even when the
// topic has no members, so that a later join can recover it; without one it then goes nowhere and
// uses up no sequence number.
StreamPosition Topics::deliverLocked(std::string_view topic, std::string_view method,
                                     std::span<const std::uint8_t> body) {
  const auto it = topics_.find(topic);
  if (Positioned()) {
    // Numbered here: this node's history is the topic's.
    const std::int64_t now = nowMs();
    // Must come before `streamOf`: the sweep may erase this very stream, and a reference taken
    // earlier would dangle. It runs at most about once a second, driven by publishes.
    if (now - swept_ >= 1000) sweep(now);
    Stream& s = streamOf(std::string(topic));
    trim(s, now);
    Entry e = makeEntry(topic, s.epoch, s.top + 1, now, method, body);
    if (it != topics_.end()) {
      deliverEntry(it->second, s, std::move(e));
    } else {
      s.top = e.offset;
      s.ring.push_back(std::move(e));
      trim(s, now);
    }
    return {s.top, s.epoch};
  }
  if (it == topics_.end()) return {};
  // Numbered and posted under the lock: every subscriber sees a topic's publishes in order.
  const std::uint64_t seq = server_->seq.fetch_add(1, std::memory_order_relaxed) + 1;
  MessagePtr msg = newMessageBody(CmdNotify, method, body, false, false, seq,
                                  server_->Handler.get(), nullptr);
  it->second.set.Deliver(msg, stats_);
  return {};
}

void Topics::leaveAll(const ClientPtr& c) {
  {
    std::lock_guard lock(mu_);
    // Buckets are keyed by address; a later client at the same address would otherwise inherit
    // this one's tokens.
    buckets_.erase(c.get());
    // Taken from the back in turns: reversed once, they are left in the order they were joined.
    const auto m = memberships_.find(c.get());
    // Topics joined as A, B, C become C, B, A, so taking from the back leaves A first without
    // shifting the list.
    if (m != memberships_.end()) std::reverse(m->second.begin(), m->second.end());
  }
  leaveSome(c);
}

// Leaves up to `leaveBatch` topics, then posts itself to the client's executor for the rest,
// releasing the lock between turns. With 300 topics the turns take 128, 128 and 44.
void Topics::leaveSome(const ClientPtr& c) {
  {
    std::lock_guard lock(mu_);
    const auto m = memberships_.find(c.get());
    if (m == memberships_.end()) return;
    // From the list itself, under the lock: an `Unsubscribe` between two turns edits it too.
    auto& list = m->second;
    for (std::size_t i = 0; i < leaveBatch && !list.empty(); ++i) {
      Topic* t = list.back();
      list.pop_back();
      removeMember(t, c.get());
      release(t);
    }
    if (list.empty()) {
      memberships_.erase(m);
      return;
    }
  }
  // The client is kept by the task, so its address is not a new client's meanwhile.
  asio::post(c->Conn->Executor(), [weak = weak_from_this(), c] {
    if (auto self = weak.lock()) self->leaveSome(c);
  });
}

// Needs the lock. When the topic is empty, `t` is destroyed and the caller must not use it again.
// A history kept by this node stays in `streams_` after its topic has gone, until `sweep` finds it
// expired.
void Topics::release(Topic* t) {
  if (!t->Empty()) return;
  broker_->Unwatch(t->name);
  // A broker's stream is not heard here any more, so this node's view of it would go stale.
  if (broker_->Streams()) streams_.erase(t->name);
  // The steps above read the name stored in this element, so it goes last.
  topics_.erase(topics_.find(t->name));
}

// Takes the client out of the topic and says whether it was found there. It leaves `memberships_`
// alone and does not release an emptied topic; both are the caller's part, under the same lock.
bool Topics::removeMember(Topic* t, const Client* c) {
  if (presence_) presence_->Leave(c, t->name);
  if (t->set.Remove(c) || t->pset.Remove(c)) return true;
  for (auto w = t->waiting.begin(); w != t->waiting.end(); ++w) {
    if (w->client.get() != c) continue;
    // Its outcome is settled: on another thread, after the lock.
    if (w->done) {
      asio::post(c->Conn->Executor(),
                 [d = std::move(w->done)] { d(Recovery{}, ErrClientStopped); });
    }
    t->waiting.erase(w);
    return true;
  }
  return false;
}

// Finds or makes the topic's stream. With a stream broker a new one is not ready and has no epoch
// until `fetched` fills it in. `Topic::stream` points at the result, so a stream must not be
// erased while its topic stays.
Topics::Stream& Topics::streamOf(const std::string& name) {
  auto [it, fresh] = streams_.try_emplace(name);
  Stream& s = it->second;
  if (fresh && !broker_->Streams()) {
    // A history that starts here: a stream made again after its history went is another.
    s.epoch = fmt::format("{:016x}", random_());
    s.ready = true;
  }
  return s;
}

// Drops the oldest entries, first by number and then by age; `top` stays, so numbering goes on
// after the ring empties. With a ttl of 60000 and `now` at 100000, an entry stamped 39999 goes and
// one stamped 40000 stays.
void Topics::trim(Stream& s, std::int64_t now) {
  while (s.ring.size() > history_.size) s.ring.pop_front();
  if (history_.ttl.count() == 0) return;
  while (!s.ring.empty() && s.ring.front().timeMs < now - history_.ttl.count()) {
    s.ring.pop_front();
  }
}

void Topics::sweep(std::int64_t now) {
  swept_ = now;
  if (history_.ttl.count() == 0 || broker_->Streams()) return;
  for (auto it = streams_.begin(); it != streams_.end();) {
    trim(it->second, now);
    // A stream whose topic still exists must stay, because the topic holds a pointer to it. Once
    // erased, the next publish starts a new epoch, and old positions get "not recovered".
    if (it->second.ring.empty() && !topics_.contains(it->first)) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

// Builds the one message that serves both live delivery and later recovery. The data after the
// method starts with the envelope: topic "news" and a 16-byte epoch make a prefix of 22, so a
// 4-byte method and a 10-byte body give a length of 36. Topic and epoch must be at most 255 bytes
// to fit their length bytes.
Topics::Entry Topics::makeEntry(std::string_view topic, std::string_view epoch,
                                std::uint64_t offset, std::int64_t timeMs,
                                std::string_view method,
                                std::span<const std::uint8_t> body) const {
  const std::size_t prefix = 2 + topic.size() + epoch.size();
  const std::size_t len = method.size() + prefix + body.size();
  auto msg = allocMessage(server_->Handler.get(), HeadLen + len, nullptr);
  msg->SetCmd(CmdNotify);
  msg->Buffer[HeaderIndexFlag] = HeaderFlagMaskPositioned;
  msg->SetMethodLen(method.size());
  // The body length in the header covers the method as well as the data.
  msg->SetBodyLen(len);
  msg->SetSeq(offset);
  std::uint8_t* p = msg->Buffer.data() + HeadLen;
  std::memcpy(p, method.data(), method.size());
  p = writePrefix(p + method.size(), topic, epoch);
  if (!body.empty()) std::memcpy(p, body.data(), body.size());
  return Entry{offset, timeMs, std::move(msg), prefix};
}

// Tells a member where it stands, in the same envelope as a publication. The 9-byte body is the
// status, then the number of missed entries in little-endian order. The entry's time is 0 because
// just its message is used.
MessagePtr Topics::stateMessage(std::string_view topic, const Stream& s, JoinStatus status,
                                std::uint64_t offset, std::uint64_t missed) const {
  std::uint8_t tail[9];
  tail[0] = static_cast<std::uint8_t>(status);
  storeLE64(tail + 1, missed);
  return makeEntry(topic, s.epoch, offset, 0, TopicStateMethod, tail).msg;
}

// The callers make sure the offset is `top + 1`, after moving `top` if there was a gap. This keeps
// the ring free of holes, which `join` relies on to turn an offset into an index.
void Topics::deliverEntry(Topic& t, Stream& s, Entry e) {
  s.top = e.offset;
  t.pset.Deliver(e.msg, stats_);
  if (!t.set.Empty()) {
    // Plain members get it as a member of a topic without history would.
    const std::uint64_t seq = server_->seq.fetch_add(1, std::memory_order_relaxed) + 1;
    // Cuts off the envelope, which plain members do not expect.
    const auto data = e.msg->Data().subspan(e.prefix);
    t.set.Deliver(newMessageBody(CmdNotify, e.msg->method(), data, false, false, seq,
                                 server_->Handler.get(), nullptr),
                  stats_);
  }
  const std::int64_t time = e.timeMs;
  s.ring.push_back(std::move(e));
  // The later of the two times is used, so an entry stamped ahead of this node's clock ages the
  // others by its own time. `time` was copied earlier because `e` has been moved from.
  trim(s, std::max(time, nowMs()));
}

// Settles one positioned join, under the lock: works out the status, collects the missed entries,
// makes the client a positioned member and sends it the lot. `fetched` says the stream was just
// read, which stops a position ahead of it from causing read after read.
void Topics::join(Topic& t, Stream& s, Waiting w, bool fetched, Later& later) {
  const ClientPtr& c = w.client;
  if (!c->Running()) {
    if (w.done) later.push_back([d = std::move(w.done)] { d(Recovery{}, ErrClientStopped); });
    return;
  }
  trim(s, nowMs());
  Recovery r;
  // Starts at the top, so a client that cannot recover counts on from the present; the recovered
  // cases put back its own offset.
  r.position = {s.top, s.epoch};
  // The first slot is held for the state message, which can be built only once the status and the
  // missed count are known.
  std::vector<MessagePtr> msgs(1);
  if (w.since) {
    const StreamPosition& since = *w.since;
    const std::size_t most = history_.maxRecovery != 0 ? history_.maxRecovery : history_.size;
    r.status = JoinStatus::NotRecovered;
    if (since.epoch != s.epoch) {
      // Another epoch: the history it counted from is gone (a normal event, not logged).
    } else if (since.offset > s.top) {
      if (broker_->Streams() && !fetched) {
        // This node may not have heard of it yet: ask the broker first.
        t.waiting.push_back(std::move(w));
        startFetch(t, s);
        return;
      }
      badPosition(fmt::format("a position ahead of the stream ({} > {})", since.offset, s.top));
    } else if (since.offset == s.top) {
      r.status = JoinStatus::Recovered;
      r.position.offset = since.offset;
    } else if (s.top - since.offset <= most && !s.ring.empty() &&
               s.ring.front().offset <= since.offset + 1) {
      // Reached if the whole gap is still in the ring and within the recovery limit. With a
      // position of 7 and a ring that starts at 9, entry 8 is gone and the join stays "not
      // recovered".
      r.status = JoinStatus::Recovered;
      r.position.offset = since.offset;
      r.missed = s.top - since.offset;
      msgs.reserve(1 + r.missed);
      // Offsets in the ring have no holes, so the start is found by subtraction: for position 7
      // and a ring of 5 to 10 it is index 7 + 1 - 5 = 3, which is entry 8, and entries 8, 9 and 10
      // are sent.
      for (auto e = s.ring.begin() + static_cast<std::ptrdiff_t>(since.offset + 1 -
                                                                 s.ring.front().offset);
           e != s.ring.end(); ++e) {
        msgs.push_back(e->msg);
      }
    }
  }
  msgs[0] = stateMessage(t.name, s, r.status, r.position.offset, r.missed);
  t.set.Remove(c.get());
  t.pset.Add(c);
  // Sent under the same lock that added the member, so the state and the missed entries are queued
  // ahead of later publications.
  t.pset.SendTo(c.get(), std::move(msgs), stats_);
  if (w.done) later.push_back([d = std::move(w.done), r] { d(r, Error()); });
}

// Call it after `top` has been set, since that is the position members are told to count from.
// Plain members hold no position and hear nothing.
void Topics::tellLost(Topic& t, Stream& s) {
  if (!t.pset.Empty()) {
    t.pset.Deliver(stateMessage(t.name, s, JoinStatus::NotRecovered, s.top, 0), stats_);
  }
}

// Keeps to one read at a time per stream: a request during a read is noted in `refetch`, and
// `fetched` acts on it. A stream not ready asks for the newest entries, a ready one for what
// follows its top. Callers hold the lock that `fetched` takes, so the broker must not call back
// from inside `Fetch`.
void Topics::startFetch(Topic& t, Stream& s) {
  if (s.fetching) {
    s.refetch = true;
    return;
  }
  s.fetching = true;
  const bool tail = !s.ready;
  broker_->Fetch(t.name, tail ? 0 : s.top, history_.size, tail,
                 [weak = weak_from_this(), name = t.name, tail](StreamRange r) {
                   if (auto self = weak.lock()) self->fetched(name, tail, std::move(r));
                 });
}

void Topics::synced(std::string_view topic) {
  std::lock_guard lock(mu_);
  const auto it = topics_.find(topic);
  if (it == topics_.end() || !it->second.stream) return;
  startFetch(it->second, *it->second.stream);
}

// Takes in what the broker read, then settles the joins that waited for it. The topic is looked up
// again by name because its last member may have left meanwhile.
void Topics::fetched(const std::string& name, bool tail, StreamRange r) {
  Later later;
  {
    std::lock_guard lock(mu_);
    const auto it = topics_.find(name);
    if (it == topics_.end() || !it->second.stream) return;
    Topic& t = it->second;
    Stream& s = *t.stream;
    // Cleared first, so that the steps below can start another read.
    s.fetching = false;
    if (r.err) {
      // The broker is away: joins waiting for it hear so; the next subscription tries again.
      s.refetch = false;
      for (auto& w : t.waiting) {
        if (w.done) later.push_back([d = std::move(w.done), e = r.err] { d(Recovery{}, e); });
        if (presence_) presence_->Leave(w.client.get(), t.name);
        const auto m = memberships_.find(w.client.get());
        if (m != memberships_.end()) {
          std::erase(m->second, &t);
          if (m->second.empty()) memberships_.erase(m);
        }
      }
      t.waiting.clear();
      if (t.Empty()) release(&t);
    } else {
      const bool reset = s.ready && r.epoch != s.epoch;
      if (!s.ready || reset || tail) {
        // Members are told after a change of epoch, or after `arrive` gave up on too many held
        // entries. A stream's first read sets neither.
        const bool tell = (reset || s.lost) && s.ready;
        const bool told = s.lost && !s.ready;
        s.epoch = r.epoch;
        s.top = r.top;
        s.ring.clear();
        // The run of entries that ends at the top, oldest first.
        std::size_t from = r.entries.size();
        // With a top of 10 and entries 6, 8, 9, 10 this walks back over 10, 9 and 8 and stops at
        // 6, where 7 was expected. Keeping 6 would put a hole in the ring.
        while (from > 0 && r.entries[from - 1].offset == r.top - (r.entries.size() - from)) {
          --from;
        }
        // After a reset the ring starts empty, so a position below the new top is not recovered
        // until later entries cover the gap.
        if (!reset) {
          for (std::size_t i = from; i < r.entries.size(); ++i) {
            const auto& e = r.entries[i];
            s.ring.push_back(makeEntry(name, s.epoch, e.offset, e.timeMs, e.method,
                                       std::span(reinterpret_cast<const std::uint8_t*>(
                                                     e.body.data()),
                                                 e.body.size())));
          }
        }
        trim(s, nowMs());
        s.ready = true;
        s.lost = false;
        if (tell || told) tellLost(t, s);
      } else {
        for (const auto& e : r.entries) {
          if (e.offset <= s.top) continue;
          if (e.offset != s.top + 1) {
            // Kept no more (or unreadable): what lies between is lost to every member here.
            s.ring.clear();
            // With a top of 5 and a next entry of 8, the top becomes 7, members are told to count
            // from 7, and 8 then follows as usual.
            s.top = e.offset - 1;
            tellLost(t, s);
          }
          deliverEntry(t, s,
                       makeEntry(name, s.epoch, e.offset, e.timeMs, e.method,
                                 std::span(reinterpret_cast<const std::uint8_t*>(e.body.data()),
                                           e.body.size())));
        }
        if (r.top > s.top) {
          // A full page means more may follow, so the next read goes on from the new top: with a
          // size of 100 and 250 entries to catch up on, the first read brings 100. A short page
          // means the rest is not to be had, so the top jumps ahead.
          if (r.entries.size() >= history_.size) {
            s.refetch = true;
          } else {
            s.ring.clear();
            s.top = r.top;
            tellLost(t, s);
          }
        } else if (r.top < s.top) {
          // The broker went back within one epoch: nothing kept here can be trusted.
          s.ring.clear();
          s.top = r.top;
          tellLost(t, s);
        }
      }
      // Before the waiting joins, so that they start from the newest top.
      drainHeld(t, s);
      std::vector<Waiting> waiting = std::move(t.waiting);
      t.waiting.clear();
      // `fetched` is true: a position still ahead after this read is answered as bad.
      for (auto& w : waiting) join(t, s, std::move(w), true, later);
      if (s.refetch) {
        // Cleared before the call, because `startFetch` sets it again if `drainHeld` has already
        // begun a read.
        s.refetch = false;
        startFetch(t, s);
      }
    }
  }
  for (auto& f : later) f();
}

// Delivers held entries that now follow on from the top, lowest offset first. With a top of 5 and
// 5, 6, 7 and 9 held, 5 is dropped as seen, 6 and 7 are delivered, and 9 stays held while a read
// is started for 8.
void Topics::drainHeld(Topic& t, Stream& s) {
  while (!s.held.empty()) {
    auto it = s.held.begin();
    if (it->second.first != s.epoch) {
      // From another epoch than the one just read: the broker says which is current.
      s.held.erase(it);
      s.refetch = true;
      continue;
    }
    if (it->first <= s.top) {
      s.held.erase(it);
      continue;
    }
    if (it->first != s.top + 1) {
      startFetch(t, s);
      return;
    }
    Entry e = std::move(it->second.second);
    s.held.erase(it);
    deliverEntry(t, s, std::move(e));
  }
}

// Takes one entry from a stream broker. The next in order is delivered at once and one already
// seen is dropped; others wait in `held` until a read closes the gap. The epoch is limited to 255
// bytes by its length byte, and offset 0 is refused because it stands for a position before the
// first entry.
void Topics::arrive(std::string_view topic, std::uint64_t offset, std::string_view epoch,
                    std::int64_t timeMs, std::string_view method,
                    std::span<const std::uint8_t> body) {
  if (Check(topic) || method.empty() || method.size() > MaxMethodLen || tooLarge(method, body) ||
      epoch.empty() || epoch.size() > 255 || offset == 0) {
    count(counts_.remote, metrics::Counter::TopicRejectedRemote);
    return;
  }
  std::lock_guard lock(mu_);
  const auto it = topics_.find(topic);
  if (it == topics_.end() || !it->second.stream) return;
  Topic& t = it->second;
  Stream& s = *t.stream;
  if (s.ready && !s.fetching && epoch == s.epoch) {
    if (offset <= s.top) return;
    if (offset == s.top + 1) {
      deliverEntry(t, s, makeEntry(topic, epoch, offset, timeMs, method, body));
      return;
    }
  }
  // Out of order, of another epoch, or while the stream is read: held, merged by offset.
  const std::size_t most = std::max<std::size_t>(history_.size, 1024);
  if (s.held.size() >= most) {
    // Too many to hold: they are dropped and the stream is marked not ready, so it is loaded
    // afresh from the broker, and `lost` makes `fetched` tell the positioned members.
    s.held.clear();
    s.ready = false;
    s.lost = true;
  }
  s.held[offset] = {std::string(epoch), makeEntry(topic, epoch, offset, timeMs, method, body)};
  // During a read nothing more is needed: `fetched` drains the held entries and starts another
  // read if a gap remains.
  if (!s.fetching) startFetch(t, s);
}

// Counts bad positions and logs them in groups. The first is logged at once; if five more come
// within ten seconds they are silent, and the next one after that logs a count of 6. It runs under
// the lock that `join` is called with, which guards the count.
void Topics::badPosition(std::string_view why) {
  ++badSinceLog_;
  const auto now = std::chrono::steady_clock::now();
  if (badLogged_ != std::chrono::steady_clock::time_point{} && now - badLogged_ < badLogInterval) {
    return;
  }
  log::Warn("topics: {} join(s) with a bad position answered \"not recovered\", the last with {}",
            badSinceLog_, why);
  badLogged_ = now;
  badSinceLog_ = 0;
}

}  // namespace nubo
