#pragma once
/// The server side of the WebSocket opening handshake on a request of the HTTP server: the
/// checks with their error replies, the hand-over of the connection and the 101 reply.

#include "http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/status.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// Upgrade settings. There are no subprotocols and no compression: a client's
/// Sec-WebSocket-Protocol and Sec-WebSocket-Extensions headers are ignored.
struct Upgrader {
  /// Decides whether the request's origin may connect; the same-origin check by default. Kept
  /// as the transport's documented setting; this server sets none.
  std::function<bool(const http::Request&)> CheckOrigin;
};

/// Accepts a request without "Origin", or whose first "Origin" parses as a URL whose host
/// (with port, as written) equals the Host header, ASCII letters compared without case.
bool SameOrigin(const http::Request& r);

/// A `CheckOrigin` that accepts what `SameOrigin` accepts, and requests whose first "Origin"
/// equals one of `origins` ("scheme://host[:port]" as browsers send it, ASCII letters compared
/// without case); an entry "*" accepts every origin.
std::function<bool(const http::Request&)> AllowOrigins(std::vector<std::string> origins);

/// Whether some value of header `name` holds `token` in its comma-separated list (ASCII
/// letters compared without case).
bool HeaderHasToken(const http::Request& r, std::string_view name, std::string_view token);

/// The status of the first failing check before the hand-over (400, 405 or 403), or nothing
/// when the request may be upgraded.
std::optional<boost::beast::http::status> CheckRequest(const http::Request& r,
                                                       const Upgrader& upgrader);

/// The Sec-WebSocket-Accept value for a client's key.
std::string AcceptKey(std::string_view key);

/// The error reply of a failed upgrade: the status's reason phrase as a plain-text body and
/// "Sec-Websocket-Version: 13".
boost::beast::http::response<boost::beast::http::string_body> ErrorReply(
    const http::Request& r, boost::beast::http::status status);

/// Performs the upgrade: answers a refused request itself, takes the connection over and writes
/// the 101 reply. Returns the connection taken over (no bytes read ahead), or nothing when the
/// upgrade failed (then the request was answered or the connection closed).
asio::awaitable<std::optional<http::Hijacked>> Upgrade(http::ResponseWriter& w,
                                                       const http::Request& r,
                                                       const Upgrader& upgrader);

}  // namespace nubo::websocket
