// nubo-chat: a chat server on topics. Several instances with one Redis make one chat.
#include "examples/chat/chat.hpp"

#include "app/limits.hpp"
#include "app/loops.hpp"
#include "app/operations.hpp"
#include "app/settings.hpp"
#include "app/subscribers.hpp"
#include "base/run_guarded.hpp"
#include "http/file.hpp"
#include "http/host.hpp"
#include "http/server.hpp"
#include "rpc/extension/broker/redis/broker.hpp"
#include "rpc/extension/protocol/websocket/listener.hpp"
#include "rpc/log/log.hpp"
#include "rpc/server.hpp"
#include "rpc/topic.hpp"
#include "rpc/util/guard.hpp"

#include <CLI/CLI.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace nubo;

// One line on standard error, then exit status 2.
[[noreturn]] void usageError(const std::string& text) {
  log::WriteAll(STDERR_FILENO, fmt::format("nubo-chat: {}\n", text));
  ::_exit(2);
}

// Serves the page folder: "/" is index.html, "/nubo.js" the browser library.
http::Handler pageHandler(std::string web, std::string script) {
  return [web = std::move(web), script = std::move(script)](
             http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/" || path == "/index.html") {
      co_await http::ServeFile(w, req, web + "/index.html");
    } else if (path == "/nubo.js") {
      co_await http::ServeFile(w, req, script);
    } else {
      co_await w.Reply(http::TextReply(req, boost::beast::http::status::not_found,
                                       "404 page not found"));
    }
  };
}

// The broker's numeric address; a name is resolved here, once, so the loop never waits on DNS.
redis::Options brokerOptions(const std::string& url) {
  auto [u, err] = redis::ParseUrl(url);
  if (err) usageError(err.text());
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  const auto found = resolver.resolve(u.host, std::to_string(u.port), ec);
  if (ec || found.empty()) {
    usageError(fmt::format("broker host \"{}\": {}", u.host, ec ? ec.message() : "not found"));
  }
  redis::Options opts;
  opts.host = found.begin()->endpoint().address().to_string();
  opts.port = u.port;
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  // One descriptor per member: take as many as this machine allows a process.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // The server's settings (limits, timeouts, metrics, shutdown, --production), with the topic
  // limits and the broker besides.
  std::string brokerUrl;
  app::Program program{
      .name = "nubo-chat",
      .summary = "nubo-chat: a chat on nubo topics; instances that share one Redis make one chat.",
      .defaultListen = "localhost:8889",
      .topics = true,
      .notes = "--web-root defaults to the example's own page folder; nubo.js is served from\n"
               "there when it has one, else the repository's.",
      .extra =
          [&brokerUrl](CLI::App& cli) {
            cli.add_option("--broker", brokerUrl,
                           "redis://host:port to share rooms with other instances (default: "
                           "in-process)")
                ->envname("NUBO_BROKER");
          },
  };
  const app::Settings settings = app::SettingsOrExit(argc, argv, program);
  if (const auto level = app::LogLevel(settings.logLevel); level && log::DefaultLogger) {
    log::DefaultLogger->SetLevel(*level);
  }
  const std::string web = settings.webRoot.empty() ? NUBO_CHAT_WEB_DIR : settings.webRoot;
  std::string script = web + "/nubo.js";
  if (!std::filesystem::exists(script)) script = NUBO_CHAT_SCRIPT;

  std::optional<redis::Options> brokerOpts;
  if (!brokerUrl.empty()) {
    brokerOpts = brokerOptions(brokerUrl);
    brokerOpts->maxBuffer = settings.brokerBuffer;
    // What other nodes send is held to the same size as what this node's members may publish.
    brokerOpts->maxBody = settings.maxPublish;
  }

  const std::string& listen = settings.listen;
  std::optional<websocket::Upgrader> upgrader;
  if (!settings.allowedOrigins.empty()) {
    upgrader = websocket::Upgrader{websocket::AllowOrigins(settings.allowedOrigins)};
  }
  auto [listener, err] = websocket::Listen(listen, std::move(upgrader));
  if (err) usageError(fmt::format("--listen {}: {}", listen, err.text()));

  app::EventLoops loops(std::max(1u, std::thread::hardware_concurrency()));
  asio::io_context& main = loops.Main();

  std::shared_ptr<Broker> broker;
  std::shared_ptr<redis::Broker> redisBroker;
  if (brokerOpts) {
    redisBroker = redis::Broker::New(main.get_executor(), *brokerOpts);
    broker = redisBroker;
  }
  auto server = NewServer();
  // The operations (metrics, shutdown) look after the process's one engine server.
  app::RPCServer = server;
  app::ApplyLimits(settings, *listener, *server);
  auto topics = Topics::New(server, broker);
  topics->SetLimits({.maxTopics = static_cast<std::size_t>(settings.maxTopics),
                     .maxPublish = settings.maxPublish,
                     .publishRate = settings.publishRate});
  chat::Register(*server->Handler, topics);
  if (redisBroker) redisBroker->Start();

  auto router = std::make_shared<http::ServeMux>();
  router->Handle("/", pageHandler(web, script));
  router->Handle("/ws", listener->HttpHandler());
  http::Handler served = http::RequireHost(
      http::HostFilter(listener->Addr().ip, listen, settings.allowedHosts),
      http::ServeMux::AsHandler(router));
  auto httpServer = std::make_shared<http::Server>(main.get_executor(), std::move(served),
                                                   [&loops] { return loops.Next(); },
                                                   app::HttpOptions(settings));
  app::ApplyLimits(settings, *httpServer);
  asio::co_spawn(
      main,
      [listen, httpServer]() -> asio::awaitable<void> {
        Error e = co_await httpServer->Listen(listen);
        if (!e) e = co_await httpServer->Serve();
        if (e == http::ErrServerClosed) co_return;
        log::WriteAll(STDERR_FILENO, fmt::format("nubo-chat: --listen {}: {}\n", listen,
                                                 e ? e.text() : "server closed"));
        ::_exit(1);
      },
      asio::detached);
  app::StartMetrics(settings, main);
  app::HandleShutdownSignals(settings, main, httpServer);
  asio::co_spawn(main, server->Serve(listener),
                 [&loops, server](const std::exception_ptr&, const Error&) {
                   if (!server->ShuttingDown()) loops.Stop();
                 });
  log::Info("nubo-chat: serving http://{}/, rooms {}", listen,
            brokerOpts ? "shared through " + brokerUrl : std::string("in this process only"));
  loops.Run();
  return 0;
}
