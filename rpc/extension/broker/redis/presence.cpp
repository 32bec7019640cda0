/*
 * Keeps in Redis who is in each topic across the nodes, and passes on the events of members coming
 * and going. A topic has one hash per node, from member id to info, and a sorted set of nodes
 * scored with the time their entries lapse. Attach comes first, as it gives the node's name and
 * the handlers. Changed writes single changes, Refresh keeps them alive and clears lapsed nodes,
 * Register writes the whole state again after a lost link, and Query reads it. The events which
 * the scripts publish come back through OnEvent.
 */
#include "rpc/extension/broker/redis/presence.hpp"

#include "rpc/presence.hpp"
#include "rpc/topic.hpp"

#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace nubo::redis {

namespace {

// The longest node name and member id kept; longer ones in Redis are garbage.
constexpr std::size_t maxId = 64;

// A member came or went. KEYS: the node's hash, the nodes. ARGV: node, TTL (ms), how long the
// keys outlive their last refresh (ms), "1" joined or "0" left, id, info, channel, event.
constexpr const char* changeScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
if ARGV[4] == '1' then
  redis.call('HSET', KEYS[1], ARGV[5], ARGV[6])
else
  redis.call('HDEL', KEYS[1], ARGV[5])
end
redis.call('ZADD', KEYS[2], now + tonumber(ARGV[2]), ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
redis.call('PEXPIRE', KEYS[2], ARGV[3])
redis.call('PUBLISH', ARGV[7], ARGV[8])
return 1
)lua";

// Keeps a node's entries alive and clears those of nodes whose score passed: a leave event
// for each of their members (at most 256 a run per node; the rest on the next). KEYS: the
// nodes. ARGV: node, TTL, outlive, the hash names' prefix, channel. Garbage (a key of
// another type, an over-long name) is removed without events. Answers {cleared, garbage}.
constexpr const char* refreshScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
redis.call('PEXPIRE', ARGV[4] .. ARGV[1], ARGV[3])
local cleared, garbage = 0, 0
for _, d in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now, 'LIMIT', 0, 8)) do
  local h = ARGV[4] .. d
  local r = #d <= 64 and redis.pcall('HSCAN', h, '0', 'COUNT', 256) or nil
  if type(r) ~= 'table' or r.err then
    garbage = garbage + 1
    redis.call('ZREM', KEYS[1], d)
  else
    local f = r[2]
    for i = 1, #f, 2 do
      if #f[i] <= 64 and #f[i + 1] <= 255 then
        redis.call('PUBLISH', ARGV[5], string.char(3, 0, #f[i]) .. f[i] .. f[i + 1])
        cleared = cleared + 1
      else
        garbage = garbage + 1
      end
      redis.call('HDEL', h, f[i])
    end
    if redis.call('EXISTS', h) == 0 then redis.call('ZREM', KEYS[1], d) end
  end
end
return {cleared, garbage}
)lua";

// Makes a node's hash hold exactly the given members, with an event for each difference.
// KEYS: the node's hash, the nodes. ARGV: node, TTL, outlive, channel, then id and info of
// each member.
constexpr const char* syncScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local want = {}
for i = 5, #ARGV, 2 do want[ARGV[i]] = ARGV[i + 1] end
local have = redis.pcall('HGETALL', KEYS[1])
if type(have) ~= 'table' or have.err then
  redis.call('DEL', KEYS[1])
  have = {}
end
for i = 1, #have, 2 do
  local id, info = have[i], have[i + 1]
  if want[id] == nil then
    redis.call('HDEL', KEYS[1], id)
    if #id <= 64 and #info <= 255 then
      redis.call('PUBLISH', ARGV[4], string.char(3, 0, #id) .. id .. info)
    end
  elseif want[id] == info then
    want[id] = nil
  end
end
for id, info in pairs(want) do
  redis.call('HSET', KEYS[1], id, info)
  redis.call('PUBLISH', ARGV[4], string.char(3, 1, #id) .. id .. info)
end
if #ARGV > 4 then
  redis.call('ZADD', KEYS[2], now + tonumber(ARGV[2]), ARGV[1])
  redis.call('PEXPIRE', KEYS[1], ARGV[3])
  redis.call('PEXPIRE', KEYS[2], ARGV[3])
else
  redis.call('ZREM', KEYS[2], ARGV[1])
end
return 1
)lua";

// Who is in a topic: the count over the live nodes and up to ARGV[2] members (id, info).
// KEYS: the nodes. ARGV: the hash names' prefix, limit. Answers {count, {id, info, ...},
// unreadable keys}.
constexpr const char* queryScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local limit = tonumber(ARGV[2])
local count, out, bad = 0, {}, 0
for _, d in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], '(' .. now, '+inf')) do
  local h = ARGV[1] .. d
  local n = redis.pcall('HLEN', h)
  if type(n) ~= 'number' then
    bad = bad + 1
  else
    count = count + n
    local cursor = '0'
    while #out < 2 * limit do
      local r = redis.call('HSCAN', h, cursor, 'COUNT', limit)
      cursor = r[1]
      for i = 1, #r[2], 2 do
        if #out < 2 * limit then
          out[#out + 1] = r[2][i]
          out[#out + 1] = r[2][i + 1]
        end
      end
      if cursor == '0' then break end
    end
  end
end
return {count, out, bad}
)lua";

// Gives an empty view for null and for other reply types, which Query then counts as an unreadable
// id or takes as an empty info.
std::string_view text(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
             ? std::string_view(r->str, r->len)
             : std::string_view();
}

// Layout: version, 1 for joined or 0 for left, the id's length, the id, then the info up to the
// end. Joining with id "ab" and info "x" makes 6 bytes, the third being 2. The refresh and sync
// scripts build the same layout with string.char, so a change here must be made there and in
// OnEvent too. The length has one byte, and OnEvent takes ids of 1 to 64 bytes.
std::string event(bool joined, std::string_view id, std::string_view info) {
  std::string e;
  e.reserve(3 + id.size() + info.size());
  e += static_cast<char>(PresenceKeeper::EventVersion);
  e += static_cast<char>(joined ? 1 : 0);
  e += static_cast<char>(id.size());
  e += id;
  e += info;
  return e;
}

}  // namespace

// A ttl under 30 ms is raised to 30. The scripts are fitted to the kind of pub/sub once, here, and
// kept as members for the later calls.
PresenceKeeper::PresenceKeeper(std::string prefix, std::chrono::milliseconds ttl,
                               CommandFn command, ChannelFn channel,
                               std::function<void(std::string_view)> reject, bool sharded)
    : prefix_(std::move(prefix)),
      ttl_(std::max(ttl, std::chrono::milliseconds(30))),
      command_(std::move(command)),
      channel_(std::move(channel)),
      reject_(std::move(reject)) {
  const auto withPublish = [sharded](std::string script) {
    if (!sharded) return script;
    // Turns 'PUBLISH' into 'SPUBLISH' for sharded channels. The search includes the quotes, so a
    // changed name is not found again, and the step of 10 is the length of the new quoted name.
    for (auto at = script.find("'PUBLISH'"); at != std::string::npos;
         at = script.find("'PUBLISH'", at + 10)) {
      script.insert(at + 1, "S");
    }
    return script;
  };
  changeScript_ = withPublish(changeScript);
  refreshScript_ = withPublish(refreshScript);
  syncScript_ = withPublish(syncScript);
}

// To be called before the other methods: the node's name becomes part of the keys, and without a
// snapshot Register does nothing.
void PresenceKeeper::Attach(std::string node, Broker::PresenceSink sink,
                            Broker::PresenceStale stale, Broker::PresenceSnapshot snapshot) {
  node_ = std::move(node);
  sink_ = std::move(sink);
  stale_ = std::move(stale);
  snapshot_ = std::move(snapshot);
}

// Prefix "p:" and topic "room" give "p:{room}". The braces are Redis Cluster's hash tag: they put
// a topic's node hashes and its sorted set in one slot, which a script touching several keys
// needs. The refresh and query scripts also build hash names from this base themselves.
std::string PresenceKeeper::base(std::string_view topic) const {
  return fmt::format("{}{{{}}}", prefix_, topic);
}

void PresenceKeeper::checked(const redisReply* r, std::string_view what) {
  if (r == nullptr) return;  // the link ended: `Register` writes it all again
  if (r->type == REDIS_REPLY_ERROR) {
    reject_(fmt::format("presence {} refused: {}", what, std::string_view(r->str, r->len)));
    return;
  }
  // This shape is the refresh script's {cleared, garbage}. The change and sync scripts answer a
  // plain 1, which passes without a report.
  if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
      r->element[1]->type == REDIS_REPLY_INTEGER && r->element[1]->integer > 0) {
    reject_(fmt::format("{} presence entries that cannot be read, removed",
                        r->element[1]->integer));
  }
}

