/*
 * Builds and parses the messages of a load run, purely in memory: callers do the I/O. A feed
 * message's text opens with a number and its send time, which `ParseFeedBody` recovers from the
 * JSON body around it. Commands and replies use RESP, the Redis protocol, and `InfoField` picks
 * one value out of `name:value` lines.
 */
#include "bench/loadgen/feed.hpp"

#include <charconv>

#include <fmt/format.h>

namespace nubo::bench {

namespace {

constexpr std::string_view kTextKey = "\"text\":\"";

// Skips the digits of one number at the front of `s`; false when there is none.
template <typename T>
bool takeNumber(std::string_view& s, T& out) {
  // An overflowing number also fails here, and `s` is then left as it was.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(size_t(end - s.data()));
  return true;
}

}  // namespace

std::string RoomName(int topics, int k) {
  return topics == 1 ? std::string("bench") : fmt::format("bench-{}", k);
}

// The space after `sentNs` stays even with no padding, because `ParseFeedBody` rejects a second
// number without one: (7, 1000, 3) gives "7 1000 xxx".
std::string FeedText(uint64_t n, int64_t sentNs, size_t padding) {
  return fmt::format("{} {} ", n, sentNs).append(padding, 'x');
}

std::optional<FeedStamp> ParseFeedBody(std::string_view body) {
  const size_t at = body.find(kTextKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view s = body.substr(at + kTextKey.size());
  FeedStamp f;
  if (!takeNumber(s, f.n) || !s.starts_with(' ')) return std::nullopt;
  s.remove_prefix(1);
  if (!takeNumber(s, f.sentNs) || !s.starts_with(' ')) return std::nullopt;
  return f;
}

std::string BrokerEnvelope(std::string_view method, std::string_view body) {
  std::string p(1, '\x01');
  p.append(16, '\0');
  // The length is a single byte, so `method` must not exceed 255 bytes.
  p += char(uint8_t(method.size()));
  p.append(method);
  p.append(body);
  return p;
}

std::string RespCommand(const std::vector<std::string_view>& args) {
  std::string out = fmt::format("*{}\r\n", args.size());
  for (std::string_view a : args) {
    out += fmt::format("${}\r\n", a.size());
    out.append(a);
    out += "\r\n";
  }
  return out;
}

// Returns the bytes consumed, or 0 with `text` untouched while the reply is incomplete. Errors
// keep their leading '-' in `text`.
size_t RespReply(std::string_view in, std::string& text) {
  const size_t eol = in.find("\r\n");
  if (eol == std::string_view::npos || eol == 0) return 0;
  const char kind = in[0];
  if (kind == '+' || kind == ':') {
    text = std::string(in.substr(1, eol - 1));
    return eol + 2;
  }
  if (kind == '-') {
    text = std::string(in.substr(0, eol));
    return eol + 2;
  }
  if (kind == '$') {
    std::string_view len = in.substr(1, eol - 1);
    long long n = 0;
    if (!takeNumber(len, n) || !len.empty()) {
      text = "-bad reply";
      return eol + 2;
    }
    if (n < 0) {
      text.clear();
      return eol + 2;
    }
    // For "$5\r\nhello\r\n", `eol` is 2, so 2 + 2 + 5 + 2 = 11 bytes must have arrived.
    if (in.size() < eol + 2 + size_t(n) + 2) return 0;
    text = std::string(in.substr(eol + 2, size_t(n)));
    return eol + 2 + size_t(n) + 2;
  }
  text = "-unexpected reply " + std::string(in.substr(0, eol));
  return eol + 2;
}

std::string InfoField(std::string_view info, std::string_view field) {
  size_t at = 0;
  while (at < info.size()) {
    size_t eol = info.find("\r\n", at);
    if (eol == std::string_view::npos) eol = info.size();
    std::string_view line = info.substr(at, eol - at);
    // Requiring the colon right after the name stops `field` from matching a longer name it
    // begins.
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::string(line.substr(field.size() + 1));
    }
    at = eol + 2;
  }
  return {};
}

}  // namespace nubo::bench
