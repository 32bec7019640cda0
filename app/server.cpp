#include "app/server.hpp"

#include "app/subscribers.hpp"
#include "http/file.hpp"
#include "http/url.hpp"
#include "rpc/extension/protocol/websocket/listener.hpp"
#include "rpc/log/log.hpp"
#include "rpc/util/guard.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace nubo::app {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view hostPrefix = "localhost:";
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

// The HTTP server task: serves until the server fails, which ends the process.
asio::awaitable<void> httpServerTask(std::string port, http::Handler router) {
  const Error err =
      co_await http::ListenAndServe(std::string(hostPrefix) + port, std::move(router));
  abortServer(err ? err : Error::New("http: server closed"));
}

}  // namespace

asio::awaitable<void> PageHandler(http::ResponseWriter& w, const http::Request& req) {
  const auto url = http::ParseRequestTarget(req.target());
  const std::string text = url ? url->String() : std::string(req.target());
  log::WriteAll(STDOUT_FILENO, "url: " + text + "\n");
  const std::string_view path = url ? std::string_view(url->path) : std::string_view();
  if (path == "/") {
    co_await http::ServeFile(w, req, std::string(pageFile));
  } else if (path == scriptPath) {
    co_await http::ServeFile(w, req, std::string(scriptFile));
  } else {
    co_await w.Reply(http::TextReply(req, bhttp::status::not_found, "404 page not found"));
  }
}

void InitServer(const std::string& port) {
  // One I/O pool for everything: N = cores threads, the main thread among them. The main task
  // (the engine's accept loop) is a coroutine on this pool, so the main thread runs the pool
  // rather than blocking on its own.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));

  const std::string address = std::string(hostPrefix) + port;
  auto [listener, err] = websocket::Listen(address);
  if (err) {
    log::WriteAll(STDERR_FILENO, fmt::format("websocket.Listen: {}\n", err.text()));
    ::_exit(1);
  }

  auto router = std::make_shared<http::ServeMux>();
  router->Handle("/", PageHandler);
  router->Handle(std::string(websocketPath), listener->HttpHandler());
  asio::co_spawn(ioc, httpServerTask(port, http::ServeMux::AsHandler(router)), asio::detached);

  RPCServer = NewServer();
  // Registered before the accept loop runs, so no message arrives before its method.
  RPCServer->Handler->Handle("/auth", AccessHandler);
  RPCServer->Handler->HandleDisconnected(RemoveBroadcastClient);
  asio::co_spawn(ioc, util::SafeAwait(broadcastServerInfo()), asio::detached);

  // The main task: nothing closes the listener, so the accept loop runs for the life of the
  // process; should it end, the pool stops and InitServer returns.
  asio::co_spawn(ioc, RPCServer->Serve(listener),
                 [&ioc](const std::exception_ptr&, const Error&) { ioc.stop(); });

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}

}  // namespace nubo::app
