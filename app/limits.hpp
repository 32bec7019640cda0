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
/// The metrics listener's accept counts, once it runs.
extern std::atomic<const http::AcceptStats*> MetricsAcceptStats;
/// The cap on open connections that the main and the metrics listener share; none when
/// `maxOpenConnections` is 0.
extern std::shared_ptr<http::ConnectionCap> OpenConnections;
/// Whether the listeners trust proxies' forwarding headers (`--trusted-proxies`).
extern std::atomic<bool> ForwardingTrusted;
/// Whether the main listener speaks TLS (`--tls-cert`).
extern std::atomic<bool> TlsServed;

/// The HTTP servers' time limits (the main and the metrics listener).
http::ServerOptions HttpOptions(const Settings& s);
/// Pings, message size, input budget, unsent byte cap and its policy, the engine's connection limit
/// and the failed /auth limit. Before serving.
void ApplyLimits(const Settings& s, websocket::Listener& listener, Server& rpc);
/// The per-address connection limit and the shared cap on open connections; publishes the
/// server's counts. Before serving.
void ApplyLimits(const Settings& s, http::Server& server);
/// The same limits for the metrics listener, whose counts are published apart.
void ApplyMetricsLimits(const Settings& s, http::Server& server);
/// The same limits for another listener (the publish API), its counts kept to itself.
void ApplyConnectionLimits(const Settings& s, http::Server& server);

}  // namespace nubo::app
