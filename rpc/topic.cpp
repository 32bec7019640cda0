#include "rpc/topic.hpp"

#include <algorithm>

namespace nubo {

const Error ErrTopicEmpty = Error::New("topic: empty name");
const Error ErrTopicTooLong = Error::New("topic: name longer than 255 bytes");
const Error ErrTopicMethod = Error::New("topic: method must be 1 to 127 bytes");

std::shared_ptr<Topics> Topics::New(const ServerPtr& server, std::shared_ptr<Broker> broker) {
  if (!broker) broker = std::make_shared<InProcessBroker>();
  std::shared_ptr<Topics> t(new Topics(server, std::move(broker)));
  std::weak_ptr<Topics> weak = t;
  server->Handler->HandleDisconnected([weak](const ClientPtr& c) {
    if (auto self = weak.lock()) self->leaveAll(c.get());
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
  if (it == topics_.end()) {
    it = topics_.emplace(std::string(topic), Topic{std::string(topic), {}}).first;
  }
  Topic* t = &it->second;
  if (!t->set.Add(c)) return Error();
  memberships_[c.get()].push_back(t);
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

Error Topics::PublishBytes(std::string_view topic, std::string_view method,
                           std::span<const std::uint8_t> body) {
  if (Error err = Check(topic)) return err;
  if (method.empty() || method.size() > MaxMethodLen) return ErrTopicMethod;
  std::lock_guard lock(mu_);
  // To the other nodes first: a local delivery queued on a loop ahead of the broker's write
  // would hold it back by the whole local fan-out. Under the same lock, so the other nodes get
  // this node's publishes in the order its own subscribers do.
  broker_->Publish(topic, method, body);
  deliverLocked(topic, method, body);
  return Error();
}

void Topics::deliver(std::string_view topic, std::string_view method,
                     std::span<const std::uint8_t> body) {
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

void Topics::leaveAll(const Client* c) {
  std::lock_guard lock(mu_);
  const auto m = memberships_.find(c);
  if (m == memberships_.end()) return;
  for (Topic* t : m->second) {
    t->set.Remove(c);
    release(t);
  }
  memberships_.erase(m);
}

void Topics::release(Topic* t) {
  if (!t->set.Empty()) return;
  broker_->Unwatch(t->name);
  topics_.erase(topics_.find(t->name));
}

}  // namespace nubo
