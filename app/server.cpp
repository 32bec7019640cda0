/*
 * Runs the demonstration application and answers its page requests. InitServer builds the App from
 * the settings, attaches the page handler, the "/auth" method and the disconnect callback, spawns
 * the broadcast coroutine, and only then calls Run. Each page request goes through servePage,
 * which logs the URL, picks one of two fixed files by exact path, or replies 404.
 */
#include "app/server.hpp"

#include "app/app.hpp"
#include "app/subscribers.hpp"
#include "base/text.hpp"
#include "http/file.hpp"
#include "http/url.hpp"
#include "rpc/log/log.hpp"
#include "rpc/util/guard.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <memory>

namespace nubo::app {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view pageFile = "test_nubo.html";
constexpr std::string_view scriptPath = "/nubo.js";
constexpr std::string_view scriptFile = "nubo.js";

// `name` inside `root`; the bare name (the working directory) when `root` is empty.
std::string fileIn(const std::string& root, std::string_view name) {
  if (root.empty()) return std::string(name);
  return (std::filesystem::path(root) / name).string();
}

// A target that does not parse is logged as received and leaves the path empty, so it matches
// neither route and gets the 404. Request text never becomes part of a file name.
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

}  // namespace

asio::awaitable<void> PageHandler(http::ResponseWriter& w, const http::Request& req) {
  static const std::string workingDirectory;
  co_await servePage(workingDirectory, w, req);
}

http::Handler PageHandlerIn(std::string webRoot) {
  if (webRoot.empty()) return PageHandler;
  auto root = std::make_shared<const std::string>(std::move(webRoot));
  // servePage takes the root by reference, so the string must outlive the coroutine; the shared
  // pointer held by the handler keeps it alive.
  return [root = std::move(root)](http::ResponseWriter& w, const http::Request& req) {
    return servePage(*root, w, req);
  };
}

void InitServer(const Settings& settings) {
  App app(settings);
  app.Pages(PageHandlerIn(settings.webRoot));
  // Registered before the accept loop runs, so no message arrives before its method.
  app.Handle("/auth", AccessHandler);
  app.Engine()->Handler->HandleDisconnected(RemoveBroadcastClient);
  // asio::detached discards the coroutine's result, so InitServer goes on to Run without waiting
  // for it.
  asio::co_spawn(app.Loop(), util::SafeAwait(broadcastServerInfo()), asio::detached);
  app.Run();
}

}  // namespace nubo::app
