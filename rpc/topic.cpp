#include "rpc/topic.hpp"

#include "rpc/metrics.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace nubo {

const Error ErrTopicEmpty = Error::New("topic: empty name");
const Error ErrTopicTooLong = Error::New("topic: name longer than 255 bytes");
const Error ErrTopicMethod = Error::New("topic: method must be 1 to 127 bytes");
const Error ErrTopicLimit = Error::New("topic: too many topics for this client");
const Error ErrPublishTooLarge = Error::New("topic: publication too large");
const Error ErrPublishRate = Error::New("topic: publication rate exceeded");
const Error ErrBrokerFull = Error::New("topic: broker buffer full");

namespace {

// Topics a stopping client leaves per turn of its loop: small enough that the loop's other
// connections and every other user of the topic lock wait for no more than this many.
constexpr std::size_t leaveBatch = 128;

void count(std::atomic<std::uint64_t>& n, metrics::Counter c) {
  n.fetch_add(1, std::memory_order_relaxed);
  if (metrics::Enabled()) metrics::Add(c);
}

}  // namespace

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
  return t;
}

Topics::Topics(ServerPtr server, std::shared_ptr<Broker> broker)
    : server_(std::move(server)), broker_(std::move(broker)) {}

Topics::~Topics() = default;

Error Topics::Check(std::string_view topic) noexcept {
  if (topic.empty()) return ErrTopicEmpty;
  if (topic.size() > MaxTopicLen) return ErrTopicTooLong;
  return Error();
}

Error Topics::Subscribe(const ClientPtr& c, std::string_view topic) {
  if (Error err = Check(topic)) return err;
  std::lock_guard lock(mu_);
  // Under the lock: a client whose stop has begun has its hook waiting for this lock, or has
  // run it already; either way it must not be added now.
  if (!c->Running()) return ErrClientStopped;
  auto it = topics_.find(topic);
  if (it != topics_.end() && it->second.set.Contains(c.get())) return Error();
  auto& joined = memberships_[c.get()];
  if (limits_.maxTopics != 0 && joined.size() >= limits_.maxTopics) {
    if (joined.empty()) memberships_.erase(c.get());
    count(counts_.topics, metrics::Counter::TopicRefusedTopics);
    return ErrTopicLimit;
  }
  if (it == topics_.end()) {
    it = topics_.emplace(std::string(topic), Topic{std::string(topic), {}}).first;
  }
  Topic* t = &it->second;
  t->set.Add(c);
  joined.push_back(t);
  if (t->set.Size() == 1) broker_->Watch(t->name);
  return Error();
}

Error Topics::Unsubscribe(const ClientPtr& c, std::string_view topic) {
  if (Error err = Check(topic)) return err;
  std::lock_guard lock(mu_);
  const auto it = topics_.find(topic);
  if (it == topics_.end()) return Error();
  Topic* t = &it->second;
  if (!t->set.Remove(c.get())) return Error();
  const auto m = memberships_.find(c.get());
  if (m != memberships_.end()) {
    auto& list = m->second;
    list.erase(std::find(list.begin(), list.end(), t));
    if (list.empty()) memberships_.erase(m);
  }
  release(t);
  return Error();
}

bool Topics::Subscribed(const Client* c, std::string_view topic) const {
  std::lock_guard lock(mu_);
  const auto it = topics_.find(topic);
  return it != topics_.end() && it->second.set.Contains(c);
}

std::size_t Topics::Subscribers(std::string_view topic) const {
  std::lock_guard lock(mu_);
  const auto it = topics_.find(topic);
  return it == topics_.end() ? 0 : it->second.set.Size();
}

std::size_t Topics::Joined(const Client* c) const {
  std::lock_guard lock(mu_);
  const auto it = memberships_.find(c);
  return it == memberships_.end() ? 0 : it->second.size();
}

TopicRefusals Topics::Refused() const noexcept {
  return {counts_.topics.load(), counts_.size.load(), counts_.rate.load(), counts_.broker.load(),
          counts_.remote.load()};
}

bool Topics::tooLarge(std::string_view method, std::span<const std::uint8_t> body) const noexcept {
  return (limits_.maxPublish != 0 && body.size() > limits_.maxPublish) ||
         method.size() + body.size() > MaxBodyLen;
}

Error Topics::PublishBytes(std::string_view topic, std::string_view method,
                           std::span<const std::uint8_t> body, const Client* from) {
  if (Error err = Check(topic)) return err;
  if (method.empty() || method.size() > MaxMethodLen) return ErrTopicMethod;
  if (tooLarge(method, body)) {
    count(counts_.size, metrics::Counter::TopicRefusedSize);
    return ErrPublishTooLarge;
  }
  std::lock_guard lock(mu_);
  if (from != nullptr && limits_.publishRate != 0) {
    if (!from->Running()) return ErrClientStopped;
    if (!takeToken(from)) {
      count(counts_.rate, metrics::Counter::TopicRefusedRate);
      return ErrPublishRate;
    }
  }
  // To the other nodes first: a local delivery queued on a loop ahead of the broker's write
  // would hold it back by the whole local fan-out. Under the same lock, so the other nodes get
  // this node's publishes in the order its own subscribers do.
  if (Error err = broker_->Publish(topic, method, body)) {
    if (err == ErrBrokerFull) count(counts_.broker, metrics::Counter::TopicRefusedBroker);
    return err;
  }
  deliverLocked(topic, method, body);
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

void Topics::deliverLocked(std::string_view topic, std::string_view method,
                           std::span<const std::uint8_t> body) {
  const auto it = topics_.find(topic);
  if (it == topics_.end()) return;
  // Numbered and posted under the lock: every subscriber sees a topic's publishes in order.
  const std::uint64_t seq = server_->seq.fetch_add(1, std::memory_order_relaxed) + 1;
  MessagePtr msg = newMessageBody(CmdNotify, method, body, false, false, seq,
                                  server_->Handler.get(), nullptr);
  it->second.set.Deliver(msg, stats_);
}

void Topics::leaveAll(const ClientPtr& c) {
  {
    std::lock_guard lock(mu_);
    buckets_.erase(c.get());
    // Taken from the back in turns: reversed once, they are left in the order they were joined.
    const auto m = memberships_.find(c.get());
    if (m != memberships_.end()) std::reverse(m->second.begin(), m->second.end());
  }
  leaveSome(c);
}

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
      t->set.Remove(c.get());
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

void Topics::release(Topic* t) {
  if (!t->set.Empty()) return;
  broker_->Unwatch(t->name);
  topics_.erase(topics_.find(t->name));
}

}  // namespace nubo
