#pragma once
/// The settings that bound what peers may use, applied at start-up to the transport, the
/// engine, the HTTP server and the access check, and the counts they keep for metrics.

#include "app/settings.hpp"
#include "http/server.hpp"
#include "rpc/extension/protocol/websocket/listener.hpp"
#include "rpc/server.hpp"

#include <atomic>
#include <memory>

namespace nubo::app {

/// The budget for buffered incoming bytes that every WebSocket connection shares; none when
/// `inputBudget` is 0.
extern std::shared_ptr<websocket::InputBudget> IncomingBudget;
/// The HTTP server's accept counts (per-address refusals, descriptor episodes), once it runs.
extern std::atomic<const http::AcceptStats*> HTTPAcceptStats;

/// The HTTP server's time limits.
http::ServerOptions HttpOptions(const Settings& s);
/// Pings, message size, input budget, unsent byte cap and its policy, the engine's connection limit
/// and the failed /auth limit. Before serving.
void ApplyLimits(const Settings& s, websocket::Listener& listener, Server& rpc);
/// The per-address connection limit; publishes the server's counts. Before serving.
void ApplyLimits(const Settings& s, http::Server& server);

}  // namespace nubo::app
