/*
 * Tracks which clients are present in which topics on this node and sends join and leave events to
 * those that watch. `Enter` and `Leave` change a topic's room under `mu_`, notify the local
 * watchers, then pass the change to the broker. Changes on other nodes arrive through the
 * callbacks set in `Attach` and are forwarded to watchers without being stored. `Query` asks a
 * broker that shares presence, and falls back to this node's rooms when that broker is down.
 */
#include "rpc/presence.hpp"

#include "rpc/proto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace nubo {

const Error ErrPresenceOff = Error::New("presence: off (--presence-ttl)");
const Error ErrPresenceInfo = Error::New("presence: info longer than 255 bytes");
const Error ErrPresenceNotMember = Error::New("presence: not a member of the topic");

namespace {

// Info needs no length byte because it runs to the end. Topic "ab", kind 1, id "x" and info "hi"
// give 2 a b 1 1 x h i: 3 + 2 + 1 + 2 = 8 bytes.
std::string eventBody(std::string_view topic, std::uint8_t kind, std::string_view id,
                      std::string_view info) {
  std::string b;
  b.reserve(3 + topic.size() + id.size() + info.size());
  b += static_cast<char>(topic.size());
  b += topic;
  b += static_cast<char>(kind);
  b += static_cast<char>(id.size());
  b += id;
  b += info;
  return b;
}

}  // namespace

// The views in the result point into `body`, whose bytes must outlive the event.
std::optional<PresenceEvent> ReadPresenceEvent(std::span<const std::uint8_t> body) {
  const auto text = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
  // Three fixed bytes plus the topic must be there before the kind and the id length can be read.
  if (text.empty() || text.size() < 3u + static_cast<std::uint8_t>(text[0])) return std::nullopt;
  const std::size_t tl = static_cast<std::uint8_t>(text[0]);
  const auto kind = static_cast<std::uint8_t>(text[1 + tl]);
  const std::size_t il = static_cast<std::uint8_t>(text[2 + tl]);
  // For kind 2 the size must be exactly 3 + tl, which together with the test before it forces the
  // id length to be 0.
  if (kind > 2 || text.size() < 3 + tl + il || (kind == 2 && text.size() != 3 + tl)) {
    return std::nullopt;
  }
  return PresenceEvent{text.substr(1, tl), kind == 1, kind == 2, text.substr(3 + tl, il),
                       text.substr(3 + tl + il)};
}

Presence::Presence(ServerPtr server, std::shared_ptr<Broker> broker, PresenceOptions opts)
    : server_(std::move(server)), broker_(std::move(broker)), opts_(opts) {
  // Random, so that a node that restarts is another node: its old entries expire.
  std::random_device rd;
  // Both halves are padded to eight digits, so no node name is a longer form of another and the
  // prefix test in `remote` stays exact.
  node_ = fmt::format("{:08x}{:08x}", rd(), rd());
}

void Presence::Attach() {
  if (!broker_->SharesPresence()) return;
  // `broker_` is held strongly here, so a strong pointer in these callbacks could form a cycle.
  // The object must already be owned by a shared_ptr, which is why this cannot run in the
  // constructor.
  std::weak_ptr<Presence> weak = weak_from_this();
  broker_->AttachPresence(
      node_,
      [weak](std::string_view topic, bool joined, std::string_view id, std::string_view info) {
        if (auto self = weak.lock()) self->remote(topic, joined, id, info);
      },
      [weak](std::string_view topic) {
        if (auto self = weak.lock()) self->stale(topic);
      },
      [weak] {
        auto self = weak.lock();
        return self ? self->snapshot()
                    : std::vector<std::pair<std::string, std::vector<PresenceMember>>>{};
      });
}

std::string Presence::idOf(const Client* c) {
  // Call under `mu_`, once per topic newly entered: each call adds one to the count that `Leave`
  // takes down. A client entering a second topic gets the same id with the count at 2.
  auto& [id, rooms] = ids_[c];
  if (rooms++ == 0) id = fmt::format("{}.{:x}", node_, ++next_);
  return id;
}

Error Presence::Enter(const ClientPtr& c, std::string_view topic, std::string_view info,
                      bool watch) {
  if (info.size() > MaxPresenceInfo) return ErrPresenceInfo;
  std::lock_guard lock(mu_);
  auto it = rooms_.find(topic);
  if (it == rooms_.end()) it = rooms_.emplace(std::string(topic), Room{}).first;
  Room& room = it->second;
  // The watch choice is applied before the info is compared, so entering again with the same info
  // can still turn events on or off. A new watcher is in the set before `tell` and receives its
  // own join.
  if (watch) {
    room.watchers.Add(c);
  } else {
    room.watchers.Remove(c.get());
  }
  auto m = room.members.find(c.get());
  if (m != room.members.end()) {
    if (m->second.info == info) return Error();
    m->second.info = info;
  } else {
    m = room.members.emplace(c.get(), Entry{idOf(c.get()), std::string(info)}).first;
  }
  tell(room, topic, 1, m->second.id, info);
  // Called under `mu_`, so the broker sees changes in the order they were made. It must not call
  // back into `snapshot` or `stale` from here, as the mutex is not recursive.
  broker_->PresenceChanged(topic, true, m->second.id, info, room.members.size());
  return Error();
}

