/*
 * Works out who sent a request that came through reverse proxies. ForwardedFor reads the
 * X-Forwarded-For lines or, when there are none, the Forwarded lines, and hands walk a callback
 * that yields hops from right to left; walk stops at the first address outside the TrustedProxies
 * set. Ranges and addresses are compared as 16-byte IPv6 values, IPv4 in its mapped form. The
 * caller must have checked already that the peer is trusted, because nothing here tests its
 * address. The header text in a result is a view into the request, which has to outlive it.
 */
#include "http/forwarded.hpp"

#include "base/text.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace nubo::http {

namespace ip = asio::ip;

namespace {

using Bytes = ip::address_v6::bytes_type;

Bytes bytesOf(const ip::address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An address without scope or port, from text that may be any size; nothing if it is not one.
std::optional<ip::address> parseIP(std::string_view text, bool v6) {
  // The Asio parsers called below take a NUL-terminated string, which a view into a header is not,
  // so the text is copied. Refusing 64 bytes or more leaves room for the terminator; an IPv6
  // literal without a zone needs at most 45 characters.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  if (text.find('%') != std::string_view::npos) return std::nullopt;  // no zones from a peer
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  boost::system::error_code ec;
  if (v6) {
    const auto a = ip::make_address_v6(static_cast<const char*>(buf), ec);
    if (ec) return std::nullopt;
    return ip::address(a);
  }
  const auto a = ip::make_address_v4(static_cast<const char*>(buf), ec);
  if (ec) return std::nullopt;
  return ip::address(a);
}

// At most five digits reach from_chars, so the value cannot overflow: "99999" is read in full and
// then refused as above 65535. Port 0 is refused too.
std::optional<unsigned short> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), isDigit)) {
    return std::nullopt;
  }
  unsigned n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<unsigned short>(n);
}

// One hop of a chain as a proxy wrote it.
struct Node {
  // Bad is the default, so parseNode can give up at any point by returning the node as it stands.
  enum class Kind { Address, Unknown, Bad } kind = Kind::Bad;
  ip::address address;
  std::optional<unsigned short> port;
};

bool obfuscated(std::string_view s) {
  if (s.size() < 2 || s.front() != '_') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '_' || c == '-';
  });
}

// "192.0.2.1", "192.0.2.1:80", "[2001:db8::1]", "[2001:db8::1]:443", "unknown"; in
// X-Forwarded-For also a bare IPv6 address, in Forwarded also obfuscated names and ports.
Node parseNode(std::string_view s, bool forwardedSyntax) {
  Node n;
  if (util::EqualFoldASCII(s, "unknown") || (forwardedSyntax && obfuscated(s))) {
    n.kind = Node::Kind::Unknown;
    return n;
  }
  std::string_view host = s;
  std::string_view port;
  bool v6 = false;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return n;
    host = s.substr(1, close - 1);
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return n;
      port = rest.substr(1);
      if (port.empty()) return n;
    }
    v6 = true;
  } else if (const auto colon = s.find(':'); colon != std::string_view::npos) {
    if (s.find(':', colon + 1) != std::string_view::npos) {
      // Several colons: a bare IPv6 address, which only X-Forwarded-For writes so.
      if (forwardedSyntax) return n;
      v6 = true;
    } else {
      // Exactly one colon must separate an IPv4 address from its port, as an IPv6 address has at
      // least two.
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
      if (port.empty()) return n;
    }
  }
  const auto address = parseIP(host, v6);
  if (!address) return n;
  if (!port.empty()) {
    if (forwardedSyntax && obfuscated(port)) {
      // A hidden port does not spoil the address: the node stays without a port, and walk falls
      // back to the peer's.
      port = {};
    } else if (auto p = parsePort(port)) {
      n.port = p;
    } else {
      return n;
    }
  }
  n.kind = Node::Kind::Address;
  n.address = *address;
  return n;
}

