/// What the members and publish scenarios agree on: room names, the text that carries a
/// publish's number and send time, the nodes' Redis envelope, and Redis's request encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::bench {

/// Now on the system clock, which the publish stamps and the kernel's receive stamps use.
inline int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// Room `k` of `topics`: "bench" when there is one, else "bench-<k>".
std::string RoomName(int topics, int k);

/// The padding of a publish's text: with the room and sender around it, a body about the size
/// of the demonstration's notify, so CPU per delivery compares across scenarios.
inline constexpr size_t kFeedPadding = 560;

/// "<n> <sent ns> " and `padding` bytes of 'x'.
std::string FeedText(uint64_t n, int64_t sentNs, size_t padding);

/// A publish's number and send time, read from a chat `/message` body
/// {"room":"...","from":"...","text":"<n> <sent ns> ..."}; none when the body has no such text.
struct FeedStamp {
  uint64_t n = 0;
  int64_t sentNs = 0;
};
std::optional<FeedStamp> ParseFeedBody(std::string_view body);

/// The payload a node takes from its Redis channel as a publish made elsewhere: version 1, a
/// node id no node has (zeros), the method's length, the method, the body.
std::string BrokerEnvelope(std::string_view method, std::string_view body);

/// One command in Redis's request form: an array of bulk strings.
std::string RespCommand(const std::vector<std::string_view>& args);

/// Reads one whole reply from `in` (simple string, error, integer or bulk string: what PUBLISH
/// and INFO answer). Returns the bytes it took, 0 while the reply is incomplete; `text` is its
/// value ("-ERR ..." keeps its leading '-').
size_t RespReply(std::string_view in, std::string& text);

/// The value of `field` in an INFO answer ("used_memory:12345\r\n..."); empty when absent.
std::string InfoField(std::string_view info, std::string_view field);

}  // namespace nubo::bench
