#pragma once
/// Reading and checking one request, apart from any socket: what the connection loop does with
/// the bytes it reads before a request may be routed.

#include "http/server.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace nubo::http {

/// The longest field name or value a header may carry: Beast keeps a field's sizes in 16 bits
/// and throws beyond this.
inline constexpr std::size_t MaxFieldSize = 65533;

/// Beast's request parser with the server's limits: 1 MiB of header, 1 MiB of body. A field
/// name or value longer than `MaxFieldSize` fails the read with `header_limit`, as an
/// oversized header does. A request whose length two readers could see differently fails it
/// with `bad_transfer_encoding`: a `Transfer-Encoding` whose final coding is not `chunked`, or
/// one in an HTTP/1.0 request (Beast itself refuses one beside `Content-Length`, and differing
/// or invalid lengths). A field continued on the next line (obs-fold), which Beast would join,
/// fails it with `bad_value`.
class RequestParser final : public beast::http::request_parser<beast::http::string_body> {
 public:
  RequestParser();

 private:
  void on_field_impl(beast::http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override;
};

/// A reply the server sends on its own, without routing; the connection closes after it.
struct Refusal {
  beast::http::status status;
  std::string text;
};

/// The reply to a read that failed with `ec`; nothing when nobody is left to answer (the peer
/// went away, the socket failed).
std::optional<Refusal> RefuseFailedRead(const beast::error_code& ec);

/// The reply to a parsed request that must not be routed (an HTTP/1.1 request without one
/// Host, a malformed target); nothing when it may be routed.
std::optional<Refusal> RefuseRequest(const Request& req);

/// True when the request's header asks for "100 Continue" before its body is sent.
bool ExpectsContinue(const Request& req);

}  // namespace nubo::http