// Walks `nodes` from the right (given right to left by `next`) to the client.
template <class Next>
ForwardedClient walk(Next next, const tcp::endpoint& peer, const TrustedProxies& trusted,
                     const std::string_view& header) {  // read once `next` set it
  ForwardedClient out;
  std::optional<Node> leftmost;
  while (auto node = next()) {
    if (node->kind == Node::Kind::Bad) {
      out.outcome = ForwardedClient::Outcome::Malformed;
      out.header = header;
      return out;
    }
    if (node->kind == Node::Kind::Unknown) {
      out.outcome = ForwardedClient::Outcome::Unknown;
      return out;
    }
    // Stored before the trust test, so that when every hop is trusted the last one stored, the
    // leftmost, becomes the client.
    leftmost = node;
    if (!trusted.Contains(node->address)) break;
  }
  if (!leftmost) {
    // A header with no hop in it says nothing usable.
    out.outcome = ForwardedClient::Outcome::Malformed;
    out.header = header;
    return out;
  }
  out.outcome = ForwardedClient::Outcome::Found;
  out.client = tcp::endpoint(leftmost->address, leftmost->port.value_or(peer.port()));
  return out;
}

// Forwarded (RFC 7239): elements separated by ',', pairs by ';', a value a token or a
// quoted string. The `for` values of every element, left to right; an element without one
// holds an empty optional.
struct forwardedFors {
  boost::container::small_vector<std::optional<std::string>, 4> values;
  bool ok = false;
};

bool tchar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

void parseForwardedLine(std::string_view s, forwardedFors& out, bool& ok) {
  std::size_t i = 0;
  auto skipOWS = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  std::optional<std::string> forValue;
  bool elementHasPair = false;
  for (;;) {
    skipOWS();
    if (i < s.size() && s[i] != ',' && s[i] != ';') {
      const std::size_t nameStart = i;
      while (i < s.size() && tchar(s[i])) ++i;
      const std::string_view name = s.substr(nameStart, i - nameStart);
      // No whitespace is skipped between the name and '=', so "for =x" is a syntax error.
      if (name.empty() || i >= s.size() || s[i] != '=') {
        ok = false;
        return;
      }
      ++i;
      std::string value;
      if (i < s.size() && s[i] == '"') {
        ++i;
        bool closed = false;
        while (i < s.size()) {
          const char c = s[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          // A backslash makes the next character literal, even a quote. With nothing after it the
          // string counts as unclosed.
          if (c == '\\') {
            if (i >= s.size()) break;
            value.push_back(s[i++]);
          } else {
            value.push_back(c);
          }
        }
        if (!closed) {
          ok = false;
          return;
        }
      } else {
        const std::size_t valueStart = i;
        while (i < s.size() && tchar(s[i])) ++i;
        if (i == valueStart) {
          ok = false;
          return;
        }
        value.assign(s.substr(valueStart, i - valueStart));
      }
      if (util::EqualFoldASCII(name, "for")) {
        if (forValue) {  // one parameter twice in one element
          ok = false;
          return;
        }
        forValue = std::move(value);
      }
      elementHasPair = true;
      skipOWS();
    }
    if (i >= s.size() || s[i] == ',') {
      if (elementHasPair) out.values.push_back(std::move(forValue));
      // Moving from an optional leaves it engaged, so without this reset the next element's `for`
      // would be taken for a duplicate.
      forValue.reset();
      elementHasPair = false;
      if (i >= s.size()) return;
      ++i;
      continue;
    }
    if (s[i] == ';') {
      ++i;
      continue;
    }
    ok = false;
    return;
  }
}

}  // namespace

std::optional<TrustedProxies::Range> TrustedProxies::parseRange(std::string_view item,
                                                                std::string* why) {
  auto fail = [&](std::string_view reason) -> std::optional<Range> {
    if (why) *why = reason;
    return std::nullopt;
  };
  item = util::Trim(item);
  std::string_view host = item;
  std::string_view bits;
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    host = item.substr(0, slash);
    bits = item.substr(slash + 1);
    if (bits.empty()) return fail("a range needs its prefix length after '/'");
  }
  bool v6 = host.find(':') != std::string_view::npos;
  // The slash is already cut off, so brackets go around the address alone, as in
  // "[2001:db8::]/32".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    v6 = true;
  }
  const auto address = parseIP(host, v6);
  if (!address) return fail("not an IPv4 or IPv6 address");
  const unsigned max = address->is_v4() ? 32 : 128;
  // An item without a prefix length must match in every bit, so it stands for one address.
  unsigned prefix = max;
  if (!bits.empty()) {
    if (bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), isDigit)) {
      return fail("the prefix length is not a number");
    }
    std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (prefix > max) return fail(address->is_v4() ? "an IPv4 prefix is 0 to 32 bits"
                                                    : "an IPv6 prefix is 0 to 128 bits");
  }
  Range r{bytesOf(*address), address->is_v4() ? prefix + 96 : prefix};
  // Bits past the prefix are ignored, so "10.1.2.3/8" means 10.0.0.0/8.
  for (unsigned b = r.prefix; b < 128; ++b) r.bytes[b / 8] &= static_cast<unsigned char>(~(0x80u >> (b % 8)));
  return r;
}

