#pragma once
/// The HTTP/1.1 server: a path router, route handlers, static file replies and the hand-over
/// of a connection for protocols that upgrade from HTTP.

#include "rpc/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
};

/// The reply side of one request.
class ResponseWriter {
public:
  virtual ~ResponseWriter() = default;
  /// Sends a complete reply; the server keeps the connection alive when the exchange allows it.
  virtual asio::awaitable<void> Reply(beast::http::message_generator reply) = 0;
  /// Takes the connection over: from then on the server neither reads nor writes it, and drops
  /// it when the handler returns. Nothing if the connection cannot be handed over.
  virtual std::optional<Hijacked> Hijack() = 0;
};

/// A route handler; it runs in the task of the request's connection.
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, const Request&)>;

/// A plain-text reply: the body `text` + "\n", content type "text/plain; charset=utf-8" and
/// "X-Content-Type-Options: nosniff", keep-alive as the request asks.
beast::http::response<beast::http::string_body> TextReply(const Request& req,
                                                          beast::http::status status,
                                                          std::string_view text);

}  // namespace nubo::http
