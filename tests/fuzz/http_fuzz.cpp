// Feeds arbitrary bytes to the HTTP server's request reading as its connection loop does
// (requests back to back, each read in pieces, then checked) and routes each request through
// a ServeMux behind the Host check. Checks that a request read has one unambiguous length,
// that routing follows the patterns, that redirects land on canonical paths, that refused
// hosts reach no handler, and that every reply serialises into one well-formed response.
// Seeds: corpus/http (a first byte below 0x20 sends the bytes after it as they are).

#include "http/host.hpp"
#include "http/request.hpp"
#include "http/url.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace nubo::http;

void check(bool ok) {
  if (!ok) std::abort();
}

// Takes the reply apart as the socket write would, and keeps what was sent.
class recordingWriter final : public ResponseWriter {
 public:
  asio::awaitable<void> Reply(bhttp::message_generator reply) override {
    ++replies;
    keepAlive = reply.keep_alive();
    beast::error_code ec;
    while (!reply.is_done()) {
      const auto buffers = reply.prepare(ec);
      check(!ec);
      for (const auto b : buffers) wire.append(static_cast<const char*>(b.data()), b.size());
      reply.consume(beast::buffer_bytes(buffers));
    }
    co_return;
  }
  std::optional<Hijacked> Hijack() override { return std::nullopt; }  // no socket here

  int replies = 0;
  bool keepAlive = false;
  std::string wire;
};

// The pattern whose handler ran for the last request; empty when none did.
std::string routed;

Handler named(std::string pattern) {
  return [pattern](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
    routed = pattern;
    if (pattern == "/quiet") co_return;  // the server sends an empty 200 for it
    co_await w.Reply(TextReply(req, bhttp::status::ok, req.target()));
  };
}

// The route a canonical path must take: exact patterns, then the longest prefix pattern.
std::string expectedRoute(const std::string& path) {
  if (path == "/ws" || path == "/quiet") return path;
  if (path.starts_with("/static/")) return "/static/";
  return "/";
}

struct Routing {
  HostFilter filter{asio::ip::make_address("127.0.0.1"), "devbox:8888"};
  Handler handler;
  asio::io_context ioc;

  Routing() {
    auto mux = std::make_shared<ServeMux>();
    for (const char* p : {"/", "/ws", "/quiet", "/static/"}) mux->Handle(p, named(p));
    handler = RequireHost(filter, ServeMux::AsHandler(mux));
  }
};

// Parses what was sent back: it must be exactly one complete response.
bhttp::response<bhttp::string_body> parseWire(const recordingWriter& w, const Request& req) {
  bhttp::response_parser<bhttp::string_body> p;
  p.eager(true);
  p.skip(req.method() == bhttp::verb::head);
  beast::error_code ec;
  const std::size_t used = p.put(asio::buffer(w.wire), ec);
  check(!ec && p.is_done() && used == w.wire.size());
  return p.release();
}

// Routes one request that passed the checks; false when the connection would close after it.
bool route(Routing& r, const Request& req) {
  recordingWriter w;
  routed.clear();
  asio::co_spawn(r.ioc, r.handler(w, req), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  r.ioc.restart();
  r.ioc.run();
  if (!routed.empty()) {
    // Only canonical paths reach a handler, and the one their pattern names.
    const auto url = ParseRequestTarget(req.target());
    check(url.has_value());
    if (req.method() != bhttp::verb::connect) {
      check(CleanPath(url->path) == url->path && routed == expectedRoute(url->path));
    }
    check(r.filter.Allows(req));
  }
  check(w.replies == (routed == "/quiet" ? 0 : 1));
  if (w.replies == 0) return req.keep_alive();

  const auto res = parseWire(w, req);
  const int status = res.result_int();
  if (!r.filter.Allows(req)) {
    check(status == 403 && !w.keepAlive);
  } else if (status == 301) {
    // The redirect lands on the canonical form of the path, query kept.
    const auto from = ParseRequestTarget(req.target());
    const auto to = ParseRequestTarget(res[bhttp::field::location]);
    check(routed.empty() && from && to);
    check(to->path == CleanPath(from->path) && CleanPath(to->path) == to->path);
    check(to->rawQuery == from->rawQuery);
  } else if (routed.empty()) {
    check(status == 200 || status == 400 || status == 404 || status == 414);
  }
  return w.keepAlive && req.keep_alive();
}

// Frames around the fuzz bytes, so that short inputs reach past the request line: into the
// path, the query, a Host value, the header, a chunked body.
constexpr std::pair<std::string_view, std::string_view> frames[] = {
    {"", ""},
    {"GET /", " HTTP/1.1\r\nHost: localhost\r\n\r\n"},
    {"GET /static/a HTTP/1.1\r\nHost: ", "\r\n\r\n"},
    {"POST /static/ HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
    {"HEAD //a/./b/../c?", " HTTP/1.1\r\nHost: 127.0.0.1:8888\r\n\r\n"},
    {"GET http://", "/ HTTP/1.1\r\nHost: localhost\r\n\r\n"},
    {"GET /ws HTTP/1.1\r\nHost: [::1]\r\n", "\r\n"},
    {"GET /quiet HTTP/1.1\r\nHost: devbox\r\nExpect: 100-continue\r\nContent-Length: ", ""},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Routing routing;
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 0x1f) * 7 + 2;
  const auto& [before, after] = frames[data[0] >> 5];
  std::string input(before);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  input.append(after);

  std::string_view rest = input;
  for (;;) {
    RequestParser parser;
    beast::error_code ec;
    // Like the server's reads: the parser sees all unread bytes that have arrived so far,
    // which grow a piece at a time; the body is taken eagerly once the header is done. They
    // never grow by a single byte: Beast 1.81 asserts (debug builds only) when the bytes after
    // a last chunk do, and parses them correctly without that assertion.
    auto grow = [&](std::size_t arrived) {
      return arrived + piece + 2 > rest.size() ? rest.size() : arrived + piece;
    };
    std::size_t arrived = grow(0);
    while (!parser.is_done()) {
      if (parser.is_header_done()) parser.eager(true);
      const std::size_t used = parser.put(asio::buffer(rest.data(), arrived), ec);
      check(used <= arrived);
      rest.remove_prefix(used);
      arrived -= used;
      if (ec && ec != bhttp::error::need_more) break;
      if (!ec && used > 0) continue;
      ec = {};
      if (arrived == rest.size()) {
        if (parser.got_some()) {
          parser.put_eof(ec);
          if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
        } else {
          ec = bhttp::error::end_of_stream;
        }
        break;
      }
      arrived = grow(arrived);
    }
    if (ec) {
      if (const auto refusal = RefuseFailedRead(ec)) {
        check(refusal->text.starts_with(std::to_string(static_cast<int>(refusal->status))));
      }
      return 0;
    }
    // A request that passed has one length every reader agrees on: no coding beside a
    // length, none in HTTP/1.0, and `chunked` last whenever there is one.
    if (parser.get().count(bhttp::field::transfer_encoding) != 0) {
      check(parser.chunked() && parser.get().version() == 11 &&
            parser.get().count(bhttp::field::content_length) == 0);
    }
    const Request req = parser.release();
    if (RefuseRequest(req)) return 0;
    if (!route(routing, req)) return 0;
  }
}
