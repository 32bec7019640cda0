#include "app/limits.hpp"

#include "app/subscribers.hpp"
#include "http/forwarded.hpp"

namespace nubo::app {

std::shared_ptr<websocket::InputBudget> IncomingBudget;
std::atomic<const http::AcceptStats*> HTTPAcceptStats{nullptr};
std::atomic<const http::AcceptStats*> MetricsAcceptStats{nullptr};
std::shared_ptr<http::ConnectionCap> OpenConnections;
std::atomic<bool> ForwardingTrusted{false};
std::atomic<bool> TlsServed{false};

http::ServerOptions HttpOptions(const Settings& s) {
  return http::ServerOptions{.headerTimeout = s.headerTimeout,
                             .idleTimeout = s.idleTimeout,
                             .bodyTimeout = s.bodyTimeout,
                             .writeTimeout = s.writeTimeout};
}

// The connection limits every HTTP listener of the process shares.
void ApplyConnectionLimits(const Settings& s, http::Server& server) {
  server.SetMaxConnectionsPerAddress(s.maxConnectionsPerAddress);
  if (s.maxOpenConnections > 0 && !OpenConnections) {
    OpenConnections = std::make_shared<http::ConnectionCap>(s.maxOpenConnections);
  }
  server.SetConnectionCap(OpenConnections);
  if (!s.trustedProxies.empty()) {
    // Checked when the settings were read.
    server.SetTrustedProxies(std::make_shared<const http::TrustedProxies>(
        http::TrustedProxies::Parse(s.trustedProxies).value_or(http::TrustedProxies{})));
    ForwardingTrusted.store(true);
  }
}

void ApplyLimits(const Settings& s, websocket::Listener& listener, Server& rpc) {
  listener.SetPingOptions(
      {.interval = s.pingInterval, .timeout = s.pongTimeout, .writeTimeout = s.writeTimeout});
  websocket::ConnLimits limits;
  limits.maxMessage = s.maxMessage;
  // The HTTP server runs every connection on an event loop of one thread (`serialLoops`).
  limits.serialLoops = true;
  if (s.inputBudget != 0) {
    IncomingBudget = std::make_shared<websocket::InputBudget>(s.inputBudget);
    limits.budget = IncomingBudget;
  }
  listener.SetLimits(std::move(limits));
  // Engine bodies that arrive over several messages are held under the same budget.
  rpc.Handler->SetIncomingBudget(IncomingBudget);
  // One engine message may span several WebSocket messages: the engine holds the same bound.
  rpc.Handler->SetMaxMessageSize(s.maxMessage);
  rpc.Handler->SetMaxUnsent(s.maxUnsent);
  rpc.Handler->SetPeerWarnings(s.peerWarnings);
  rpc.Handler->SetSlowConsumer(s.slowConsumer == SlowConsumer::Close ? nubo::SlowConsumer::Close
                                                                     : nubo::SlowConsumer::Drop);
  rpc.MaxLoad = s.maxConnections;
  MaxAuthFailures = s.maxAuthFailures;
  if (s.maxAuthFailuresPerAddress > 0) {
    AuthLockouts = std::make_shared<AuthLockout>(
        AuthLockout::Options{.maxFailures = s.maxAuthFailuresPerAddress});
  }
}

void ApplyLimits(const Settings& s, http::Server& server) {
  ApplyConnectionLimits(s, server);
  HTTPAcceptStats.store(&server.Stats());
}

void ApplyMetricsLimits(const Settings& s, http::Server& server) {
  ApplyConnectionLimits(s, server);
  MetricsAcceptStats.store(&server.Stats());
}

}  // namespace nubo::app
