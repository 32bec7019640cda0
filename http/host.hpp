#pragma once
/// The Host check against DNS rebinding: a foreign site that points its own name at 127.0.0.1
/// must not reach a server that listens only on the loopback interface.

#include "http/server.hpp"

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace nubo::http {

/// Which hosts a request may name.
class HostFilter {
 public:
  /// For a server listening on `listening`. When that is a loopback address (127.0.0.0/8, ::1),
  /// a request must name "localhost", an IPv4 address in 127.0.0.0/8, "[::1]" or the host of
  /// `listenAddress` ("host:port" or "host", as given to `Server::Listen`); names match in any
  /// ASCII case, with any port or none. Otherwise every request passes.
  explicit HostFilter(const asio::ip::address& listening, std::string_view listenAddress = {});
  /// As above, and the names in `allowedHosts` ("example.com", "[2001:db8::1]"; any port) pass
  /// too. When there are any, the check applies whatever address the server listens on: only
  /// they, the loopback names and the host of `listenAddress` pass.
  HostFilter(const asio::ip::address& listening, std::string_view listenAddress,
             std::vector<std::string> allowedHosts);

  /// True when a request naming `host` ("name", "name:port", "[v6]:port") may be served.
  bool AllowsHost(std::string_view host) const;
  /// True when every Host header of `req` and the host of an absolute-form target pass; a
  /// request that names no host (HTTP/1.0 without Host) passes.
  bool Allows(const Request& req) const;

 private:
  bool enforced_ = false;
  std::string listenHost_;  // without its port; empty when none was given
  std::vector<std::string> allowedHosts_;
};

/// Serves `next` for the requests `filter` allows; any other gets 403 "403 Forbidden" and its
/// connection closes.
Handler RequireHost(HostFilter filter, Handler next);

}  // namespace nubo::http
