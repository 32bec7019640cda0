#pragma once
/// Static file replies: content type by extension, Last-Modified, conditional requests and
/// single byte ranges, with the file streamed from disk rather than read whole.

#include "http/server.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace nubo::http {

/// The content type for a file name's extension; "application/octet-stream" when unknown.
std::string_view ContentTypeByExtension(std::string_view name);

/// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::time_t t);
/// Parses the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

/// What a Range header asks of a representation of `size` bytes.
struct RangeRequest {
  enum class Kind {
    Whole,          ///< no usable range: an unknown unit, or several ranges (served whole)
    Single,         ///< one satisfiable range: `first`, `length`
    Invalid,        ///< a malformed byte range
    Unsatisfiable,  ///< no range overlaps the representation
  };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
RangeRequest ParseRange(std::string_view header, std::uint64_t size);

/// The reply for the file at `path` (relative to the working directory), opened now. A missing
/// file or anything but a regular file: 404 "404 page not found".
beast::http::message_generator FileReply(const Request& req, const std::string& path);

/// Sends `FileReply(req, path)`.
asio::awaitable<void> ServeFile(ResponseWriter& w, const Request& req, const std::string& path);

}  // namespace nubo::http