void PresenceKeeper::Changed(bool up, std::string_view topic, bool joined, std::string_view id,
                             std::string_view info, std::size_t here) {
  const std::string name(topic);
  // Noted even while Redis is away. If the last member leaves then, the topic stays here with 0,
  // and Register finds it missing from the snapshot and clears the node's hash. With the link up
  // the script below removes the member, so an empty topic can be forgotten at once.
  topics_[name] = here;
  if (!up) return;
  if (here == 0) topics_.erase(name);
  const std::string b = base(topic);
  const std::string keys[2] = {b + ":p:" + node_, b + ":pn"};
  const std::string ttl = std::to_string(ttl_.count());
  // With a ttl of 10000 ms the node lapses after 10 s but its keys last 30 s. That leaves other
  // nodes time to find it and publish leave events; once the keys expire, Redis drops the members
  // silently.
  const std::string outlive = std::to_string(3 * ttl_.count());
  const std::string ev = event(joined, id, info);
  const std::string channel = channel_(topic);
  // The "2" tells EVAL how many of the following arguments are KEYS. The script takes the time
  // from Redis, so the nodes' clocks need not agree, and it changes the hash and publishes the
  // event in one atomic run.
  const std::string_view argv[] = {"EVAL", changeScript_, "2",  keys[0], keys[1],
                                   node_,  ttl,          outlive, joined ? "1" : "0",
                                   id,     info,         channel, ev};
  command_(argv, [this](const redisReply* r) { checked(r, "change"); });
}

