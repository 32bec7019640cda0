/*
 * Opens client WebSocket connections over TCP or TLS. Dial parses the URL, then fills one
 * Handshaken with the socket, an optional TLS session and the bytes read so far, by connecting,
 * sending the upgrade request and checking the reply. What is left in it is handed to a Conn,
 * including bytes that came after the reply's head. DialClient puts a client on top of such a
 * connection and, when reconnecting is on, gives it a function that dials again on the same
 * strand. Failures the peer or network causes are returned as Error values beside a null pointer.
 */
#include "rpc/extension/protocol/websocket/dial.hpp"

#include "base/strand.hpp"
#include "base/text.hpp"
#include "rpc/log/log.hpp"
#include "http/tls.hpp"
#include "rpc/extension/protocol/websocket/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <sys/random.h>

#include <array>
#include <charconv>
#include <cerrno>

namespace nubo::websocket {

namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

const Error ErrBadHandshake = Error::New("websocket: bad handshake");
const Error ErrDialTimeout = Error::Temporary("websocket: dial timeout");

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing it, so the
// code below can turn it into an Error.
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);
// The reply's head must fit the connection's read buffer, where bytes after it go.
constexpr std::size_t MaxReplyHead = 4096;

// Keeps ErrBadHandshake's text as the prefix, giving for example "websocket: bad handshake: status
// 403".
Error badHandshake(std::string_view why) {
  return Error::New(std::string(ErrBadHandshake.text()) + ": " + std::string(why));
}

// A fresh Sec-WebSocket-Key: 16 bytes of the kernel's CSPRNG, in base64.
std::string newKey() {
  std::array<std::uint8_t, 16> raw;
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // from what it already has.
  while (got < raw.size()) {
    const ssize_t r = getrandom(raw.data() + got, raw.size() - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (errno != EINTR) {
      throw std::runtime_error("getrandom failed");
    }
  }
  namespace b64 = boost::beast::detail::base64;
  // encoded_size gives the room needed, 24 characters for 16 bytes; encode returns what it wrote,
  // and the string is cut to that.
  std::string key(b64::encoded_size(raw.size()), '\0');
  key.resize(b64::encode(key.data(), raw.data(), raw.size()));
  return key;
}

// Looks for `token` in a comma-separated header value, ignoring case and blanks around items.
// "keep-alive, Upgrade" matches "upgrade" at its second item, while "upgrades" does not match,
// since whole items are compared. An empty value has no tokens.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (util::EqualFoldASCII(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A header value may not carry a line break: it would start a header of its own.
bool headerSafe(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos;
}

// The state a handshake builds up. It lives in Dial's coroutine frame, and the handshake
// coroutines work on it by reference.
struct Handshaken {
  tcp::socket socket;
  std::unique_ptr<http::TlsSession> tls;  // wss://
  std::array<std::uint8_t, MaxReplyHead> buf{};
  // Bytes of `buf` filled so far, counting any that follow the reply's head.
  std::size_t len = 0;
  // Size of the reply's head with its empty line, so never more than `len`; the bytes from here to
  // `len` belong to the connection.
  std::size_t head = 0;
};

// Declared ahead because handshake uses it for both the plain socket and the TLS stream.
template <class Stream>
asio::awaitable<Error> upgrade(Stream& stream, Handshaken& h, const DialTarget& t,
                               const DialOptions& o);

asio::awaitable<Error> handshake(Handshaken& h, const DialTarget& t, const DialOptions& o) {
  auto ex = h.socket.get_executor();
  boost::system::error_code ec;
  const std::string where = fmt::format("dial {}: ", t.hostHeader);
  // A host that parses as an IP address is connected to directly; the error code set for anything
  // else selects the resolver branch.
  auto ip = asio::ip::make_address(t.host, ec);
  if (!ec) {
    std::tie(ec) = co_await h.socket.async_connect(tcp::endpoint(ip, t.port), tupleAwaitable);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(t.host, std::to_string(t.port), tupleAwaitable);
    if (rec) co_return Error::From(rec, where);
    // Tries the resolved endpoints in turn until one accepts, so an error here means that none
    // did.
    std::tie(ec, std::ignore) = co_await asio::async_connect(h.socket, results, tupleAwaitable);
  }
  if (ec) co_return Error::From(ec, where);
  h.socket.set_option(tcp::no_delay(true), ec);
  if (!t.tls) co_return co_await upgrade(h.socket, h, t, o);

  auto [ctx, why] = http::TlsContext::Client(o.tlsCa);
  if (!ctx) co_return Error::New("websocket: " + why);
  // The session reads and writes the socket itself, without waiting.
  h.socket.non_blocking(true, ec);
  // The native handle has to be taken before the socket is moved into the stream below. Returning
  // on failure at this point leaves the socket in `h`, where Dial closes it.
  auto session = ctx->NewClientSession(h.socket.native_handle(), t.host);
  if (ec || !session) co_return Error::New(where + "cannot start TLS");
  http::TlsStream stream(std::move(h.socket), std::move(session));
  Error err;
  if (std::string failed = co_await http::ConnectTls(stream); !failed.empty()) {
    err = Error::New(where + "TLS handshake: " + failed);
  } else {
    err = co_await upgrade(stream, h, t, o);
  }
  // Socket and session go back into `h` on failure as well as success: Dial closes the one or
  // passes both to the Conn.
  h.socket = std::move(stream.Socket());
  h.tls = stream.TakeSession();
  co_return err;
}

// The upgrade request and its reply, over the socket or its TLS stream.
template <class Stream>
asio::awaitable<Error> upgrade(Stream& stream, Handshaken& h, const DialTarget& t,
                               const DialOptions& o) {
  const std::string where = fmt::format("dial {}: ", t.hostHeader);
  boost::system::error_code ec;
  const std::string key = newKey();
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
      t.target, t.hostHeader, key);
  // Dial has already refused line breaks in the origin and the extra headers, so each adds exactly
  // one line here.
  if (!o.origin.empty()) req += "Origin: " + o.origin + "\r\n";
  for (const auto& [name, value] : o.headers) req += name + ": " + value + "\r\n";
  req += "\r\n";
  std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(req), tupleAwaitable);
  if (ec) co_return Error::From(ec, where);

  for (;;) {
    // The whole buffer is searched after every read, because the empty line may be split between
    // two reads.
    const std::string_view have(reinterpret_cast<const char*>(h.buf.data()), h.len);
    if (const std::size_t end = have.find("\r\n\r\n"); end != std::string_view::npos) {
      // With a head of 129 bytes and 136 bytes read, `head` becomes 129 and the other 7 are left
      // for the connection.
      h.head = end + 4;
      break;
    }
    // Must come before the read: with no room left, the read would get an empty buffer and could
    // make no progress.
    if (h.len == h.buf.size()) co_return badHandshake("reply head too large");
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream.async_read_some(
        asio::buffer(h.buf.data() + h.len, h.buf.size() - h.len), tupleAwaitable);
    if (ec == asio::error::eof) co_return badHandshake("connection closed before the reply");
    if (ec) co_return Error::From(ec, where);
    h.len += n;
  }
  co_return CheckUpgradeReply(
      std::string_view(reinterpret_cast<const char*>(h.buf.data()), h.head), key);
}

}  // namespace

