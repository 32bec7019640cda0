#include "app/operations.hpp"

#include "app/limits.hpp"
#include "app/subscribers.hpp"
#include "base/address.hpp"
#include "http/host.hpp"
#include "rpc/log/log.hpp"
#include "rpc/metrics.hpp"
#include "rpc/util/guard.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>

namespace nubo::app {

namespace bhttp = boost::beast::http;

namespace {

using steady = std::chrono::steady_clock;

constexpr auto drainPoll = std::chrono::milliseconds(10);

[[noreturn]] void metricsFailed(const Error& err) {
  log::WriteAll(STDERR_FILENO, fmt::format("metrics: {}\n", err.text()));
  log::Flush();  // what the loops hold is written before the process ends
  ::_exit(2);
}

bool shuttingDown() { return RPCServer && RPCServer->ShuttingDown(); }

asio::awaitable<void> serveMetrics(http::ResponseWriter& w, const http::Request& req) {
  std::string text = MetricsText();
  text.pop_back();  // TextReply ends the body with its own line end
  auto res = http::TextReply(req, bhttp::status::ok, text);
  res.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  co_await w.Reply(std::move(res));
}

asio::awaitable<void> serveHealth(http::ResponseWriter& w, const http::Request& req) {
  // A load balancer stops sending new clients once the drain begins.
  if (shuttingDown()) {
    co_await w.Reply(http::TextReply(req, bhttp::status::service_unavailable, "shutting down"));
  } else {
    co_await w.Reply(http::TextReply(req, bhttp::status::ok, "ok"));
  }
}

asio::awaitable<void> metricsServerTask(std::shared_ptr<http::Server> server, std::string address) {
  if (Error err = co_await server->Listen(address)) metricsFailed(err);
  const Error err = co_await server->Serve();
  metricsFailed(err ? err : Error::New("http: server closed"));
}

asio::awaitable<void> drain(int signal, std::chrono::milliseconds grace,
                            std::shared_ptr<http::Server> web) {
  const steady::time_point deadline = steady::now() + grace;
  log::Info("Shutting down on {}: {} connections to close within {} ms", ::strsignal(signal),
            RPCServer ? RPCServer->CurrLoad.load() : 0, grace.count());
  web->Close();
  if (RPCServer) {
    // Half the grace to start the closes, the other half for the last ones to finish.
    co_await RPCServer->Shutdown(CloseGoingAway, "going away", grace / 2, deadline);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (web->Active() > 0 && steady::now() < deadline) {
    timer.expires_after(drainPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  log::Info("Shut down");
  // Idle keep-alive connections and the tasks of the loops go with the process.
  log::Flush();  // what the loops hold is written before the process ends
  ::_exit(0);
}

// Keeps the signals caught (and the set alive) until the process exits.
void keepCaught(const std::shared_ptr<asio::signal_set>& signals) {
  signals->async_wait([signals](const boost::system::error_code& ec, int) {
    if (!ec) keepCaught(signals);
  });
}

}  // namespace

std::string MetricsText() {
  metrics::TextWriter w;
  w.Gauge("nubo_connections", "Engine connections in service.",
          RPCServer ? RPCServer->CurrLoad.load() : 0);
  metrics::WriteEngine(w, metrics::Collect());
  // The limits keep their own counts; they are read here rather than counted twice.
  const http::AcceptStats* accept = HTTPAcceptStats.load();
  const http::AcceptStats* metricsAccept = MetricsAcceptStats.load();
  // Both listeners' accept counts, summed.
  auto accepts = [&](const std::atomic<std::uint64_t> http::AcceptStats::*count) {
    std::uint64_t n = 0;
    for (const http::AcceptStats* s : {accept, metricsAccept}) {
      if (s) n += (s->*count).load();
    }
    return n;
  };
  const std::uint64_t refusedLoad = RPCServer ? RPCServer->RefusedForLoad.load() : 0;
  w.CounterBy("nubo_connections_refused_total", "Connections refused, by the limit that refused them.",
              "limit",
              {{"max_connections", refusedLoad},
               {"per_address", accepts(&http::AcceptStats::refusedPerAddress)},
               {"max_open_connections", accepts(&http::AcceptStats::refusedOpenConnections)}});
  w.Counter("nubo_pushes_refused_total",
            "Pushes that did not wait and were refused: a full send queue or the unsent byte cap.",
            RPCServer ? RPCServer->PushesDropped() : 0);
  w.Counter("nubo_slow_consumers_closed_total", "Clients closed at the unsent byte cap.",
            RPCServer ? RPCServer->SlowConsumersClosed() : 0);
  w.Counter("nubo_auth_failure_closes_total", "Connections closed after too many failed /auth calls.",
            AuthFailureCloses.load());
  if (AuthLockouts) {
    w.Counter("nubo_auth_lockouts_total",
              "Times an address was locked out for failed /auth calls across its connections.",
              AuthLockouts->Lockouts());
    w.Counter("nubo_auth_locked_refusals_total",
              "Upgrades and /auth calls refused because their address was locked out.",
              AuthLockouts->Refused());
  }
  w.Counter("nubo_input_budget_refused_total",
            "Incoming messages refused because the input budget was spent.",
            IncomingBudget ? IncomingBudget->Refused() : 0);
  if (ForwardingTrusted) {
    w.Counter("nubo_forwarded_malformed_total",
              "Requests from a trusted proxy whose forwarding header did not parse.",
              accepts(&http::AcceptStats::forwardedMalformed));
  }
  if (TlsServed) {
    w.CounterBy("nubo_tls_refused_total",
                "Connections to the TLS listener ended before any request: plain HTTP (answered "
                "400) or a handshake that failed or ran out of time.",
                "reason",
                {{"plain_http", accepts(&http::AcceptStats::tlsPlainRequests)},
                 {"handshake", accepts(&http::AcceptStats::tlsHandshakeFailures)}});
  }
  w.Counter("nubo_descriptor_exhaustion_episodes_total",
            "Times accepting stopped for lack of file descriptors.",
            accepts(&http::AcceptStats::descriptorEpisodes));
  return w.Take();
}

void StartMetrics(const Settings& settings, asio::io_context& ioc) {
  if (settings.metrics.empty()) return;
  metrics::Enable();
  const auto hostPort = util::SplitHostPort(settings.metrics);
  if (!hostPort) metricsFailed(Error::New(fmt::format("address {}: missing port", settings.metrics)));
  auto [endpoint, err] = util::Resolve(hostPort->host, hostPort->port);
  if (err) metricsFailed(err);

  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("/metrics", serveMetrics);
  mux->Handle("/healthz", serveHealth);
  // The same Host check as the main listener: on a loopback address, a page of another site
  // cannot read the figures through DNS rebinding.
  http::Handler handler = http::RequireHost(
      http::HostFilter(endpoint.address(), settings.metrics, settings.allowedHosts),
      http::ServeMux::AsHandler(std::move(mux)));
  // Scrapes are rare and small: the main loop serves them. The main listener's time and
  // connection limits apply, so that idle sockets here cannot take the shared places.
  auto server = std::make_shared<http::Server>(ioc.get_executor(), std::move(handler),
                                               http::ExecutorPicker{}, HttpOptions(settings));
  ApplyMetricsLimits(settings, *server);
  asio::co_spawn(ioc, metricsServerTask(std::move(server), settings.metrics), asio::detached);
}

void HandleShutdownSignals(const Settings& settings, asio::io_context& ioc,
                           std::shared_ptr<http::Server> web) {
  if (settings.shutdownGrace <= std::chrono::milliseconds::zero()) return;
  // Installing the set replaces the default disposition; a second signal during the drain is
  // taken by the set and ignored, so the grace bounds the exit.
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGTERM, SIGINT);
  signals->async_wait([signals, grace = settings.shutdownGrace, web = std::move(web), &ioc](
                          const boost::system::error_code& ec, int signal) {
    if (ec) return;
    asio::co_spawn(ioc, util::SafeAwait(drain(signal, grace, web)), asio::detached);
    keepCaught(signals);
  });
}

void ReloadTlsOnHangup(asio::io_context& ioc, std::shared_ptr<http::TlsContext> tls) {
  if (!tls) return;
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGHUP);
  struct reload {
    std::shared_ptr<asio::signal_set> signals;
    std::shared_ptr<http::TlsContext> tls;
    void operator()(const boost::system::error_code& ec, int) const {
      if (ec) return;
      if (std::string why = tls->Reload(); why.empty()) {
        log::Info("tls: certificate reloaded from {}", tls->CertFile());
      } else {
        log::Error("tls: reload failed, keeping the certificate in use: {}", why);
      }
      signals->async_wait(*this);
    }
  };
  signals->async_wait(reload{signals, std::move(tls)});
}

}  // namespace nubo::app
