#pragma once
/// The HTTP/1.1 server: a path router, route handlers, static file replies and the hand-over
/// of a connection for protocols that upgrade from HTTP.

#include "base/error.hpp"
#include "http/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nubo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

using Request = beast::http::request<beast::http::string_body>;

/// A connection taken over from the HTTP server, with the bytes it had already read past the
/// request.
struct Hijacked {
  tcp::socket socket;
  beast::flat_buffer buffer;
  /// Keep it for as long as the connection is open: its place under the per-address limit and
  /// the cap on open connections.
  std::shared_ptr<void> hold;
  /// The connection's ends as the accept saw them, so that the new owner need not ask the
  /// socket; port 0 where one is not known (a listener bound to every address has no one
  /// local address). `remote` is the client's, as `ResponseWriter::RemoteEndpoint` says.
  tcp::endpoint local;
  tcp::endpoint remote;
  /// The connection's TLS session on a TLS listener (`Server::SetTls`), which reads and
  /// writes the socket from now on; null on a plain one.
  std::unique_ptr<TlsSession> tls;
};

/// Writes all of `bytes` to a connection taken over, through its TLS session when it has one.
asio::awaitable<boost::system::error_code> WriteAll(Hijacked& conn, asio::const_buffer bytes);

/// The reply side of one request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  /// Sends a complete reply; the server keeps the connection alive when the exchange allows it.
  virtual asio::awaitable<void> Reply(beast::http::message_generator reply) = 0;
  /// Takes the connection over: from then on the server neither reads nor writes it, and drops
  /// it when the handler returns. Nothing if the connection cannot be handed over.
  virtual std::optional<Hijacked> Hijack() = 0;
  /// The client's address and port: the peer's as the accept saw them, or, from a trusted
  /// proxy (`Server::SetTrustedProxies`), the one its forwarding header names; unspecified
  /// where not known.
  virtual tcp::endpoint RemoteEndpoint() const { return {}; }
};

/// A route handler; it runs in the task of the request's connection.
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, const Request&)>;

/// A plain-text reply: the body `text` + "\n", content type "text/plain; charset=utf-8" and
/// "X-Content-Type-Options: nosniff", keep-alive as the request asks.
beast::http::response<beast::http::string_body> TextReply(const Request& req,
                                                          beast::http::status status,
                                                          std::string_view text);

/// A redirect to `location` ("/path?query") with a short HTML body for GET.
beast::http::response<beast::http::string_body> RedirectReply(const Request& req,
                                                              beast::http::status status,
                                                              std::string_view location);

/// The router: exact patterns first, then the longest pattern ending in "/" that prefixes the
/// path ("/" catches everything). A path that is not canonical is redirected (301) to its
/// canonical form without calling any handler (414 when that form is too long for a Location
/// header). No match: 404 "404 page not found".
class ServeMux {
 public:
  /// Registers `handler` for `pattern`; set up every route before serving.
  void Handle(std::string pattern, Handler handler);
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, const Request& req) const;
  /// This router as a `Handler`; it shares ownership of the router.
  static Handler AsHandler(std::shared_ptr<const ServeMux> mux);

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  std::vector<std::pair<std::string, Handler>> prefix_;  // longest first
};

/// Counts of a server's accept loop, for metrics; read from any thread.
struct AcceptStats {
  /// Connections closed at once because their address had its limit of connections.
  std::atomic<std::uint64_t> refusedPerAddress{0};
  /// Connections closed at once because the shared cap on open connections was reached.
  std::atomic<std::uint64_t> refusedOpenConnections{0};
  /// Times accepting stopped for lack of file descriptors.
  std::atomic<std::uint64_t> descriptorEpisodes{0};
  /// Requests from a trusted proxy whose forwarding header did not parse.
  std::atomic<std::uint64_t> forwardedMalformed{0};
  /// On a TLS listener: connections that sent plain HTTP (refused with 400), and handshakes
  /// that failed otherwise.
  std::atomic<std::uint64_t> tlsPlainRequests{0};
  std::atomic<std::uint64_t> tlsHandshakeFailures{0};
};

/// A cap on open connections that several servers share: a connection counts from its accept
/// to its close, after a hand-over too. Make it with `std::make_shared`; any thread.
class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
 public:
  explicit ConnectionCap(std::int64_t max) : max_(max) {}
  /// A hold on one place, which keeps `inner` as long as it lives; none when every place is
  /// taken.
  std::shared_ptr<void> Enter(std::shared_ptr<void> inner = {});
  std::int64_t Open() const noexcept { return open_.load(std::memory_order_relaxed); }
  std::int64_t Max() const noexcept { return max_; }

 private:
  struct slot;
  const std::int64_t max_;
  std::atomic<std::int64_t> open_{0};
};

class TrustedProxies;

/// Picks the executor that a newly accepted connection runs on.
using ExecutorPicker = std::function<asio::any_io_executor()>;