std::pair<DialTarget, Error> ParseURL(std::string_view url) {
  DialTarget t;
  // Returns a blank target with the error, so a half-filled one never gets out, and escapes the
  // URL for the message.
  const auto bad = [&](std::string_view why) {
    return std::pair{DialTarget{}, Error::New(fmt::format("websocket: bad URL \"{}\": {}",
                                                          util::Escaped{url}, why))};
  };
  if (util::EqualFoldASCII(url.substr(0, 6), "wss://")) {
    t.tls = true;
    t.port = 443;
    url.remove_prefix(6);
  } else if (util::EqualFoldASCII(url.substr(0, 5), "ws://")) {
    url.remove_prefix(5);
  } else {
    return bad("not a ws:// or wss:// URL");
  }
  const std::size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) {
    t.target = std::string(url.substr(slash));
    if (t.target.front() == '?') t.target.insert(0, "/");
  }
  if (authority.find('@') != std::string_view::npos) return bad("user info is not supported");
  // Both parts are written into the request as they are; a blank in the target would end it early
  // in the request line.
  if (!headerSafe(authority) || !headerSafe(t.target) ||
      t.target.find_first_of(" \t") != std::string::npos) {
    return bad("invalid characters");
  }
  t.hostHeader = std::string(authority);
  std::string_view port;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:8080" gives host "::1"
  // and port "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("junk after ]");
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return bad("no host");
  // An absent port, or a colon with nothing after it, keeps the scheme's default of 80 or 443.
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The number has to use up the whole text, so "80a" fails, as do 0, 65536 and values too large
    // for `unsigned`.
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) {
      return bad("invalid port");
    }
    t.port = static_cast<std::uint16_t>(v);
  }
  return {std::move(t), Error()};
}

Error CheckUpgradeReply(std::string_view head, std::string_view key) {
  bhttp::response_parser<bhttp::empty_body> p;
  p.eager(false);
  boost::system::error_code ec;
  p.put(asio::buffer(head.data(), head.size()), ec);
  // Completion of the header decides, not `ec`, which only adds its text to the message.
  if (!p.is_header_done()) {
    return badHandshake(ec ? "malformed reply: " + ec.message() : std::string("malformed reply"));
  }
  const auto& res = p.get();
  if (res.result_int() != 101) return badHandshake(fmt::format("status {}", res.result_int()));
  if (!hasToken(res[bhttp::field::upgrade], "websocket")) return badHandshake("no Upgrade: websocket");
  if (!hasToken(res[bhttp::field::connection], "upgrade")) return badHandshake("no Connection: upgrade");
  if (res["Sec-WebSocket-Accept"] != AcceptKey(key)) {
    return badHandshake("wrong Sec-WebSocket-Accept");
  }
  return Error();
}

