#pragma once
/// Request targets: parsing, the text form of a request's URL, and canonical paths.

#include <optional>
#include <string>
#include <string_view>

namespace nubo::http {

/// A parsed request target (origin-form "/p?q" or absolute-form "http://host/p?q").
struct URL {
  std::string scheme;       ///< absolute-form only, in lower case
  std::string host;         ///< absolute-form only, as sent
  std::string path;         ///< percent-decoded
  std::string rawPath;      ///< as sent
  std::string rawQuery;     ///< after the first '?', as sent
  bool forceQuery = false;  ///< a '?' was present, even with nothing after it

  /// The path as sent when that is a valid encoding of `path`, else `path` re-encoded.
  std::string EscapedPath() const;
  /// Escaped path plus "?" and the query when there is one.
  std::string RequestURI() const;
  /// The full text form: "scheme://host" for absolute-form targets, then `RequestURI()`.
  std::string String() const;
};

/// Parses an origin-form or absolute-form request target; nothing when it is malformed
/// (a bad percent escape, an unknown form).
std::optional<URL> ParseRequestTarget(std::string_view target);

/// The canonical form of a request path: rooted, no repeated slashes, no "." or ".." segments,
/// a trailing slash kept.
std::string CleanPath(std::string_view path);

/// Percent-encodes a decoded path for use in a URL.
std::string EscapePath(std::string_view path);

}  // namespace nubo::http
