// Feeds arbitrary bytes to the WebSocket frame parser, whole and in pieces, and checks that
// both ways find the same events and that no event points outside its input. The first byte
// picks the piece size, the message bound and the role: a server's parser (masked frames
// in) or a client's (unmasked frames in).

#include "rpc/extension/protocol/websocket/frame.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using nubo::websocket::Event;
using nubo::websocket::FrameParser;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Describes the events of `input` parsed in pieces of `piece` bytes.
std::string run(std::vector<std::uint8_t> input, std::size_t piece, std::uint64_t maxMessage,
                nubo::websocket::Role role) {
  FrameParser p(maxMessage, role);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = std::min(input.size(), pos + piece);
    std::span<std::uint8_t> in(input.data() + pos, end - pos);
    std::size_t used = 0;
    Event e = p.Next(in, used);
    check(used <= in.size());
    pos += used;
    switch (e.kind) {
      case Event::Kind::NeedMore:
        check(used == in.size());
        if (pos == input.size()) return out;
        break;
      case Event::Kind::Data:
        check(e.payload.data() >= in.data() &&
              e.payload.data() + e.payload.size() <= in.data() + used);
        out.append(e.payload.begin(), e.payload.end());
        break;
      case Event::Kind::MessageEnd:
        out += "|end|";
        break;
      case Event::Kind::Ping:
      case Event::Kind::Pong:
        check(e.payload.size() <= nubo::websocket::MaxControlPayload);
        out += e.kind == Event::Kind::Ping ? "|ping:" : "|pong:";
        out.append(e.payload.begin(), e.payload.end());
        break;
      default:
        out += "|done:" + std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(e.code) +
               ":" + std::string(e.text);
        return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = (data[0] & 0x3f) % 17 + 1;
  std::uint64_t maxMessage = data[0] & 0x80 ? 300 : nubo::websocket::MaxMessageSize;
  const auto role = data[0] & 0x40 ? nubo::websocket::Role::Client : nubo::websocket::Role::Server;
  std::vector<std::uint8_t> input(data + 1, data + size);
  std::string whole = run(input, input.size() + 1, maxMessage, role);
  std::string pieces = run(input, piece, maxMessage, role);
  check(whole == pieces);
  return 0;
}