asio::awaitable<std::pair<std::shared_ptr<Conn>, Error>> Dial(asio::any_io_executor ex,
                                                              std::string url,
                                                              DialOptions options) {
  using Result = std::pair<std::shared_ptr<Conn>, Error>;
  // Everything the caller supplies for the request is checked before a socket is opened.
  auto [target, err] = ParseURL(url);
  if (err) co_return Result{nullptr, err};
  if (!headerSafe(options.origin)) co_return Result{nullptr, Error::New("websocket: bad origin")};
  for (const auto& [name, value] : options.headers) {
    // A colon in the name would move the point where the server splits name from value.
    if (name.empty() || !headerSafe(name) || name.find(':') != std::string::npos ||
        !headerSafe(value)) {
      co_return Result{nullptr, Error::New("websocket: bad header line")};
    }
  }
  // The connection keeps the socket's executor when it is a strand on an io_context: every
  // connection dialed on one strand shares it.
  if (ex.target<asio::strand<asio::io_context::executor_type>>() == nullptr) {
    ex = util::StrandOn(ex);
  }
  Handshaken h{tcp::socket(ex)};
  if (options.timeout.count() > 0) {
    asio::steady_timer timer(ex, options.timeout);
    // Whichever finishes first cancels the other, and both have ended before this resumes, so `h`
    // is no longer in use by the handshake. Index 0 means the handshake finished, with or without
    // an error.
    auto r = co_await (handshake(h, target, options) || timer.async_wait(tupleAwaitable));
    err = r.index() == 0 ? std::get<0>(r) : ErrDialTimeout;
  } else {
    err = co_await handshake(h, target, options);
  }
  if (err) {
    boost::system::error_code ignored;
    h.socket.close(ignored);
    co_return Result{nullptr, err};
  }
  ConnLimits limits = options.limits;
  // Overrides whatever role the caller's limits carry.
  limits.role = Role::Client;
  auto conn = std::make_shared<Conn>(std::move(h.socket), limits);
  if (h.tls) conn->UseTls(std::move(h.tls));
  // The server may send frames right behind its reply; those bytes have left the socket already
  // and would be lost if not passed on.
  conn->Dialed(std::span<const std::uint8_t>(h.buf.data() + h.head, h.len - h.head));
  co_return Result{std::move(conn), Error()};
}

namespace {

// Applies Dial's own rule ahead of time, so that DialClient holds the strand and can reuse it.
// Given the bare executor, each Dial would make a new strand.
asio::any_io_executor ownStrand(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return ex;
  return util::StrandOn(ex);
}

// Takes its arguments by value, so they live in its own frame while it is suspended, and widens
// the Conn pointer to the StreamConn pointer the dialer returns.
asio::awaitable<std::pair<std::shared_ptr<StreamConn>, Error>> dialAgain(
    asio::any_io_executor strand, std::string url, DialOptions options) {
  auto [conn, err] = co_await Dial(std::move(strand), url, std::move(options));
  co_return std::pair<std::shared_ptr<StreamConn>, Error>{std::move(conn), std::move(err)};
}

}  // namespace

asio::awaitable<std::pair<ClientPtr, Error>> DialClient(asio::any_io_executor ex, std::string url,
                                                        std::shared_ptr<Handler> handler,
                                                        ClientOptions options) {
  using Result = std::pair<ClientPtr, Error>;
  const auto strand = ownStrand(ex);
  // The dial options are copied, not moved, because the dialer below needs them again.
  auto [conn, err] = co_await Dial(strand, url, options.dial);
  if (err) co_return Result{nullptr, err};
  auto codec = options.codec ? options.codec : DefaultCodec;
  log::Info("{}\t{}\tConnected", handler->LogTag(), conn->RemoteAddr());
  auto c = std::make_shared<Client>(std::move(conn), std::move(codec), std::move(handler),
                                    std::move(options.onStop));
  if (options.reconnect) {
    // Captures copies, as the client may dial long after this coroutine's frame is gone.
    c->Dialer = [strand, url, dial = options.dial] { return dialAgain(strand, url, dial); };
  }
  c->ReconnectBackoff = options.backoff;
  c->OnConnect = std::move(options.onConnect);
  // Dialer, backoff and callback are set before this call, so they are in place once the client
  // runs. OnConnect is awaited last, which holds back the result until it has finished.
  c->runWebsocket();
  c->Handler->OnConnected(c);
  if (c->OnConnect) co_await c->OnConnect(c);
  co_return Result{std::move(c), Error()};
}

}  // namespace nubo::websocket
