#pragma once
/// Network addresses written as "host:port": splitting, joining and resolving them.

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nubo::util {

struct HostPort {
  std::string host;
  std::string port;
};

/// Splits "host:port" at its last colon and takes the brackets off "[v6]:port". Nothing when
/// there is no colon; either part may be empty.
std::optional<HostPort> SplitHostPort(std::string_view address);

/// "host:port", or "[host]:port" when the host has a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, unsigned port);

/// The endpoint `host` and `port` resolve to: the first IPv4 one, else the first. An empty
/// host means every local address. On failure the error's text is the lookup's ("no such
/// host" when it found nothing).
std::pair<boost::asio::ip::tcp::endpoint, Error> Resolve(const std::string& host,
                                                         const std::string& port);

/// `Resolve` without blocking the caller's event loop.
boost::asio::awaitable<std::pair<boost::asio::ip::tcp::endpoint, Error>> AsyncResolve(
    std::string host, std::string port);

}  // namespace nubo::util