std::optional<std::string> TrustedProxies::Check(std::string_view item) {
  std::string why;
  if (parseRange(item, &why)) return std::nullopt;
  return why;
}

// All or nothing: the first item that fails discards the whole set. An empty list gives a set that
// contains no address.
std::optional<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& items,
                                                    std::string* why) {
  TrustedProxies set;
  for (const auto& item : items) {
    std::string reason;
    auto r = parseRange(item, &reason);
    if (!r) {
      if (why) *why = fmt::format("\"{}\": {}", util::Escaped{item}, reason);
      return std::nullopt;
    }
    set.ranges_.push_back(*r);
  }
  return set;
}

bool TrustedProxies::Contains(const ip::address& a) const noexcept {
  const Bytes b = bytesOf(a);
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
    // Whole bytes are compared first, then the remaining high bits. An IPv4 /20 is stored as 116,
    // giving 14 bytes and 4 bits, and 0xff00 >> 4 cut to a byte is 0xf0. A prefix of 128 must
    // return at `rest == 0`, because b[16] would lie past the end.
    const unsigned whole = r.prefix / 8;
    if (std::memcmp(b.data(), r.bytes.data(), whole) != 0) return false;
    const unsigned rest = r.prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff00u >> rest);
    return (b[whole] & mask) == r.bytes[whole];
  });
}

ForwardedClient ForwardedFor(const Request& req, const tcp::endpoint& peer,
                             const TrustedProxies& trusted) {
  // X-Forwarded-For: its lines, last first, each split at commas from the right.
  boost::container::small_vector<std::string_view, 2> lines;
  for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
    lines.push_back(it->value());
  }
  if (!lines.empty()) {
    std::string_view header;
    std::size_t line = lines.size();
    std::optional<std::string_view> rest;  // what is left of the line being read
    auto next = [&]() -> std::optional<Node> {
      for (;;) {
        if (!rest) {
          if (line == 0) return std::nullopt;
          // Lines are taken from last to first, since a later line continues the list to the
          // right. `header` follows along so that walk can report the line a bad hop came from.
          rest = lines[--line];
          header = *rest;
        }
        const auto comma = rest->rfind(',');
        std::string_view item = *rest;
        if (comma == std::string_view::npos) {
          rest.reset();
        } else {
          item = rest->substr(comma + 1);
          rest = rest->substr(0, comma);
        }
        item = util::Trim(item);
        if (item.empty()) continue;  // an empty list element counts for nothing
        return parseNode(item, false);
      }
    };
    return walk(next, peer, trusted, header);
  }

  forwardedFors fors;
  bool ok = true;
  std::string_view header;
  // Commas inside quotes do not separate elements, so this header cannot be split from the right;
  // it is parsed forwards and the stored values are then walked backwards. The loop stops at the
  // first faulty line, leaving `header` on it.
  for (auto [it, end] = req.equal_range("Forwarded"); it != end && ok; ++it) {
    header = it->value();
    parseForwardedLine(it->value(), fors, ok);
  }
  // A null pointer means the loop never ran. The default result has outcome None, which tells the
  // caller to treat the peer as the client.
  if (header.data() == nullptr) return {};
  if (!ok) {
    return ForwardedClient{.outcome = ForwardedClient::Outcome::Malformed, .header = header};
  }
  std::size_t i = fors.values.size();
  auto next = [&]() -> std::optional<Node> {
    if (i == 0) return std::nullopt;
    const auto& v = fors.values[--i];
    if (!v) {
      // A hop that does not say whom it spoke for.
      return Node{.kind = Node::Kind::Unknown};
    }
    return parseNode(*v, true);
  };
  return walk(next, peer, trusted, header);
}

}  // namespace nubo::http
