/*
 * Routes a request to the handler registered for its path, and builds the short text and redirect
 * replies. ServeHTTP answers "*" targets itself, redirects a path that is not in clean form, then
 * tries the exact patterns and after them the prefixes, longest first. It takes no lock and reads
 * the tables Handle fills, so registration has to be finished before requests are served.
 */
#include "http/file.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "http/url.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace nubo::http {

namespace bhttp = beast::http;

namespace {

// HEAD gets the headers a GET would get, without the body.
void dropBodyForHead(const Request& req, bhttp::response<bhttp::string_body>& res) {
  // Must run after prepare_payload, which would otherwise compute the length from the emptied
  // body. A HEAD for "404 page not found" still announces 19 bytes: 18 of text and the newline.
  if (req.method() != bhttp::verb::head) return;
  const auto length = res.body().size();
  res.body().clear();
  res.content_length(length);
}

// Quotes are escaped as well because RedirectReply puts the result inside a quoted attribute. Each
// input character is handled once, so the "&" of an inserted entity is not escaped again:
// "/x?a=1&b=2" becomes "/x?a=1&amp;b=2".
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bhttp::response<bhttp::string_body> TextReply(const Request& req, bhttp::status status,
                                              std::string_view text) {
  // 11 is Beast's notation for HTTP/1.1. The version is set before keep_alive, which depends on it
  // when choosing the Connection header.
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::date, FormatHTTPDate(std::time(nullptr)));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body().reserve(text.size() + 1);
  res.body().append(text);
  res.body().push_back('\n');
  res.prepare_payload();
  dropBodyForHead(req, res);
  return res;
}

bhttp::response<bhttp::string_body> RedirectReply(const Request& req, bhttp::status status,
                                                  std::string_view location) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::date, FormatHTTPDate(std::time(nullptr)));
  // The header takes the location as given; only the copy in the HTML body is escaped.
  res.set(bhttp::field::location, location);
  res.keep_alive(req.keep_alive());
  if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head) {
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    res.body() = fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location),
                             bhttp::obsolete_reason(status));
  }
  res.prepare_payload();
  dropBodyForHead(req, res);
  return res;
}

// A trailing '/' makes a pattern a prefix, anything else matches one path exactly, so "/a" and
// "/a/" can both be registered. The checks come before the insertion, so a refused pattern leaves
// the tables unchanged.
void ServeMux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("http: invalid pattern \"" + pattern + "\"");
  }
  if (!handler) throw std::invalid_argument("http: nil handler for \"" + pattern + "\"");
  auto& table = pattern.back() == '/' ? prefix_ : exact_;
  for (const auto& [p, h] : table) {
    if (p == pattern) throw std::invalid_argument("http: multiple registrations for " + pattern);
  }
  table.emplace_back(std::move(pattern), std::move(handler));
  // Longest first lets ServeHTTP take the first prefix that fits: "/a/b/c" reaches "/a/b/" before
  // "/a/".
  std::stable_sort(prefix_.begin(), prefix_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

asio::awaitable<void> ServeMux::ServeHTTP(ResponseWriter& w, const Request& req) const {
  if (req.target() == "*") {
    // "OPTIONS *" asks about the server as a whole; nothing to route.
    if (req.method() == bhttp::verb::options) {
      bhttp::response<bhttp::empty_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::date, FormatHTTPDate(std::time(nullptr)));
      res.keep_alive(req.keep_alive());
      res.content_length(0);
      co_await w.Reply(std::move(res));
    } else {
      co_await w.Reply(TextReply(req, bhttp::status::bad_request, "400 Bad Request"));
    }
    co_return;
  }
  const auto url = ParseRequestTarget(req.target());
  if (!url) {
    co_await w.Reply(TextReply(req, bhttp::status::bad_request, "400 Bad Request"));
    co_return;
  }
  // CONNECT is spared the redirect but is still looked up in the tables below.
  if (req.method() != bhttp::verb::connect) {
    const std::string clean = CleanPath(url->path);
    if (clean != url->path) {
      URL to;
      to.path = clean;
      to.rawPath = EscapePath(clean);
      // The query is carried over, so following the redirect does not lose it.
      to.rawQuery = url->rawQuery;
      const std::string location = to.RequestURI();
      // A long path, or one that grows when re-escaped, may not fit in a header field.
      if (location.size() > MaxFieldSize) {
        co_await w.Reply(TextReply(req, bhttp::status::uri_too_long, "414 Request URI Too Long"));
      } else {
        co_await w.Reply(RedirectReply(req, bhttp::status::moved_permanently, location));
      }
      co_return;
    }
  }
  // Points into the pattern tables and is used across the co_await at the end, so the tables must
  // not change while a request is being served.
  const Handler* match = nullptr;
  for (const auto& [pattern, handler] : exact_) {
    if (pattern == url->path) {
      match = &handler;
      break;
    }
  }
  if (match == nullptr) {
    for (const auto& [pattern, handler] : prefix_) {
      if (url->path.starts_with(pattern)) {
        match = &handler;
        break;
      }
    }
  }
  if (match == nullptr) {
    co_await w.Reply(TextReply(req, bhttp::status::not_found, "404 page not found"));
    co_return;
  }
  co_await (*match)(w, req);
}

Handler ServeMux::AsHandler(std::shared_ptr<const ServeMux> mux) {
  // The closure shares ownership of the mux, but the ServeHTTP coroutine reaches it through a
  // plain `this`, so the handler has to outlive the awaited call.
  return [mux = std::move(mux)](ResponseWriter& w, const Request& req) {
    return mux->ServeHTTP(w, req);
  };
}

}  // namespace nubo::http
