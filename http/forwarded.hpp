#pragma once
/// The client's address behind a reverse proxy: which peers may speak for their clients, and
/// what their `X-Forwarded-For` or `Forwarded` header says.

#include "http/server.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::http {

/// Addresses and CIDR ranges, IPv4 and IPv6; an IPv4-mapped IPv6 address matches as IPv4.
class TrustedProxies {
 public:
  /// "192.0.2.7", "10.0.0.0/8", "::1", "[2001:db8::1]", "2001:db8::/32". Nothing when one does
  /// not parse, and `why` (when given) says which and why.
  static std::optional<TrustedProxies> Parse(const std::vector<std::string>& items,
                                             std::string* why = nullptr);
  /// One item as `Parse` reads it: why it is wrong, or nothing.
  static std::optional<std::string> Check(std::string_view item);

  bool Contains(const asio::ip::address& a) const noexcept;
  bool Empty() const noexcept { return ranges_.empty(); }

 private:
  struct Range {
    asio::ip::address_v6::bytes_type bytes;  // IPv4 in its mapped form
    unsigned prefix;                         // bits of `bytes` that must match
  };
  static std::optional<Range> parseRange(std::string_view item, std::string* why);
  std::vector<Range> ranges_;
};

/// What a trusted proxy's headers say about the client.
struct ForwardedClient {
  enum class Outcome {
    None,       // neither header is there: the peer is the client
    Found,      // `client` is the client
    Unknown,    // the proxy knows no address for the client ("unknown", an obfuscated name)
    Malformed,  // a header that does not parse where it counts
  };
  Outcome outcome = Outcome::None;
  /// The client, when found; its port is the header's, else the peer's (so that connections
  /// through one proxy stay told apart).
  tcp::endpoint client;
  /// The header that did not parse, for the log.
  std::string_view header;
};

/// The client of `req` that arrived from `peer`, a trusted proxy. `X-Forwarded-For` is read when
/// present (its lines in order as one list), else `Forwarded`'s `for=` parameters: from the
/// right, the first address that `trusted` does not contain is the client; when all are
/// trusted, the leftmost. What lies left of the client is the client's own text and is not
/// examined.
ForwardedClient ForwardedFor(const Request& req, const tcp::endpoint& peer,
                             const TrustedProxies& trusted);

}  // namespace nubo::http
