// A test server for clients written elsewhere: the HTTP server on 127.0.0.1 (an ephemeral
// port, printed as "port N") with the WebSocket transport on "/ws", and an engine stand-in
// that writes every read back as one message. It prints "ended: <error>" when a connection's
// read fails, and exits when its standard input closes.

#include "http/server.hpp"
#include "rpc/extension/protocol/websocket/listener.hpp"
#include "rpc/log/log.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <boost/asio.hpp>

#include <cstdio>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace nubo;

namespace {

void say(const std::string& line) { log::WriteAll(STDOUT_FILENO, line + "\n"); }

asio::awaitable<void> echo(std::shared_ptr<StreamConn> c) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto [n, err] = co_await c->Read(buf);
    if (err) {
      say("ended: " + err.text());
      co_return;
    }
    auto [m, werr] = co_await c->Write(std::span(buf.data(), n));
    if (werr) co_return;
  }
}

asio::awaitable<void> engine(std::shared_ptr<websocket::Listener> listener) {
  for (;;) {
    auto [c, err] = co_await listener->Accept();
    if (err) co_return;
    std::dynamic_pointer_cast<WebsocketConn>(c)->HandleWebsocket([c] { return echo(c); });
  }
}

}  // namespace

int main() {
  auto [listener, err] = websocket::Listen("127.0.0.1:0");
  if (err) return 1;
  asio::io_context ioc;
  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("/ws", listener->HttpHandler());
  http::Server server(ioc.get_executor(), http::ServeMux::AsHandler(mux));
  auto listened = asio::co_spawn(ioc, server.Listen("127.0.0.1:0"), asio::use_future);
  while (listened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  if (Error e = listened.get()) {
    say("listen: " + e.text());
    return 1;
  }
  ioc.restart();
  asio::co_spawn(ioc, server.Serve(), asio::detached);
  asio::co_spawn(ioc, engine(listener), asio::detached);
  say(fmt::format("port {}", server.LocalEndpoint().port()));

  std::thread runner([&] { ioc.run(); });
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  ioc.stop();
  runner.join();
  return 0;
}
