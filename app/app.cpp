#include "app/app.hpp"

#include "app/jwt.hpp"
#include "app/limits.hpp"
#include "app/operations.hpp"
#include "app/subscribers.hpp"
#include "http/file.hpp"
#include "http/host.hpp"
#include "rpc/extension/protocol/websocket/listener.hpp"
#include "rpc/log/log.hpp"
#include "rpc/util/guard.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

namespace nubo {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view websocketPath = "/ws";

// Ends the process with status 2 after reporting `err` on both outputs.
[[noreturn]] void abortServer(const Error& err) {
  log::WriteAll(STDOUT_FILENO, fmt::format("ListenAndServe:  {}\n", err.text()));
  log::WriteAll(STDERR_FILENO, fmt::format("abort: {}\n\nstack trace:\n{}\n", err.text(),
                                           util::FailureTrace(std::exception_ptr())));
  log::Flush();  // what the loops hold is written before the process ends
  ::_exit(2);
}

// The HTTP server task: serves until the server fails, which ends the process, or until a
// shutdown closes it.
asio::awaitable<void> httpServerTask(std::shared_ptr<http::Server> server, std::string address) {
  Error err = co_await server->Listen(address);
  if (!err) err = co_await server->Serve();
  if (err == http::ErrServerClosed) co_return;
  abortServer(err ? err : Error::New("http: server closed"));
}

// An address locked out for failed /auth calls is refused the upgrade with 429 and the time
// left, so a guesser's reconnects cost it nothing but waiting.
http::Handler refuseLockedOut(std::shared_ptr<app::AuthLockout> lockout, http::Handler next) {
  return [lockout = std::move(lockout), next = std::move(next)](
             http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    const auto left = lockout->LockedFor(w.RemoteEndpoint().address());
    if (left == app::AuthLockout::ms::zero()) {
      co_await next(w, req);
      co_return;
    }
    lockout->CountRefused();
    auto res = http::TextReply(req, bhttp::status::too_many_requests, "429 Too Many Requests");
    res.set(bhttp::field::retry_after,
            std::to_string(std::chrono::ceil<std::chrono::seconds>(left).count()));
    res.keep_alive(false);
    co_await w.Reply(std::move(res));
  };
}

asio::awaitable<void> notFound(http::ResponseWriter& w, const http::Request& req) {
  co_await w.Reply(http::TextReply(req, bhttp::status::not_found, "404 page not found"));
}

unsigned loopCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

http::Handler app::FilePages(std::string root, std::map<std::string, std::string> files) {
  for (auto& [path, file] : files) {
    if (!root.empty()) file = (std::filesystem::path(root) / file).string();
  }
  return [files = std::move(files)](http::ResponseWriter& w,
                                    const http::Request& req) -> asio::awaitable<void> {
    const std::string_view target = req.target();
    const auto it = files.find(std::string(target.substr(0, target.find('?'))));
    if (it == files.end()) {
      co_await notFound(w, req);
    } else {
      co_await http::ServeFile(w, req, it->second);
    }
  };
}

App::App(int argc, const char* const* argv, const app::Program& program)
    : App(app::SettingsOrExit(argc, argv, program)) {}

App::App(app::Settings settings)
    : settings_(std::move(settings)), loops_(loopCount()), engine_(NewServer()), pages_(notFound) {
  if (settings_.logFormat == "json") {
    // Before any task runs: nothing logs concurrently yet.
    log::DefaultLogger = std::make_shared<log::logger>(log::LevelInfo, log::Format::JSON);
  }
  if (const auto level = app::LogLevel(settings_.logLevel); level && log::DefaultLogger) {
    log::DefaultLogger->SetLevel(*level);
  }
  // The operations (metrics, shutdown) look after the process's one engine server.
  app::RPCServer = engine_;
}

App::~App() = default;

TopicsPtr App::Topics(std::shared_ptr<Broker> broker) {
  if (topics_) return topics_;
  topics_ = Topics::New(engine_, std::move(broker));
  topics_->SetLimits({.maxTopics = static_cast<std::size_t>(settings_.maxTopics),
                      .maxPublish = settings_.maxPublish,
                      .publishRate = settings_.publishRate});
  topics_->SetHistory({.size = static_cast<std::size_t>(settings_.historySize),
                       .ttl = settings_.historyTtl,
                       .maxRecovery = static_cast<std::size_t>(settings_.maxRecovery)});
  topics_->SetPresence({.ttl = settings_.presenceTtl});
  return topics_;
}

int App::Run() {
  const std::string& address = settings_.listen;
  std::optional<websocket::Upgrader> upgrader;
  if (!settings_.allowedOrigins.empty()) {
    upgrader = websocket::Upgrader{websocket::AllowOrigins(settings_.allowedOrigins)};
  }
  auto [listener, err] = websocket::Listen(address, std::move(upgrader));
  if (err) {
    log::WriteAll(STDERR_FILENO, fmt::format("websocket.Listen: {}\n", err.text()));
    log::Flush();  // what the loops hold is written before the process ends
    ::_exit(1);
  }
  // Before the loops run: nothing is accepted yet.
  app::ApplyLimits(settings_, *listener, *engine_);
  if (auto [jwt, why] = app::JwtFromSettings(settings_); jwt) {
    listener->SetConnectHook(
        // Captured by name: clang 14 cannot capture a structured binding.
        [verifier = jwt](const http::Request& req, const http::tcp::endpoint&) {
          return verifier->Check(req);
        });
  } else if (!why.empty()) {
    log::WriteAll(STDERR_FILENO, fmt::format("jwt: {}\n", why));
    log::Flush();  // what the loops hold is written before the process ends
    ::_exit(2);
  }

  std::shared_ptr<http::TlsContext> tls;
  if (!settings_.tlsCert.empty()) {
    auto [loaded, why] = http::TlsContext::Load(settings_.tlsCert, settings_.tlsKey);
    if (!loaded) {
      log::WriteAll(STDERR_FILENO, fmt::format("tls: {}\n", why));
      ::_exit(2);
    }
    tls = std::move(loaded);
  }

  auto router = std::make_shared<http::ServeMux>();
  router->Handle("/", pages_);
  // The lockout check wraps the upgrade only where lockouts are on: without them an upgrade
  // costs nothing more.
  router->Handle(std::string(websocketPath),
                 app::AuthLockouts ? refuseLockedOut(app::AuthLockouts, listener->HttpHandler())
                                   : listener->HttpHandler());
  // The listener resolved the same address the HTTP server binds: a page of another site that
  // points its own name at it (DNS rebinding) gets 403.
  http::Handler served =
      http::RequireHost(http::HostFilter(listener->Addr().ip, address, settings_.allowedHosts),
                        http::ServeMux::AsHandler(router));
  asio::io_context& ioc = loops_.Main();
  http::ServerOptions options = app::HttpOptions(settings_);
  // Each of `loops_` is run by one thread: connections need no strand on it.
  options.serialLoops = true;
  auto web = std::make_shared<http::Server>(ioc.get_executor(), std::move(served),
                                            [this] { return loops_.Next(); }, options);
  app::ApplyLimits(settings_, *web);
  web->SetTls(tls);
  app::TlsServed.store(tls != nullptr);
  asio::co_spawn(ioc, httpServerTask(web, address), asio::detached);
  app::StartMetrics(settings_, ioc);
  if (topics_) app::StartAPI(settings_, ioc, topics_, apiShape_);
  app::HandleShutdownSignals(settings_, ioc, web);
  app::ReloadTlsOnHangup(ioc, std::move(tls));

  // The engine's accept loop: only a shutdown closes the listener, so it runs for the life of
  // the process; should it end otherwise, the loops stop and Run returns.
  asio::co_spawn(ioc, engine_->Serve(listener),
                 [this](const std::exception_ptr&, const Error&) {
                   if (!engine_->ShuttingDown()) loops_.Stop();
                 });
  loops_.Run();
  return 0;
}

}  // namespace nubo