// The script compares the hash with `members` and publishes just the differences, so repeating it
// with the same members makes no events. A member whose info changed is announced as joined again.
// With no members the script gets 4 arguments after the keys: it empties the hash, with a leave
// event for each readable entry, and takes the node out of the sorted set.
void PresenceKeeper::sync(const std::string& topic, const std::vector<PresenceMember>& members) {
  const std::string b = base(topic);
  const std::string keys[2] = {b + ":p:" + node_, b + ":pn"};
  const std::string ttl = std::to_string(ttl_.count());
  const std::string outlive = std::to_string(3 * ttl_.count());
  const std::string channel = channel_(topic);
  std::vector<std::string_view> argv{"EVAL", syncScript_, "2", keys[0], keys[1],
                                     node_,  ttl,        outlive, channel};
  // Two arguments per member, id then info, as the script steps through them in pairs. They are
  // views into `members`.
  argv.reserve(argv.size() + 2 * members.size());
  for (const auto& m : members) {
    argv.push_back(m.id);
    argv.push_back(m.info);
  }
  command_(argv, [this](const redisReply* r) { checked(r, "registration"); });
}

// Brings Redis in line with the snapshot, which counts for more than what topics_ remembers. The
// old topics_ is needed to find topics to clear, so it is replaced last.
void PresenceKeeper::Register() {
  if (!snapshot_) return;
  auto now = snapshot_();
  std::unordered_map<std::string, std::size_t> topics;
  for (const auto& [topic, members] : now) {
    sync(topic, members);
    topics.emplace(topic, members.size());
  }
  // Topics this node was in when Redis went away and is in no more.
  for (const auto& [topic, n] : topics_) {
    if (!topics.contains(topic)) sync(topic, {});
  }
  topics_ = std::move(topics);
}

