#pragma once
/// Running the demonstration server in production: the metrics and health listener, and the
/// graceful shutdown on SIGTERM and SIGINT, the certificate's reload on SIGHUP.

#include "app/settings.hpp"
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace nubo::app {

namespace asio = boost::asio;

/// With `settings.metrics` set: turns the engine's counters on and starts a second HTTP server
/// there, on `ioc`, serving "/metrics" (Prometheus text format) and "/healthz" ("ok", or 503
/// "shutting down" once a shutdown began). When it cannot listen, the process ends with one
/// line on standard error and status 2. Without the setting: nothing.
void StartMetrics(const Settings& settings, asio::io_context& ioc);

/// The Prometheus text of every series: the application's (connections in service) and the
/// engine's.
std::string MetricsText();

/// With `settings.shutdownGrace` set: on SIGTERM or SIGINT, `web` stops accepting, every engine
/// client is closed with 1001 "going away" (their starts spread at random over the first half
/// of the grace, each after its queued messages), HTTP requests in progress finish, and the
/// process exits with status 0 once all is done or when the grace is over (whatever is left is
/// closed then). Without the setting no handler is installed: the signals end the process as
/// they always did.
void HandleShutdownSignals(const Settings& settings, asio::io_context& ioc,
                           std::shared_ptr<http::Server> web);

/// With `tls`: on SIGHUP the certificate and key files are read again; new handshakes use
/// them, open connections keep theirs. A pair that does not load leaves the one in use and
/// logs one line. Without it no handler is installed (SIGHUP ends the process, as always).
void ReloadTlsOnHangup(asio::io_context& ioc, std::shared_ptr<http::TlsContext> tls);

}  // namespace nubo::app
