#include "examples/chat/chat.hpp"

#include "rpc/context.hpp"

#include <boost/json.hpp>

#include <string>

namespace nubo::chat {

namespace json = boost::json;

namespace {

std::string nameError(std::string_view room) {
  if (room.empty()) return "room name is empty";
  if (room.size() > MaxTopicLen) {
    return fmt::format("room name is longer than {} bytes", MaxTopicLen);
  }
  return {};
}

// Why a member's request about `room` cannot be served on this node; empty when it can.
std::string memberError(const Topics& topics, const Context& c, std::string_view room) {
  if (std::string err = nameError(room); !err.empty()) return err;
  if (topics.Subscribers(room) == 0) return "unknown room";
  if (!topics.Subscribed(c.Client.get(), room)) return "not a member of this room";
  return {};
}

// Why the connection's identity (a verified token) may not join, or publish to, `room`;
// empty when it may or when the connection has no identity.
std::string permitError(const Context& c, std::string_view room, bool publish) {
  const auto& id = c.Client->Conn->PeerIdentity();
  if (!id) return {};
  if (publish ? id->MayPublish(room) : id->MayJoin(room)) return {};
  return publish ? "not permitted to speak in this room" : "not permitted to join this room";
}

// What members see as the sender: the identity's name, else the connection's address.
std::string senderName(const Context& c) {
  const auto& id = c.Client->Conn->PeerIdentity();
  if (id && !id->name.empty()) return id->name;
  return c.Client->Conn->RemoteAddr().String();
}

// Makes a member who joined `room` present there by its sender name, when presence is on;
// with `watch` it hears who comes and goes. The error's text, or empty.
std::string enter(Topics& topics, const Context& c, std::string_view room, bool watch) {
  if (!topics.PresenceOn()) return {};
  std::string name = senderName(c);
  // A name longer than presence keeps is cut (at a character's start), not refused: the join
  // itself stands.
  if (name.size() > MaxPresenceInfo) {
    std::size_t n = MaxPresenceInfo;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.resize(n);
  }
  const Error e = topics.Enter(c.Client, room, name, watch);
  return e ? e.text() : std::string();
}

// Reads the room of a presence request from a member of it into `room`; why it cannot be
// served, or empty.
std::string presenceRoom(const Topics& topics, Context& c, std::string& room) {
  if (c.Bind(room)) return "bad request";
  if (std::string err = memberError(topics, c, room); !err.empty()) return err;
  return topics.PresenceOn() ? std::string() : ErrPresenceOff.text();
}

std::string_view statusName(JoinStatus s) {
  switch (s) {
    case JoinStatus::Fresh: return "fresh";
    case JoinStatus::Recovered: return "recovered";
    case JoinStatus::NotRecovered: break;
  }
  return "not recovered";
}

// The request's body parsed as JSON: null when it is not JSON; `err` is set when the
// request has no readable body.
json::value bodyJson(Context& c, std::string& err) {
  std::string body;
  if (c.Bind(body)) {
    err = "bad request";
    return {};
  }
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return {};
  return v;
}

// Answers `c` with `text` as an error, or with "0" when `text` is empty.
asio::awaitable<void> answer(Context& c, const std::string& text) {
  if (text.empty()) {
    co_await c.Write(0);
  } else {
    co_await c.Error(Error::New(text));
  }
}

}  // namespace

void Register(Handler& handler, std::shared_ptr<Topics> topics) {
  handler.Handle("/join", [topics](Context& c) -> asio::awaitable<void> {
    std::string room;
    std::string err = c.Bind(room) ? "bad request" : nameError(room);
    if (err.empty()) err = permitError(c, room, false);
    if (err.empty()) {
      if (Error e = topics->Subscribe(c.Client, room)) err = e.text();
    }
    if (err.empty()) err = enter(*topics, c, room, false);
    co_await answer(c, err);
  });

  // A join with the last position the member saw: what it missed follows, or it hears that
  // it cannot (then it reloads the room).
  handler.Handle("/subscribe", [topics](Context& c) -> asio::awaitable<void> {
    std::string err;
    const json::value v = bodyJson(c, err);
    const json::object* o = v.if_object();
    const json::value* room = o ? o->if_contains("room") : nullptr;
    const json::value* offset = o ? o->if_contains("offset") : nullptr;
    const json::value* epoch = o ? o->if_contains("epoch") : nullptr;
    const json::value* watch = o ? o->if_contains("presence") : nullptr;
    if (err.empty() && (!room || !room->is_string() || (offset == nullptr) != (epoch == nullptr) ||
                        (epoch && !epoch->is_string()) || (watch && !watch->is_bool()))) {
      err = R"(malformed JSON: want {"room": "...", "offset": N, "epoch": "...", "presence": true} (position and presence optional))";
    }
    std::optional<StreamPosition> since;
    if (err.empty() && offset) {
      if (offset->is_uint64()) {
        since = StreamPosition{offset->get_uint64(), std::string(epoch->get_string())};
      } else if (offset->is_int64() && offset->get_int64() >= 0) {
        since = StreamPosition{static_cast<std::uint64_t>(offset->get_int64()),
                               std::string(epoch->get_string())};
      } else {
        err = "bad position: offset is a whole number from 0";
      }
    }
    if (err.empty()) err = nameError(room->get_string());
    if (err.empty()) err = permitError(c, room->get_string(), false);
    if (!err.empty()) {
      co_await answer(c, err);
      co_return;
    }
    const std::pair<Recovery, Error> joined =
        co_await topics->Join(c.Client, room->get_string(), since);
    const Recovery& r = joined.first;
    const Error& e = joined.second;
    if (e) {
      co_await answer(c, e.text());
      co_return;
    }
    if (std::string pe = enter(*topics, c, room->get_string(), watch && watch->get_bool());
        !pe.empty()) {
      co_await answer(c, pe);
      co_return;
    }
    const std::string out = json::serialize(json::object{{"status", statusName(r.status)},
                                                         {"missed", r.missed},
                                                         {"offset", r.position.offset},
                                                         {"epoch", r.position.epoch}});
    co_await c.Write(out);
  });

  // Who is in the room on every node: {"room", "count", "members": [{"id", "info"}], "local"}
  // with up to 100 members; "local" while only this node's could be asked.
  handler.Handle("/presence", [topics](Context& c) -> asio::awaitable<void> {
    std::string room;
    if (std::string err = presenceRoom(*topics, c, room); !err.empty()) {
      co_await answer(c, err);
      co_return;
    }
    const std::pair<PresenceList, Error> got = co_await topics->Members(room, 100);
    if (got.second) {
      co_await answer(c, got.second.text());
      co_return;
    }
    json::array members;
    for (const auto& m : got.first.members) {
      members.push_back(json::object{{"id", m.id}, {"info", m.info}});
    }
    const std::string out = json::serialize(json::object{{"room", room},
                                                         {"count", got.first.count},
                                                         {"members", std::move(members)},
                                                         {"local", got.first.local}});
    co_await c.Write(out);
  });

  // A member asks to hear who comes and goes in a room it joined plainly ("/subscribe" asks
  // with "presence": true).
  handler.Handle("/watch", [topics](Context& c) -> asio::awaitable<void> {
    std::string room;
    std::string err = presenceRoom(*topics, c, room);
    if (err.empty()) err = enter(*topics, c, room, true);
    co_await answer(c, err);
  });

  handler.Handle("/leave", [topics](Context& c) -> asio::awaitable<void> {
    std::string room;
    std::string err = c.Bind(room) ? "bad request" : memberError(*topics, c, room);
    if (err.empty()) {
      if (Error e = topics->Unsubscribe(c.Client, room)) err = e.text();
    }
    co_await answer(c, err);
  });

  handler.Handle("/say", [topics](Context& c) -> asio::awaitable<void> {
    std::string err;
    const json::value v = bodyJson(c, err);
    const json::object* o = v.if_object();
    const json::value* room = o ? o->if_contains("room") : nullptr;
    const json::value* text = o ? o->if_contains("text") : nullptr;
    if (err.empty() && !(room && room->is_string() && text && text->is_string())) {
      err = R"(malformed JSON: want {"room": "...", "text": "..."})";
    }
    if (err.empty()) err = memberError(*topics, c, room->get_string());
    if (err.empty()) err = permitError(c, room->get_string(), true);
    if (err.empty()) {
      // Serialised by Boost.JSON, so any text (quotes, control characters) stays valid JSON.
      const std::string message = json::serialize(
          json::object{{"room", room->get_string()},
                       {"from", senderName(c)},
                       {"text", text->get_string()}});
      // As the sender's own publication, so that its publication rate applies.
      if (topics->Positioned()) {
        // Answered once it has its place in the room's stream, with that place.
        const std::pair<StreamPosition, Error> published =
            co_await topics->Published(std::string(room->get_string()), std::string("/message"),
                                       message, c.Client);
        const StreamPosition& at = published.first;
        const Error& e = published.second;
        if (!e) {
          const std::string out =
              json::serialize(json::object{{"offset", at.offset}, {"epoch", at.epoch}});
          co_await c.Write(out);
          co_return;
        }
        err = e.text();
      } else if (Error e =
                     topics->PublishFrom(c.Client, room->get_string(), "/message", message)) {
        err = e.text();
      }
    }
    co_await answer(c, err);
  });
}

}  // namespace nubo::chat
