// Serves the engine over WebSocket on a free loopback port, with one method, and calls that
// method once through the engine's client (`DialClient`, `Client::Call`). Its topics have a
// Redis broker, so the package's broker links as well.
#include "http/server.hpp"
#include "rpc/context.hpp"
#include "rpc/extension/broker/redis/broker.hpp"
#include "rpc/extension/protocol/websocket/dial.hpp"
#include "rpc/extension/protocol/websocket/listener.hpp"
#include "rpc/server.hpp"
#include "rpc/topic.hpp"

#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

[[noreturn]] void finish(int status, const std::string& what) {
  std::fprintf(status == 0 ? stdout : stderr, "%s\n", what.c_str());
  std::fflush(nullptr);
  // The servers would run for ever: the check is done, end here.
  std::_Exit(status);
}

// Calls /sum through the engine's own client, dialing the server like any other peer.
asio::awaitable<void> call(tcp::endpoint at) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(at.port()) + "/ws";
  const auto ex = co_await asio::this_coro::executor;
  auto [client, err] = co_await nubo::websocket::DialClient(ex, url, nubo::NewHandler());
  if (err) finish(1, "dial: " + err.text());
  const std::vector<int> xs{1, 2, 3};
  const std::string_view method = "/sum";
  auto [answer, callErr] = co_await client->Call(method, xs, std::chrono::seconds(10));
  if (callErr) finish(1, "call: " + callErr.text());
  const auto data = answer->Data();
  const std::string body(data.begin(), data.end());
  if (body != "6") finish(1, "answer \"" + body + "\", not 6");
  finish(0, "consumer: /sum [1,2,3] = " + body);
}

}  // namespace

int main() {
  asio::io_context ioc;
  auto [listener, err] = nubo::websocket::Listen("127.0.0.1:0");
  if (err) finish(1, "websocket listener: " + err.text());

  auto engine = nubo::NewServer();
  engine->Handler->Handle("/sum", [](nubo::Context& c) -> asio::awaitable<void> {
    std::vector<int> xs;
    if (nubo::Error e = c.Bind(xs)) {
      co_await c.Error(e);
      co_return;
    }
    co_await c.Write(std::accumulate(xs.begin(), xs.end(), 0));
  });

  // Topics shared through Redis link from the package too; the broker is never started here.
  const auto topics =
      nubo::Topics::New(engine, nubo::redis::Broker::New(ioc.get_executor(), {}));
  if (topics->Subscribers("room") != 0) finish(1, "a topic with members before any joined");

  auto mux = std::make_shared<nubo::http::ServeMux>();
  mux->Handle("/ws", listener->HttpHandler());
  nubo::http::Server web(ioc.get_executor(), nubo::http::ServeMux::AsHandler(mux));

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        if (nubo::Error e = co_await web.Listen("127.0.0.1:0")) finish(1, "listen: " + e.text());
        asio::co_spawn(ioc, web.Serve(), asio::detached);
        asio::co_spawn(ioc, engine->Serve(listener), asio::detached);
        co_await call(web.LocalEndpoint());
      },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          finish(1, x.what());
        }
      });
  asio::steady_timer limit(ioc, std::chrono::seconds(20));
  limit.async_wait([](auto) { finish(1, "no answer within 20 s"); });
  ioc.run();
  finish(1, "the event loop ended");
}
