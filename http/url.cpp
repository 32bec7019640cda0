/*
 * Splits a request target into a URL and writes it back as text. Parsing stores the path twice,
 * decoded and as sent, and leaves the query undecoded. When the URL is written, the sent spelling
 * is used only while it still decodes to the current path; otherwise the path is encoded afresh.
 * Path cleaning is a separate step on plain text: it decodes nothing, so a caller passes it an
 * already decoded path if escapes are to count.
 */
#include "http/url.hpp"

#include "base/text.hpp"

#include <vector>

namespace nubo::http {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Characters a path may carry unescaped when it is written out.
bool pathKeeps(unsigned char c) {
  if (isUnreserved(c)) return true;
  // '%' is not kept, so a literal percent in a decoded path becomes "%25" and decodes back to
  // itself.
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Characters a path may carry as sent; a path with any other is re-encoded for display.
bool pathAcceptsRaw(unsigned char c) {
  if (pathKeeps(c)) return true;
  // '%' passes here as the start of an escape; whether two hex digits follow is left to
  // `unescape`.
  switch (c) {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%41" i is 1 and 3 < 4 passes, while "a%4" gives 3
    // >= 3 and fails.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // Unsigned, so bytes above 127 give table indexes 0 to 15: 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (pathKeeps(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string URL::EscapedPath() const {
  bool valid = true;
  for (const char c : rawPath) {
    if (!pathAcceptsRaw(static_cast<unsigned char>(c))) {
      valid = false;
      break;
    }
  }
  if (valid) {
    const auto decoded = unescape(rawPath);
    // "/a%2Fb" decodes to "/a/b" and is returned as sent, which keeps the escaped slash; after
    // `path` is changed the two differ and the new path is encoded.
    if (decoded && *decoded == path) return rawPath;
  }
  return EscapePath(path);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (forceQuery || !rawQuery.empty()) {
    out.push_back('?');
    out += rawQuery;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out = scheme + "://" + host;
  }
  return out + RequestURI();
}

std::optional<URL> ParseRequestTarget(std::string_view target) {
  URL url;
  std::string_view rest = target;
  // Cut first, so a '/' or "://" inside the query cannot affect the path or host.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.forceQuery = true;
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme "://" authority [path].
    std::size_t i = 0;
    while (i < rest.size() && isSchemeChar(rest[i], i == 0)) ++i;
    // "example.com:443" stops at ':' and is refused, as are "*" and an empty target, where i is 0.
    if (i == 0 || rest.substr(i, 3) != "://") return std::nullopt;
    for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(util::LowerASCII(rest[k]));
    rest.remove_prefix(i + 3);
    const std::size_t slash = rest.find('/');
    // With no slash, `npos` takes all the rest as host and the path stays empty.
    url.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto decoded = unescape(rest);
  if (!decoded) return std::nullopt;
  url.rawPath = std::string(rest);
  url.path = std::move(*decoded);
  return url;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // `pos` may equal the size, which yields one last empty segment that is skipped.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      // At the root ".." has nothing to remove: "/../a" gives "/a", and "/a/b/../c" gives "/a/c".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (const auto seg : segments) {
    out.push_back('/');
    out += seg;
  }
  // "/a/.." leaves no segments, yet the result must stay rooted.
  if (out.empty()) return "/";
  // A trailing slash names a directory; keep it so "/a/" and "/a" stay distinct.
  if (path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace nubo::http
