#pragma once
// A client served over an in-memory connection, and helpers to build and split raw messages.

#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "rpc/handler.hpp"
#include "rpc/proto.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/memconn.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nubo::testing {

/// Raw message bytes with a free method-length byte and flags, for malformed input.
inline ByteVec Raw(std::uint8_t cmd, std::uint8_t flags, std::uint8_t methodLen,
                   std::string_view method, std::string_view body, std::uint64_t seq) {
  ByteVec m(HeadLen, 0);
  const std::uint32_t bodyLen = static_cast<std::uint32_t>(method.size() + body.size());
  for (int i = 0; i < 4; ++i) m[i] = static_cast<std::uint8_t>(bodyLen >> (8 * i));
  m[HeaderIndexCmd] = cmd;
  m[HeaderIndexFlag] = flags;
  m[HeaderIndexMethodLen] = methodLen;
  for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  m.insert(m.end(), method.begin(), method.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

inline ByteVec Request(std::string_view method, std::string_view body, std::uint64_t seq,
                       std::uint8_t flags = 0) {
  return Raw(CmdRequest, flags, static_cast<std::uint8_t>(method.size()), method, body, seq);
}

/// Splits a byte stream into whole messages by their length fields.
inline std::vector<ByteVec> SplitMessages(const ByteVec& stream) {
  std::vector<ByteVec> out;
  std::size_t pos = 0;
  while (stream.size() - pos >= HeadLen) {
    std::uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | stream[pos + i];
    if (stream.size() - pos < HeadLen + len) break;
    out.emplace_back(stream.begin() + pos, stream.begin() + pos + HeadLen + len);
    pos += HeadLen + len;
  }
  return out;
}

inline std::string BodyOf(const ByteVec& m) {
  return std::string(m.begin() + HeadLen + m[HeaderIndexMethodLen], m.end());
}

/// A client over a `MemConn`, with its handler and captured log.
class ClientRig {
 public:
  asio::io_context ioc;
  std::shared_ptr<MemConn> conn = std::make_shared<MemConn>(asio::make_strand(ioc));
  std::shared_ptr<Handler> handler = NewHandler();
  ClientPtr client;

  /// Starts a client, feeds `input`, waits until `done` holds (default: at once), then ends
  /// the stream and waits for the client to stop.
  void Serve(const std::vector<ByteVec>& input, std::function<bool()> done = {}) {
    EXPECT_TRUE(RunTask(ioc, [&]() -> asio::awaitable<void> {
      client = newClientWithConn(conn, DefaultCodec, handler, nullptr);
      for (const auto& b : input) conn->Feed(b);
      if (done) {
        EXPECT_TRUE(co_await WaitFor(done));
      }
      conn->FeedEOF();
      EXPECT_TRUE(co_await WaitFor([&] { return !client->Running(); }));
    }()));
  }
  /// Serves `input` and waits for `answers` messages written back.
  void ServeExpecting(const std::vector<ByteVec>& input, std::size_t answers) {
    Serve(input, [&] { return SplitMessages(conn->Written()).size() >= answers; });
  }
  std::vector<ByteVec> Answers() const { return SplitMessages(conn->Written()); }
};

}  // namespace nubo::testing
