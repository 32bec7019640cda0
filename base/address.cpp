/*
 * Splits and rejoins "host:port" text and looks a host and port up as a TCP endpoint. The blocking
 * and the awaitable lookup use the same flags and pass their outcome to one selection function, so
 * both choose alike. A failed lookup comes back as the Error of the pair, beside a default
 * endpoint.
 */
#include "base/address.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nubo::util {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Passive: an empty host then stands for every local address rather than loopback.
constexpr auto resolveFlags = tcp::resolver::passive;

// IPv4 first, as clients that resolve the same name usually try it first.
std::pair<tcp::endpoint, Error> pick(const boost::system::error_code& ec,
                                     const tcp::resolver::results_type& results) {
  if (ec) return {tcp::endpoint{}, Error::From(ec)};
  // Must precede the fallback below, which dereferences begin().
  if (results.empty()) {
    return {tcp::endpoint{}, Error::WithCode("no such host", asio::error::host_not_found)};
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return {r.endpoint(), Error{}};
  }
  return {results.begin()->endpoint(), Error{}};
}

}  // namespace

std::optional<HostPort> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  // "[::1]:80" leaves "[::1]" here, which becomes "::1". The size test comes first because front()
  // and back() need a non-empty host, and ":80" gives an empty one.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, unsigned port) {
  // Expects an IPv6 host without brackets, as SplitHostPort returns it; "[::1]" would gain a
  // second pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::pair<tcp::endpoint, Error> Resolve(const std::string& host, const std::string& port) {
  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, port, resolveFlags, ec);
  return pick(ec, results);
}

asio::awaitable<std::pair<tcp::endpoint, Error>> AsyncResolve(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple delivers the error code as a value, where use_awaitable alone would throw.
  auto [ec, results] = co_await resolver.async_resolve(host, port, resolveFlags,
                                                       asio::as_tuple(asio::use_awaitable));
  co_return pick(ec, results);
}

}  // namespace nubo::util
