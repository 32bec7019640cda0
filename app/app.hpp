#pragma once
/// `nubo::App`: a node in a few lines. It reads the settings from the command line and the
/// environment, serves pages over HTTP and the engine on "/ws" with every limit, timeout,
/// metrics listener and graceful shutdown the settings ask for, on one event loop per core.
///
///   int main(int argc, char** argv) {
///     nubo::App app(argc, argv);
///     app.Handle("/hello", [](nubo::Context& c) -> boost::asio::awaitable<void> {
///       co_await c.Write("hello");
///     });
///     app.Pages(nubo::app::FilePages("web", {{"/", "index.html"}, {"/nubo.js", "nubo.js"}}));
///     return app.Run();
///   }
///
/// What it wires is available underneath for programs that need another shape: the settings
/// module (app/settings.hpp), `app::ApplyLimits`, `app::StartMetrics`,
/// `app::HandleShutdownSignals`, `http::Server`, `websocket::Listen` and `Server::Serve`.

#include "app/api.hpp"
#include "app/loops.hpp"
#include "app/settings.hpp"
#include "http/server.hpp"
#include "rpc/broker.hpp"
#include "rpc/context.hpp"
#include "rpc/handler.hpp"
#include "rpc/server.hpp"
#include "rpc/topic.hpp"

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace nubo {

namespace app {
/// Pages from the files of `root` (the working directory when empty): each exact path of
/// `files` is answered with its file; any other path gets 404 "404 page not found".
http::Handler FilePages(std::string root, std::map<std::string, std::string> files);
}  // namespace app

class App {
 public:
  /// Reads the settings of `program`; `--help` or a bad value ends the process.
  App(int argc, const char* const* argv, const app::Program& program = {});
  explicit App(app::Settings settings);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  const app::Settings& Settings() const { return settings_; }
  /// The engine: methods and hooks go on its `Handler` before `Run`.
  const ServerPtr& Engine() const { return engine_; }
  /// Registers an engine method (see `Handler::Handle`).
  template <class... Opts>
  void Handle(std::string_view method, HandlerFunc cb, const Opts&... opts) {
    engine_->Handler->Handle(method, std::move(cb), opts...);
  }
  /// What every HTTP path other than "/ws" is answered with; 404 for all by default.
  void Pages(http::Handler pages) { pages_ = std::move(pages); }
  /// The topics of this node with the topic limits of the settings; `broker` (made once, on
  /// the first call) carries them to other nodes. The broker's executor can be `Loop()`.
  TopicsPtr Topics(std::shared_ptr<Broker> broker = nullptr);
  /// What a publication through the publish API (`--api`) becomes; the default sends the
  /// caller's data as the body of "/publication".
  void ShapeAPI(std::function<app::ApiMessage(std::string_view, const boost::json::value&)> shape) {
    apiShape_ = std::move(shape);
  }
  /// The main event loop: tasks of the application started before `Run` go there.
  asio::io_context& Loop() { return loops_.Main(); }
  /// Listens and serves until the process ends (a listener that fails ends it, as does a
  /// signal without `--shutdown-grace`; with it, the drain exits 0). Returns only if the
  /// engine's accept loop ends otherwise.
  int Run();

 private:
  app::Settings settings_;
  app::EventLoops loops_;
  ServerPtr engine_;
  http::Handler pages_;
  TopicsPtr topics_;
  app::ApiShape apiShape_ = app::PlainPublication;
};

}  // namespace nubo
