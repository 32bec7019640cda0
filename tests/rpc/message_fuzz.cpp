// Feeds arbitrary bytes to a client's receive loop, cut into reads of a size the input chooses,
// and checks that every answer the engine writes back is a well-formed message.

#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "tests/support/memconn.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace nubo;

// Calls abort instead of assert, so a failed check also stops the process in builds that define
// NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<Handler> makeHandler() {
  auto h = NewHandler();
  h->Handle("/echo", [](Context& c) -> asio::awaitable<void> {
    std::string body;
    c.Bind(body);
    co_await c.Write(body);
  });
  h->Handle("/json", [](Context& c) -> asio::awaitable<void> {
    std::vector<int> xs;
    if (Error err = c.Bind(xs)) {
      co_await c.Error(err);
    } else {
      co_await c.Write(xs);
    }
  });
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto handler = makeHandler();
  static const bool quiet = [] {
    log::DefaultLogger.reset();
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  // The first byte sets the read size, from 1 to 64: a value of 130 gives 1 + 130 % 64 = 3. The
  // bytes from index 1 on are the stream.
  const std::size_t piece = 1 + data[0] % 64;
  asio::io_context ioc;
  auto conn = std::make_shared<testing::MemConn>(asio::make_strand(ioc));
  for (std::size_t pos = 1; pos < size; pos += piece) {
    conn->Feed(testing::ByteVec(data + pos, data + std::min(size, pos + piece)));
  }
  conn->FeedEOF();
  auto client = newClientWithConn(conn, DefaultCodec, handler, nullptr);
  ioc.run_for(std::chrono::seconds(5));
  check(!client->Running());

  const auto written = conn->Written();
  std::size_t pos = 0;
  while (pos < written.size()) {
    check(written.size() - pos >= HeadLen);
    // The length is little-endian. The top byte is cast before its shift because it would
    // otherwise promote to int, where a value of 0x80 or more does not fit after shifting by 24.
    const std::uint32_t len = written[pos] | written[pos + 1] << 8 | written[pos + 2] << 16 |
                              static_cast<std::uint32_t>(written[pos + 3]) << 24;
    const std::uint8_t methodLen = written[pos + HeaderIndexMethodLen];
    check(written[pos + HeaderIndexCmd] == CmdResponse);
    // The length field covers method name and body together, so a name longer than len is
    // malformed, and the next message starts HeadLen + len bytes further on.
    check(methodLen >= 1 && methodLen <= MaxMethodLen && methodLen <= len);
    check(written.size() - pos >= HeadLen + len);
    pos += HeadLen + len;
  }
  return 0;
}