void Presence::Leave(const Client* c, std::string_view topic) {
  std::lock_guard lock(mu_);
  const auto it = rooms_.find(topic);
  if (it == rooms_.end()) return;
  Room& room = it->second;
  // Removed before `tell`, so the client that leaves does not get its own leave event.
  room.watchers.Remove(c);
  const auto m = room.members.find(c);
  if (m != room.members.end()) {
    // Moved out first because the id and info are still needed after the erase; the count passed
    // on below is then the one without this member.
    const Entry e = std::move(m->second);
    room.members.erase(m);
    const auto id = ids_.find(c);
    // The id is forgotten with the last topic, so a client that enters again later gets a new one.
    if (id != ids_.end() && --id->second.second == 0) ids_.erase(id);
    tell(room, topic, 0, e.id, e.info);
    broker_->PresenceChanged(topic, false, e.id, e.info, room.members.size());
  }
  if (room.members.empty() && room.watchers.Empty()) rooms_.erase(it);
}

void Presence::tell(Room& room, std::string_view topic, std::uint8_t kind,
                    std::string_view id, std::string_view info) {
  if (room.watchers.Empty()) return;
  const std::string body = eventBody(topic, kind, id, info);
  // Takes a number from the same counter as `Server::NewMessage`, and only when someone is
  // watching. One message is built for the whole set of watchers.
  const std::uint64_t seq = server_->seq.fetch_add(1, std::memory_order_relaxed) + 1;
  room.watchers.Deliver(
      newMessageBody(CmdNotify, PresenceMethod,
                     std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                     false, false, seq, server_->Handler.get(), nullptr),
      stats_);
}

void Presence::remote(std::string_view topic, bool joined, std::string_view id,
                      std::string_view info) {
  // An event of this node's own (the broker echoing it) was told when it happened.
  if (id.starts_with(node_)) return;
  std::lock_guard lock(mu_);
  const auto it = rooms_.find(topic);
  // Without a room here nobody on this node watches the topic, and the event is dropped.
  if (it != rooms_.end()) tell(it->second, topic, joined ? 1 : 0, id, info);
}

void Presence::stale(std::string_view topic) {
  std::lock_guard lock(mu_);
  const auto it = rooms_.find(topic);
  if (it != rooms_.end()) tell(it->second, topic, 2, {}, {});
}

PresenceList Presence::local(std::string_view topic, std::size_t limit) const {
  std::lock_guard lock(mu_);
  PresenceList list;
  list.local = true;
  const auto it = rooms_.find(topic);
  if (it == rooms_.end()) return list;
  // The count is the full number even when the list is cut: 5 members with a limit of 2 give count
  // 5 and two entries, in no defined order.
  list.count = it->second.members.size();
  for (const auto& [c, e] : it->second.members) {
    if (list.members.size() >= limit) break;
    list.members.push_back({e.id, e.info});
  }
  return list;
}

std::size_t Presence::Here(std::string_view topic) const {
  std::lock_guard lock(mu_);
  const auto it = rooms_.find(topic);
  return it == rooms_.end() ? 0 : it->second.members.size();
}

void Presence::Query(std::string_view topic, std::size_t limit, Broker::PresenceDone done) {
  // The caller's limit can only lower the configured one: 5000 against a `maxList` of 1000 becomes
  // 1000.
  limit = std::min(limit, opts_.maxList);
  if (!broker_->SharesPresence()) {
    PresenceList list = local(topic, limit);
    list.local = false;  // one node: this is all there is
    done(std::move(list), Error());
    return;
  }
  broker_->PresenceQuery(
      std::string(topic), limit,
      [weak = weak_from_this(), topic = std::string(topic), limit,
       done = std::move(done)](PresenceList list, Error err) {
        auto self = weak.lock();
        // If this object is already gone there is nothing to fall back on, and the broker's error
        // goes to `done` as it is.
        if (err == ErrBrokerDown && self) {
          // The other nodes cannot be asked: this node's members are what is known.
          done(self->local(topic, limit), Error());
          return;
        }
        done(std::move(list), err);
      });
}

std::vector<std::pair<std::string, std::vector<PresenceMember>>> Presence::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::vector<PresenceMember>>> out;
  out.reserve(rooms_.size());
  for (const auto& [name, room] : rooms_) {
    if (room.members.empty()) continue;
    auto& [topic, members] = out.emplace_back(name, std::vector<PresenceMember>{});
    members.reserve(room.members.size());
    for (const auto& [c, e] : room.members) members.push_back({e.id, e.info});
  }
  return out;
}

}  // namespace nubo
