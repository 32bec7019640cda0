/// Scenarios for several nodes and load generators at once: "members" (one process's share of a
/// room's members, on one node) and "publish" (the publisher, straight into the nodes' Redis).
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "bench/loadgen/options.hpp"
#include "bench/loadgen/ws_client.hpp"

namespace nubo::bench {

boost::json::object RunMembers(const Options& o);
boost::json::object RunPublish(const Options& o);

/// Connects `ws` to a chat node and joins `room`; "" once it is a member, else what failed.
asio::awaitable<std::string> JoinRoom(WsClient& ws, const tcp::endpoint& ep,
                                      std::string_view hostHeader, std::string_view room);

}  // namespace nubo::bench
