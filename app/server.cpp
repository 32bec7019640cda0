#include "app/server.hpp"

#include "app/limits.hpp"
#include "app/loops.hpp"
#include "app/operations.hpp"
#include "app/subscribers.hpp"
#include "base/run_guarded.hpp"
#include "base/text.hpp"
#include "http/file.hpp"
#include "http/host.hpp"
#include "http/url.hpp"
#include "rpc/extension/protocol/websocket/listener.hpp"
#include "rpc/log/log.hpp"
#include "rpc/util/guard.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace nubo::app {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view pageFile = "test_nubo.html";
constexpr std::string_view scriptPath = "/nubo.js";
constexpr std::string_view scriptFile = "nubo.js";
constexpr std::string_view websocketPath = "/ws";

// Ends the process with status 2 after reporting `err` on both outputs.
[[noreturn]] void abortServer(const Error& err) {
  log::WriteAll(STDOUT_FILENO, fmt::format("ListenAndServe:  {}\n", err.text()));
  log::WriteAll(STDERR_FILENO, fmt::format("abort: {}\n\nstack trace:\n{}\n", err.text(),
                                           util::FailureTrace(std::exception_ptr())));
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

// `name` inside `root`; the bare name (the working directory) when `root` is empty.
std::string fileIn(const std::string& root, std::string_view name) {
  if (root.empty()) return std::string(name);
  return (std::filesystem::path(root) / name).string();
}

asio::awaitable<void> servePage(const std::string& root, http::ResponseWriter& w,
                                const http::Request& req) {
  const auto url = http::ParseRequestTarget(req.target());
  const std::string text = url ? url->String() : std::string(req.target());
  log::WriteAll(STDOUT_FILENO, fmt::format("url: {}\n", util::Escaped{text}));
  const std::string_view path = url ? std::string_view(url->path) : std::string_view();
  if (path == "/") {
    co_await http::ServeFile(w, req, fileIn(root, pageFile));
  } else if (path == scriptPath) {
    co_await http::ServeFile(w, req, fileIn(root, scriptFile));
  } else {
    co_await w.Reply(http::TextReply(req, bhttp::status::not_found, "404 page not found"));
  }
}

// An address locked out for failed /auth calls is refused the upgrade with 429 and the time
// left, so a guesser's reconnects cost it nothing but waiting.
http::Handler refuseLockedOut(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w,
                                  const http::Request& req) -> asio::awaitable<void> {
    const std::shared_ptr<AuthLockout>& lockout = AuthLockouts;
    const auto left = lockout ? lockout->LockedFor(w.RemoteEndpoint().address())
                              : AuthLockout::ms::zero();
    if (left == AuthLockout::ms::zero()) {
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

}  // namespace

asio::awaitable<void> PageHandler(http::ResponseWriter& w, const http::Request& req) {
  static const std::string workingDirectory;
  co_await servePage(workingDirectory, w, req);
}

http::Handler PageHandlerIn(std::string webRoot) {
  if (webRoot.empty()) return PageHandler;
  auto root = std::make_shared<const std::string>(std::move(webRoot));
  return [root = std::move(root)](http::ResponseWriter& w, const http::Request& req) {
    return servePage(*root, w, req);
  };
}

void InitServer(const Settings& settings) {
  if (const auto level = LogLevel(settings.logLevel); level && log::DefaultLogger) {
    log::DefaultLogger->SetLevel(*level);
  }

  // The main task (the engine's accept loop) is a coroutine on the main loop, so the main
  // thread runs that loop rather than blocking on its own.
  EventLoops loops(std::max(1u, std::thread::hardware_concurrency()));
  asio::io_context& ioc = loops.Main();

  const std::string& address = settings.listen;
  std::optional<websocket::Upgrader> upgrader;
  if (!settings.allowedOrigins.empty()) {
    upgrader = websocket::Upgrader{websocket::AllowOrigins(settings.allowedOrigins)};
  }
  auto [listener, err] = websocket::Listen(address, std::move(upgrader));
  if (err) {
    log::WriteAll(STDERR_FILENO, fmt::format("websocket.Listen: {}\n", err.text()));
    ::_exit(1);
  }

  auto router = std::make_shared<http::ServeMux>();
  router->Handle("/", PageHandlerIn(settings.webRoot));
  router->Handle(std::string(websocketPath), refuseLockedOut(listener->HttpHandler()));
  // The listener resolved the same address the HTTP server binds: a page of another site that
  // points its own name at it (DNS rebinding) gets 403.
  http::Handler served =
      http::RequireHost(http::HostFilter(listener->Addr().ip, address, settings.allowedHosts),
                        http::ServeMux::AsHandler(router));
  auto web = std::make_shared<http::Server>(ioc.get_executor(), std::move(served),
                                            [&loops] { return loops.Next(); },
                                            HttpOptions(settings));
  ApplyLimits(settings, *web);
  asio::co_spawn(ioc, httpServerTask(web, address), asio::detached);
  StartMetrics(settings, ioc);
  HandleShutdownSignals(settings, ioc, web);

  RPCServer = NewServer();
  // Before the loops run: the HTTP task has not accepted anything yet.
  ApplyLimits(settings, *listener, *RPCServer);
  // Registered before the accept loop runs, so no message arrives before its method.
  RPCServer->Handler->Handle("/auth", AccessHandler);
  RPCServer->Handler->HandleDisconnected(RemoveBroadcastClient);
  asio::co_spawn(ioc, util::SafeAwait(broadcastServerInfo()), asio::detached);

  // The main task: only a shutdown closes the listener, so the accept loop runs for the life
  // of the process; should it end otherwise, the loops stop and InitServer returns.
  asio::co_spawn(ioc, RPCServer->Serve(listener),
                 [&loops](const std::exception_ptr&, const Error&) {
                   if (!RPCServer->ShuttingDown()) loops.Stop();
                 });
  loops.Run();
}

}  // namespace nubo::app
