#pragma once
/// The client side of the WebSocket opening handshake: dialing `ws://host:port/path` gives a
/// `Conn` in the client role (its frames masked, the server's refused when masked).

#include "rpc/client.hpp"
#include "rpc/extension/protocol/websocket/conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nubo::websocket {

/// How to dial.
struct DialOptions {
  /// Sent as the Origin header; none when empty.
  std::string origin;
  /// More header lines for the upgrade request, name and value.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Resolving, connecting and the handshake together; zero waits as long as the system does.
  std::chrono::milliseconds timeout{10000};
  /// The connection's limits; its role is always the client's.
  ConnLimits limits;
  /// For `wss://`: a PEM file of the CAs the server's certificate must chain to; empty: the
  /// system's trusted CAs. The certificate must name the URL's host either way.
  std::string tlsCa;
};

/// The parts of a `ws://` or `wss://` URL.
struct DialTarget {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 80;   // 443 for wss:// without one
  bool tls = false;          // wss://
  std::string target = "/";  // path and query
  std::string hostHeader;    // host[:port] as written in the URL
};

/// Parses `ws://host[:port][/path][?query]` or the same with `wss://`; an error for anything
/// else.
std::pair<DialTarget, Error> ParseURL(std::string_view url);

/// "websocket: bad handshake": the server did not accept the upgrade; the error's text says
/// how (its status, a missing header, a wrong accept key).
extern const Error ErrBadHandshake;
/// "websocket: dial timeout" (temporary): `DialOptions::timeout` ran out.
extern const Error ErrDialTimeout;

/// Checks the server's reply to an upgrade sent with `key`: the head of the reply (up to and
/// including its empty line). No error when it is a 101 with "Upgrade: websocket",
/// "Connection: upgrade" and the accept value of `key`; else an error whose text begins with
/// ErrBadHandshake's and says what failed.
Error CheckUpgradeReply(std::string_view head, std::string_view key);

/// Connects to `url` on `ex` (a strand on an io_context is kept as the connection's
/// executor; on any other executor the connection makes a strand of its own), sends the
/// upgrade with a fresh random key and checks the reply. The connection is ready for an
/// engine `Client`, whose receive loop it runs from the hand-over on.
asio::awaitable<std::pair<std::shared_ptr<Conn>, Error>> Dial(asio::any_io_executor ex,
                                                              std::string url,
                                                              DialOptions options);
// Not a default argument: GCC 12 frees a coroutine's defaulted class argument wrongly.
inline asio::awaitable<std::pair<std::shared_ptr<Conn>, Error>> Dial(asio::any_io_executor ex,
                                                                     std::string url) {
  DialOptions none;
  return Dial(std::move(ex), std::move(url), std::move(none));
}

/// How `DialClient` makes and keeps its client.
struct ClientOptions {
  DialOptions dial;
  /// Dial again when the connection ends, as `Client::Dialer` does; off: the client stops.
  bool reconnect = false;
  nubo::Backoff backoff;
  /// Awaited after the first connect, before `DialClient` returns, and run after each
  /// reconnect (`Client::OnConnect`).
  ConnectedFunc onConnect;
  /// Bodies of `Call` values; the default codec when empty.
  std::shared_ptr<const Codec> codec;
  /// Runs once when the client stops (`newClientWithConn`'s `onStop`).
  std::function<void(const ClientPtr&)> onStop;
};

/// An engine `Client` on a connection dialed to `url`: the peer's pushes and requests go to
/// `handler`'s routes, `Client::Call` calls the peer. Every connection of the client is
/// dialed on one strand of `ex` (or `ex` itself when it is a strand on an io_context), the
/// client's executor (`Client::Conn->Executor()`), where a reconnecting client is used. The
/// first dial's error is returned as it is.
asio::awaitable<std::pair<ClientPtr, Error>> DialClient(asio::any_io_executor ex, std::string url,
                                                        std::shared_ptr<Handler> handler,
                                                        ClientOptions options);
inline asio::awaitable<std::pair<ClientPtr, Error>> DialClient(asio::any_io_executor ex,
                                                               std::string url,
                                                               std::shared_ptr<Handler> handler) {
  ClientOptions none;
  return DialClient(std::move(ex), std::move(url), std::move(handler), std::move(none));
}

}  // namespace nubo::websocket
