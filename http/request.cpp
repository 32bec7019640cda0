#include "http/request.hpp"

#include "base/text.hpp"
#include "http/url.hpp"

namespace nubo::http {

namespace bhttp = beast::http;

RequestParser::RequestParser() {
  header_limit(1 << 20);
  body_limit(1 << 20);
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view nameText,
                                  beast::string_view value, beast::error_code& ec) {
  // Beast would throw std::length_error from inside the read, out of the connection's task.
  if (nameText.size() > MaxFieldSize || value.size() > MaxFieldSize) {
    ec = bhttp::error::header_limit;
    return;
  }
  // Beast hands a value over as a view of the bytes read, starting after the colon and the
  // blanks that follow it, unless it joined continuation lines into a buffer of its own (or
  // skipped an empty first line). Its line ends with CRLF in those bytes, so the blanks can
  // be skipped without reading past them.
  const char* start = nameText.data() + nameText.size() + 1;
  while (*start == ' ' || *start == '\t') ++start;
  if (value.data() != start) {
    ec = bhttp::error::bad_value;
    return;
  }
  get().insert(name, nameText, value);
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  ec = {};
  // Beast frames a body as chunked only when `chunked` ends the codings; otherwise it reads
  // none, and the body would be taken for the next request.
  if (get().count(bhttp::field::transfer_encoding) == 0) return;
  if (get().version() < 11 || !chunked()) ec = bhttp::error::bad_transfer_encoding;
}

std::optional<Refusal> RefuseFailedRead(const beast::error_code& ec) {
  const auto& parseErrors = bhttp::make_error_code(bhttp::error::end_of_stream).category();
  if (ec.category() != parseErrors || ec == bhttp::error::end_of_stream) return std::nullopt;
  if (ec == bhttp::error::header_limit) {
    return Refusal{bhttp::status::request_header_fields_too_large,
                   "431 Request Header Fields Too Large"};
  }
  if (ec == bhttp::error::body_limit) {
    return Refusal{bhttp::status::payload_too_large, "413 Request Entity Too Large"};
  }
  if (ec == bhttp::error::bad_transfer_encoding) {
    return Refusal{bhttp::status::bad_request, "400 Bad Request: ambiguous message framing"};
  }
  return Refusal{bhttp::status::bad_request, "400 Bad Request"};
}

std::optional<Refusal> RefuseRequest(const Request& req) {
  if (req.version() >= 11) {
    const auto hosts = req.count(bhttp::field::host);
    if (hosts == 0) {
      return Refusal{bhttp::status::bad_request, "400 Bad Request: missing required Host header"};
    }
    if (hosts > 1) {
      return Refusal{bhttp::status::bad_request, "400 Bad Request: too many Host headers"};
    }
  }
  if (req.target() != "*" && !ParseRequestTarget(req.target())) {
    return Refusal{bhttp::status::bad_request, "400 Bad Request: malformed request target"};
  }
  return std::nullopt;
}

bool ExpectsContinue(const Request& req) {
  const auto it = req.find(bhttp::field::expect);
  if (req.version() < 11 || it == req.end()) return false;
  return util::EqualFoldASCII(it->value(), "100-continue");
}

}  // namespace nubo::http
