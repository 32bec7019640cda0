#pragma once
/// The chat's requests on top of topics: "/join" and "/leave" take a room name as text,
/// "/say" takes {"room": "...", "text": "..."}; every member of the room gets the notify
/// "/message" {"room": "...", "from": "...", "text": "..."}, from the name of the sender's
/// identity (a verified token) or else its remote address. An identity's topic permissions
/// decide which rooms it may join and speak in.
/// With a history, "/subscribe" {"room": "...", "offset": N, "epoch": "..."} (the position
/// optional) joins as a positioned member and answers {"status", "missed", "offset", "epoch"};
/// "/say" then answers with the message's place, {"offset": N, "epoch": "..."}.
/// With presence on, a member is present in each room it joined by its sender name;
/// "/presence" (a room name) answers {"room", "count", "members": [{"id", "info"}], "local"},
/// and "/subscribe" with "presence": true, or "/watch" (a room name) after "/join", sends the
/// member "/nubo.presence" events of who comes and goes.

#include "rpc/handler.hpp"
#include "rpc/topic.hpp"

#include <memory>

namespace nubo::chat {

/// Registers the chat's methods on `handler`, served through `topics`.
void Register(Handler& handler, std::shared_ptr<Topics> topics);

}  // namespace nubo::chat
