/// Scenarios for several nodes and load generators at once: "members" (one process's share of a
/// room's members, on one node) and "publish" (the publisher, straight into the nodes' Redis).
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "bench/loadgen/feed.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/ws_client.hpp"

namespace nubo::bench {

boost::json::object RunMembers(const Options& o);
boost::json::object RunPublish(const Options& o);

/// Connects `ws` to a chat node, joins `room` and has arrivals stamped; "" once it is a member,
/// else what failed.
asio::awaitable<std::string> JoinRoom(WsClient& ws, const tcp::endpoint& ep,
                                      std::string_view hostHeader, std::string_view room);

/// Reads a member's "/message" notifies until its connection ends: `take(stamp, arrived, read)`
/// for each that carries a publish stamp, with its arrival in the socket (the kernel's stamp of
/// the first segment read: the server's delay without this process's own queueing) and the time
/// it was read, both on the system clock; `other()` for any other message.
template <typename Take, typename Other>
asio::awaitable<void> ReadFeed(WsClient& ws, Take take, Other other) {
  Incoming m;
  while (co_await ws.ReadSome()) {
    const int64_t read = WallNs();
    const int64_t arrived = ws.ArrivedNs();
    while (ws.NextMessage(m)) {
      const auto f =
          m.cmd == kCmdNotify && m.method == "/message" ? ParseFeedBody(m.body) : std::nullopt;
      if (f) {
        take(*f, arrived, read);
      } else {
        other();
      }
    }
  }
}

}  // namespace nubo::bench