/// Settings of a `Server`; the defaults are today's behaviour.
struct ServerOptions {
  /// Time for a request's header to arrive whole, counted from the accept for the first
  /// request and from the first byte of each later one; past it the connection is closed
  /// without a reply. Zero: no limit.
  std::chrono::milliseconds headerTimeout{0};
  /// Time a kept-alive connection may stay without a new request after a reply; past it the
  /// connection is closed. Zero: no limit.
  std::chrono::milliseconds idleTimeout{0};
  /// Time for a request's body to arrive whole, counted from the end of its header; past it
  /// the connection is closed without a reply. Zero: `headerTimeout` applies, afresh.
  std::chrono::milliseconds bodyTimeout{0};
  /// Time a reply's write may go without progress (the peer reads nothing); past it the
  /// connection is closed. Zero: no limit.
  std::chrono::milliseconds writeTimeout{0};
  /// Each executor connections run on (`pick()`'s, or the server's) is an event loop run by one
  /// thread: a connection then runs on its loop as it is, with no strand, whose queue would
  /// only add a hop to every completion.
  bool serialLoops = false;
};

/// An HTTP/1.1 server: one coroutine per connection, each connection on a strand of its own,
/// keep-alive and pipelining, time limits as `ServerOptions` set them (none by default).
/// Requests are read with a 1 MiB header limit (larger, or one field name or value over
/// 65,533 bytes: 431) and a 1 MiB body limit (larger: 413); malformed ones get 400 and the
/// connection closes, as does a request whose length is ambiguous (see `RequestParser`). The
/// time limits are checked by one sweep per event loop (`Sweeper`), not by a timer per
/// connection, so one fires up to a quarter of the shortest limit late. A connection handed
/// over (`Hijack`) leaves them behind.
class Server {
 public:
  /// Connections run on `pick()` when given (spreading them over several event loops), else
  /// on `executor`, where the server itself runs.
  Server(asio::any_io_executor executor, Handler handler, ExecutorPicker pick = {},
         ServerOptions options = {});
  /// Resolves "host:port" (IPv4 preferred) and listens there with SO_REUSEADDR only.
  asio::awaitable<Error> Listen(std::string_view address);
  /// The bound address, once `Listen` succeeded.
  tcp::endpoint LocalEndpoint() const;
  /// Accepts connections until accepting fails for good, and returns that error; after
  /// `Close`, returns `ErrServerClosed`. Out of descriptors, it logs once, retries with a
  /// growing pause (to a second) and logs again once it accepts.
  asio::awaitable<Error> Serve();
  /// At most `n` open connections per remote IP address (an IPv4-mapped IPv6 address counts as
  /// IPv4), upgraded ones included; more are closed at once. 0: no limit. Set before `Serve`.
  /// A trusted proxy is not counted: each of its requests is, under its client's address,
  /// while it is served (an upgraded one for the life of the connection); one over the limit
  /// gets 503 and the proxy's connection closes.
  void SetMaxConnectionsPerAddress(std::int64_t n);
  /// Peers whose `X-Forwarded-For` or `Forwarded` header names the client (`ForwardedFor`);
  /// from any other peer they are ignored. A header that does not parse leaves the peer as
  /// the client; the first is logged, all are counted. Null or empty: none. Set before `Serve`.
  void SetTrustedProxies(std::shared_ptr<const TrustedProxies> proxies);
  /// Counts this server's connections under `cap`, which other servers may share; one
  /// accepted while it is full is closed at once. Null: none. Set before `Serve`.
  void SetConnectionCap(std::shared_ptr<ConnectionCap> cap) { cap_ = std::move(cap); }
  /// Speaks TLS on every connection with `tls`'s certificate (HTTPS, and WSS for a
  /// WebSocket upgrade): the handshake counts against the header limit of the first request;
  /// plain HTTP gets a plain 400 saying HTTPS is required. Each refusal and failed handshake is
  /// logged with what the peer sent (escaped), up to ten lines a second (the rest counted).
  /// Null: plain. Set before `Serve`.
  void SetTls(std::shared_ptr<TlsContext> tls) { tls_ = std::move(tls); }
  const AcceptStats& Stats() const { return *stats_; }
  /// Stops accepting: the listening socket closes and `Serve` returns. Connections already
  /// accepted finish the request they are serving and then end instead of waiting for another
  /// (an idle one ends when its next request is answered). Any thread; the server must outlive
  /// the call.
  void Close();
  /// Requests being handled or answered now (a connection handed over counts until its
  /// handler returns).
  std::int64_t Active() const noexcept;

  /// State shared with the connections.
  struct Shared;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<AcceptStats> stats_ = std::make_shared<AcceptStats>();  // before shared_
  std::shared_ptr<Shared> shared_;
  ExecutorPicker pick_;
  ServerOptions options_;
  tcp::acceptor acceptor_;
  std::string address_;
  class addressTable;
  std::shared_ptr<ConnectionCap> cap_;
  std::shared_ptr<TlsContext> tls_;
};

/// What `Serve` returns after `Close`: "http: Server closed".
extern const Error ErrServerClosed;

/// Listens on `address` and serves `handler` there; returns only when that fails.
asio::awaitable<Error> ListenAndServe(std::string address, Handler handler,
                                      ExecutorPicker pick = {}, ServerOptions options = {});

}  // namespace nubo::http
