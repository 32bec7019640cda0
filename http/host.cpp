/*
 * Decides whether the host a request names may be served, and wraps a handler in that check. A
 * HostFilter is set up once from the listening address, the configured address and any extra
 * names; RequireHost stores it beside the handler, and serveGuarded asks it before passing each
 * request on. Names are reduced by hostName to a form without a port before they are compared.
 */
#include "http/host.hpp"

#include "base/text.hpp"
#include "http/url.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace nubo::http {

namespace bhttp = beast::http;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The name in "name", "name:port" or "[v6]:port" (brackets kept); nothing when malformed.
std::optional<std::string_view> hostName(std::string_view host) {
  std::size_t end = host.starts_with('[') ? host.find(']') : host.find(':');
  if (end == std::string_view::npos) {
    if (host.starts_with('[')) return std::nullopt;
    end = host.size();
  } else if (host[end] == ']') {
    // The closing bracket belongs to the name: "[::1]:80" gives "[::1]" and ":80". An unbracketed
    // "::1" is cut at its first colon, leaves an empty name and is malformed.
    ++end;
  }
  const std::string_view name = host.substr(0, end);
  const std::string_view port = host.substr(end);
  if (name.empty()) return std::nullopt;
  if (!port.empty()) {
    const std::string_view digits = port.substr(1);
    if (port.front() != ':' || digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), isDigit)) {
      return std::nullopt;
    }
  }
  return name;
}

// A literal loopback address: dotted-quad IPv4 in 127.0.0.0/8 (the parser takes no short or
// leading-zero forms to misread), or IPv6 ::1 in brackets, without a zone.
bool isLoopbackLiteral(std::string_view name) {
  beast::error_code ec;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    const std::string inner(name.substr(1, name.size() - 2));
    if (inner.find('%') != std::string::npos) return false;
    const auto v6 = asio::ip::make_address_v6(inner, ec);
    return !ec && v6.is_loopback();
  }
  const auto v4 = asio::ip::make_address_v4(std::string(name), ec);
  return !ec && v4.is_loopback();
}

bool isLoopback(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

struct Guarded {
  HostFilter filter;
  Handler next;
};

// `g` is taken by value so that the coroutine holds its own share of the filter and handler while
// suspended. `w` and `req` are references and must outlive it.
asio::awaitable<void> serveGuarded(std::shared_ptr<const Guarded> g, ResponseWriter& w,
                                   const Request& req) {
  if (g->filter.Allows(req)) {
    co_await g->next(w, req);
    co_return;
  }
  auto res = TextReply(req, bhttp::status::forbidden, "403 Forbidden");
  // Has to follow TextReply, which copies the keep-alive choice from the request.
  res.keep_alive(false);
  co_await w.Reply(std::move(res));
}

}  // namespace

HostFilter::HostFilter(const asio::ip::address& listening, std::string_view listenAddress)
    : enforced_(isLoopback(listening)) {
  // An address such as ":8080" has no name, so listenHost_ stays empty and AllowsHost skips it.
  if (const auto name = hostName(listenAddress)) listenHost_ = *name;
}

HostFilter::HostFilter(const asio::ip::address& listening, std::string_view listenAddress,
                       std::vector<std::string> allowedHosts)
    : HostFilter(listening, listenAddress) {
  // The list can only switch the check on; a loopback listener stays checked even when the list is
  // empty.
  if (!allowedHosts.empty()) enforced_ = true;
  allowedHosts_ = std::move(allowedHosts);
}

bool HostFilter::AllowsHost(std::string_view host) const {
  if (!enforced_) return true;
  const auto name = hostName(host);
  if (!name) return false;
  if (util::EqualFoldASCII(*name, "localhost") || isLoopbackLiteral(*name)) return true;
  if (!listenHost_.empty() && util::EqualFoldASCII(*name, listenHost_)) return true;
  // The name has lost its port by now, so entries must be given without one; "example.com:80"
  // would never match.
  return std::any_of(allowedHosts_.begin(), allowedHosts_.end(),
                     [&](const std::string& allowed) { return util::EqualFoldASCII(*name, allowed); });
}

bool HostFilter::Allows(const Request& req) const {
  if (!enforced_) return true;
  const auto [first, last] = req.equal_range(bhttp::field::host);
  for (auto it = first; it != last; ++it) {
    // One refused Host line is enough to refuse the request, so a second, acceptable line does not
    // help.
    if (!AllowsHost(it->value())) return false;
  }
  // An absolute-form target names the host the request is for, whatever Host says.
  if (!req.target().starts_with('/')) {
    const auto url = ParseRequestTarget(req.target());
    if (url && !url->host.empty() && !AllowsHost(url->host)) return false;
  }
  return true;
}

Handler RequireHost(HostFilter filter, Handler next) {
  // Checked while the server is being set up, so that a missing handler shows at once and not on
  // the first request.
  if (!next) throw std::invalid_argument("http: nil handler for RequireHost");
  auto g = std::make_shared<const Guarded>(Guarded{std::move(filter), std::move(next)});
  return
      [g = std::move(g)](ResponseWriter& w, const Request& req) { return serveGuarded(g, w, req); };
}

}  // namespace nubo::http
