// nubo-chat: a chat server on topics. Several instances with one Redis make one chat.
#include "examples/chat/chat.hpp"

#include "base/run_guarded.hpp"
#include "base/strand.hpp"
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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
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
  CLI::App app("nubo-chat: a chat on nubo topics; instances that share one Redis make one chat");
  std::string listen = "localhost:8889";
  std::string web = NUBO_CHAT_WEB_DIR;
  std::string brokerUrl;
  app.add_option("--listen", listen, "host:port to serve on")->capture_default_str();
  app.add_option("--web", web, "folder with index.html (and nubo.js, else the library's own)")
      ->capture_default_str();
  app.add_option("--broker", brokerUrl,
                 "redis://host:port to share rooms with other instances (default: in-process)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    usageError(e.what());
  }
  std::string script = web + "/nubo.js";
  if (!std::filesystem::exists(script)) script = NUBO_CHAT_SCRIPT;

  std::optional<redis::Options> brokerOpts;
  if (!brokerUrl.empty()) brokerOpts = brokerOptions(brokerUrl);

  auto [listener, err] = websocket::Listen(listen);
  if (err) usageError(fmt::format("--listen {}: {}", listen, err.text()));

  // One loop per core, each run by one thread; connections are dealt out in turn.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (unsigned i = 0; i < n; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    guards.emplace_back(loops.back()->get_executor());
  }
  asio::io_context& main = *loops.front();
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  http::ExecutorPicker pick = [&loops, next]() -> asio::any_io_executor {
    return loops[next->fetch_add(1, std::memory_order_relaxed) % loops.size()]->get_executor();
  };

  std::shared_ptr<Broker> broker;
  std::shared_ptr<redis::Broker> redisBroker;
  if (brokerOpts) {
    redisBroker = redis::Broker::New(main.get_executor(), *brokerOpts);
    broker = redisBroker;
  }
  auto server = NewServer();
  auto topics = Topics::New(server, broker);
  chat::Register(*server->Handler, topics);
  if (redisBroker) redisBroker->Start();

  auto router = std::make_shared<http::ServeMux>();
  router->Handle("/", pageHandler(web, script));
  router->Handle("/ws", listener->HttpHandler());
  http::Handler served = http::RequireHost(http::HostFilter(listener->Addr().ip, listen),
                                           http::ServeMux::AsHandler(router));
  asio::co_spawn(
      main,
      [listen, served, pick]() -> asio::awaitable<void> {
        const Error e = co_await http::ListenAndServe(listen, served, pick);
        log::WriteAll(STDERR_FILENO, fmt::format("nubo-chat: --listen {}: {}\n", listen,
                                                 e ? e.text() : "server closed"));
        ::_exit(1);
      },
      asio::detached);
  asio::co_spawn(main, server->Serve(listener),
                 [&loops](const std::exception_ptr&, const Error&) {
                   for (auto& l : loops) l->stop();
                 });
  log::Info("nubo-chat: serving http://{}/, rooms {}", listen,
            brokerOpts ? "shared through " + brokerUrl : std::string("in this process only"));

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([&l = *loops[i]] { util::RunGuarded(l); });
  }
  util::RunGuarded(main);
  for (auto& t : threads) t.join();
  return 0;
}