// Must run more often than the ttl, or other nodes take this one for dead and clear its members.
// The script moves this node's score forward before it looks for lapsed ones, so it does not clear
// itself. One run handles up to 8 lapsed nodes per topic; what is left waits for a later run.
void PresenceKeeper::Refresh() {
  const std::string ttl = std::to_string(ttl_.count());
  const std::string outlive = std::to_string(3 * ttl_.count());
  for (const auto& [topic, n] : topics_) {
    // Members left while Redis was away; a refresh would mark the node alive there, so Register is
    // left to clear it.
    if (n == 0) continue;
    const std::string b = base(topic);
    const std::string nodes = b + ":pn";
    const std::string hashes = b + ":p:";
    const std::string channel = channel_(topic);
    const std::string_view argv[] = {"EVAL", refreshScript_, "1",    nodes,  node_,
                                     ttl,    outlive,       hashes, channel};
    command_(argv, [this](const redisReply* r) { checked(r, "refresh"); });
  }
}

void PresenceKeeper::Query(const std::string& topic, std::size_t limit,
                           Broker::PresenceDone done) {
  const std::string b = base(topic);
  const std::string nodes = b + ":pn";
  const std::string hashes = b + ":p:";
  // A limit of 0 still asks for one member; the loop below leaves it out, so the caller gets a
  // count and an empty list.
  const std::string most = std::to_string(std::max<std::size_t>(limit, 1));
  const std::string_view argv[] = {"EVAL", queryScript, "1", nodes, hashes, most};
  command_(argv, [this, limit, done = std::move(done)](const redisReply* r) {
    if (r == nullptr) return done(PresenceList{}, ErrBrokerDown);
    // The whole shape is checked before use, as the code below casts the integers to unsigned and
    // walks the member array.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 ||
        r->element[0]->type != REDIS_REPLY_INTEGER || r->element[0]->integer < 0 ||
        r->element[1]->type != REDIS_REPLY_ARRAY || r->element[2]->type != REDIS_REPLY_INTEGER) {
      const std::string_view why = r->type == REDIS_REPLY_ERROR
                                       ? std::string_view(r->str, r->len)
                                       : std::string_view("an answer of another shape");
      reject_(fmt::format("a presence that cannot be read: {}", why));
      return done(PresenceList{},
                  Error::New(fmt::format("presence: broker's entries unreadable: {}", why)));
    }
    PresenceList list;
    auto count = static_cast<std::uint64_t>(r->element[0]->integer);
    std::uint64_t bad = static_cast<std::uint64_t>(r->element[2]->integer);
    const redisReply* m = r->element[1];
    // Holds views into the reply, which lasts until this callback returns.
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i + 1 < m->elements; i += 2) {
      const std::string_view id = text(m->element[i]);
      const std::string_view info = text(m->element[i + 1]);
      if (id.empty() || id.size() > maxId || info.size() > MaxPresenceInfo) {
        ++bad;
        // The script's count includes this entry, so 5 with one unreadable becomes 4; the check
        // keeps it from wrapping below 0.
        if (count > 0) --count;
        continue;
      }
      // A scan may return a field twice while the hash grows.
      if (!seen.insert(id).second || list.members.size() >= limit) continue;
      list.members.push_back({std::string(id), std::string(info)});
    }
    if (bad > 0) reject_(fmt::format("{} presence entries that cannot be read", bad));
    // An unreadable entry scanned twice lowers the count twice, so it is kept at no less than the
    // members listed.
    list.count = std::max<std::uint64_t>(count, list.members.size());
    done(std::move(list), Error());
  });
}

void PresenceKeeper::OnEvent(std::string_view topic, std::string_view payload) {
  if (payload.size() < 3 || static_cast<std::uint8_t>(payload[1]) > 1) {
    return reject_(fmt::format("a presence event of {} bytes", payload.size()));
  }
  const std::size_t il = static_cast<std::uint8_t>(payload[2]);
  // substr throws when the start is past the end, so a short payload gets an empty info here and
  // is refused by the next check: 5 bytes with an id length of 4 would need at least 7.
  const std::string_view info = payload.size() >= 3 + il ? payload.substr(3 + il) : "";
  if (il == 0 || il > maxId || payload.size() < 3 + il || info.size() > MaxPresenceInfo) {
    return reject_(fmt::format("a presence event of {} bytes", payload.size()));
  }
  // The id and info are views into the payload, so a sink must copy what it keeps. Without a sink
  // the event is dropped.
  if (sink_) sink_(topic, payload[1] == 1, payload.substr(3, il), info);
}

}  // namespace nubo::redis
