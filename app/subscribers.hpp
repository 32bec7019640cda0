#pragma once
/// The application's use of the engine: the "/auth" access check, the list of connections
/// that passed it, and the broadcaster that sends them "/notify" once a second.

#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "rpc/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::app {

/// The process's engine server; set once at start-up, before the broadcaster starts.
extern ServerPtr RPCServer;

/// Connections whose "/auth" succeeded, once per accepted call; guarded by `broadcastMux`.
/// Entries go when their client stops (the removal hook), so a listed client is never kept
/// alive past its stop by this list for longer than the hook takes to run.
extern std::vector<ClientPtr> BroadcastClients;
extern std::mutex broadcastMux;

/// The access key "/auth" accepts: NUBO_ACCESS_KEY, or "qzj" when it is not set. Read once.
const std::string& AccessKey();

/// Byte-for-byte equality in a time that does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept;

/// The "/auth" handler: answers 0 and lists the connection when the body is the access key,
/// 1 otherwise.
asio::awaitable<void> AccessHandler(Context& ctx);

/// Index of the first entry of `data` that is `element`; -1 when there is none.
int indexOfClient(const ClientPtr& element, const std::vector<ClientPtr>& data);

/// The removal hook: drops every entry of the stopped client, moving the last entry into each
/// freed place.
void RemoveBroadcastClient(const ClientPtr& clientWhichDisconnected);

/// The 597-byte body of every "/notify" message.
const std::string& NotifyText();

/// "2026/12/16 00:28:46 " + `text` + "\n" on standard error, in one write.
void StdLog(std::string_view text);

/// Forever: one broadcast cycle to a snapshot of `BroadcastClients`, then a 1-second pause.
asio::awaitable<void> broadcastServerInfo();

}  // namespace nubo::app
