// Serves the engine over WebSocket on a free loopback port, with one method, and calls that
// method once through a plain socket: the upgrade, one masked frame out, one frame back. Its
// topics have a Redis broker, so the package's broker links as well.
#include "http/server.hpp"
#include "rpc/context.hpp"
#include "rpc/extension/broker/redis/broker.hpp"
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

// Request: the 16-byte header (length of method and body, reserved, command, flags, method
// length, sequence number; little-endian), then method and body.
std::string request(std::string_view method, std::string_view body, std::uint64_t seq) {
  std::string m(16, '\0');
  const auto len = static_cast<std::uint32_t>(method.size() + body.size());
  for (int i = 0; i < 4; ++i) m[i] = static_cast<char>(len >> (8 * i));
  m[5] = 1;
  m[7] = static_cast<char>(method.size());
  for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<char>(seq >> (8 * i));
  return m.append(method).append(body);
}

// One masked binary frame (payloads under 126 bytes).
std::string frame(const std::string& payload) {
  std::string f{'\x82', static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ (1 + i % 4));
  return f;
}

[[noreturn]] void finish(int status, const std::string& what) {
  std::fprintf(status == 0 ? stdout : stderr, "%s\n", what.c_str());
  std::fflush(nullptr);
  // The servers would run for ever: the check is done, end here.
  std::_Exit(status);
}

asio::awaitable<void> call(tcp::endpoint at) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(at, asio::use_awaitable);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(upgrade), asio::use_awaitable);
  std::string in;
  const std::size_t head =
      co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
  if (!in.starts_with("HTTP/1.1 101 ")) finish(1, "upgrade refused: " + in);
  in.erase(0, head);

  const std::string sent = frame(request("/sum", "[1,2,3]", 7));
  co_await asio::async_write(s, asio::buffer(sent), asio::use_awaitable);
  while (in.size() < 2 || in.size() < 2u + static_cast<unsigned char>(in[1])) {
    char buf[256];
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    in.append(buf, n);
  }
  if (in[0] != '\x82') finish(1, "not one binary frame");
  const std::string msg = in.substr(2, static_cast<unsigned char>(in[1]));
  if (msg.size() < 16 || msg[5] != 2 || msg[8] != 7) finish(1, "not the response to the call");
  const std::string body = msg.substr(16 + static_cast<unsigned char>(msg[7]));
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
