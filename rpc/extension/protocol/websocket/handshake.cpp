/*
 * Answers the server half of a WebSocket opening handshake. `Upgrade` drives it: `CheckRequest`
 * tests the headers, method and origin, and a refusal goes out through the response writer as an
 * ordinary HTTP reply. Only then is the connection taken over, after which a failure can do no
 * more than close the socket. The 101 reply carries the hash from `AcceptKey`. The origin check
 * rests on a small URL parser that works on views into the header value, so its results must not
 * outlive the request.
 */
#include "rpc/extension/protocol/websocket/handshake.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include <algorithm>
#include <array>

namespace nubo::websocket {

namespace bhttp = boost::beast::http;

namespace {

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isHex(char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent escapes must be complete; other characters must be allowed in a host name.
bool validHostChars(std::string_view h) noexcept {
  for (std::size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (c == '%') {
      // Two more characters must follow: "%41" at the end of the host passes, "%4" does not.
      if (i + 2 >= h.size()) return false;
      if (!isHex(h[i + 1]) || !isHex(h[i + 2])) return false;
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) continue;
    // The colon and brackets are in the set because the caller passes the host with its port and
    // any IPv6 brackets.
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An empty port passes, so "example.com:" is accepted as written.
bool validPort(std::string_view p) noexcept {
  for (char c : p) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The host part (host and port, as written) of a URL, or nothing when it does not parse.
std::optional<std::string_view> urlHost(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  bool scheme = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      scheme = true;
      s = s.substr(i + 1);
    }
    break;
  }
  if (auto q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  if (!scheme) {
    std::string_view first = s.substr(0, s.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Without an authority the URL still parses, but with an empty host. The origin "null" ends
  // here, and it cannot equal a Host header that has a value.
  if (s.substr(0, 2) != "//" || (!scheme && s.substr(0, 3) == "///")) return std::string_view();
  std::string_view authority = s.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  // Inside brackets colons belong to the IPv6 address, so the port is looked for only after the
  // closing one: "[::1]:80" leaves ":80" to check.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !validPort(rest.substr(1)))) return std::nullopt;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon + 1))) return std::nullopt;
  }
  if (!validHostChars(host)) return std::nullopt;
  return host;
}

}  // namespace

bool HeaderHasToken(const http::Request& r, std::string_view name, std::string_view token) {
  // A header may be repeated, so each field of that name is searched. In "keep-alive, Upgrade" the
  // first round compares "keep-alive", and the second compares "Upgrade" once its leading space is
  // trimmed.
  auto [first, last] = r.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      if (util::EqualFoldASCII(util::Trim(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool SameOrigin(const http::Request& r) {
  auto origin = r.find("Origin");
  if (origin == r.end()) return true;
  auto host = urlHost(origin->value());
  // An origin that is present but unparsable is refused, unlike a missing one.
  if (!host) return false;
  return util::EqualFoldASCII(*host, r[bhttp::field::host]);
}

std::function<bool(const http::Request&)> AllowOrigins(std::vector<std::string> origins) {
  // Worked out before the lambda's capture moves the list away.
  const bool any = std::find(origins.begin(), origins.end(), "*") != origins.end();
  return [origins = std::move(origins), any](const http::Request& r) {
    if (any || SameOrigin(r)) return true;
    // The iterator is valid here: without an "Origin" header `SameOrigin` has already returned
    // true.
    const auto origin = r.find("Origin");
    return std::any_of(origins.begin(), origins.end(), [&](const std::string& allowed) {
      return util::EqualFoldASCII(origin->value(), allowed);
    });
  };
}

// The order decides which status a request with several faults gets: a POST without the upgrade
// headers is answered with 400, not 405.
std::optional<bhttp::status> CheckRequest(const http::Request& r, const Upgrader& upgrader) {
  if (!HeaderHasToken(r, "Connection", "upgrade")) return bhttp::status::bad_request;
  if (!HeaderHasToken(r, "Upgrade", "websocket")) return bhttp::status::bad_request;
  if (r.method() != bhttp::verb::get) return bhttp::status::method_not_allowed;
  if (!HeaderHasToken(r, "Sec-Websocket-Version", "13")) return bhttp::status::bad_request;
  // A custom check replaces the same-origin rule entirely; it is not applied on top of it.
  bool originOk = upgrader.CheckOrigin ? upgrader.CheckOrigin(r) : SameOrigin(r);
  if (!originOk) return bhttp::status::forbidden;
  if (r["Sec-Websocket-Key"].empty()) return bhttp::status::bad_request;
  return std::nullopt;
}

std::string AcceptKey(std::string_view key) {
  // The fixed value from RFC 6455, hashed after the key's text as the client sent it, without
  // decoding the base64 first.
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  namespace detail = boost::beast::detail;
  detail::sha1_context ctx;
  detail::init(ctx);
  detail::update(ctx, key.data(), key.size());
  detail::update(ctx, guid.data(), guid.size());
  std::array<unsigned char, detail::sha1_context::digest_size> digest;
  detail::finish(ctx, digest.data());
  // The 20-byte digest encodes to 28 characters; the resize then keeps exactly what the encoder
  // reports as written.
  std::string out(detail::base64::encoded_size(digest.size()), '\0');
  out.resize(detail::base64::encode(out.data(), digest.data(), digest.size()));
  return out;
}

bhttp::response<bhttp::string_body> ErrorReply(const http::Request& r, bhttp::status status) {
  auto res = http::TextReply(r, status, bhttp::obsolete_reason(status));
  res.set("Sec-Websocket-Version", "13");
  return res;
}

asio::awaitable<std::optional<http::Hijacked>> Upgrade(http::ResponseWriter& w,
                                                       const http::Request& r,
                                                       const Upgrader& upgrader) {
  if (auto status = CheckRequest(r, upgrader)) {
    co_await w.Reply(bhttp::message_generator(ErrorReply(r, *status)));
    co_return std::nullopt;
  }
  // From here on `w` can answer only if the take-over failed; after a success, errors close the
  // hijacked socket instead.
  auto hijacked = w.Hijack();
  if (!hijacked) {
    co_await w.Reply(bhttp::message_generator(ErrorReply(r, bhttp::status::internal_server_error)));
    co_return std::nullopt;
  }
  boost::system::error_code ignored;
  // Bytes sent before the 101 reply would be frames the client could not have meant for us.
  if (hijacked->buffer.size() != 0 || (hijacked->tls && hijacked->tls->PendingPlaintext())) {
    hijacked->socket.close(ignored);
    co_return std::nullopt;
  }
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(r["Sec-Websocket-Key"]) + "\r\n\r\n";
  log::Flush();  // the request's records before its reply
  if (auto ec = co_await http::WriteAll(*hijacked, asio::buffer(reply))) {
    hijacked->socket.close(ignored);
    co_return std::nullopt;
  }
  co_return std::move(hijacked);
}

}  // namespace nubo::websocket
