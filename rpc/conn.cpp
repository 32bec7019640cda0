/*
 * Formats addresses and gives plain streams their fallback gathered write and close.
 */
#include "rpc/conn.hpp"

#include "base/address.hpp"

namespace nubo {

std::string Addr::String() const { return util::JoinHostPort(ip.to_string(), port); }

asio::awaitable<IoResult> StreamConn::WriteV(std::span<const std::span<const std::uint8_t>> bufs) {
  std::size_t total = 0;
  for (const auto& b : bufs) {
    auto [n, err] = co_await Write(b);
    total += n;
    // Stops at the first failure, counting its partial bytes: 10 written, then 3 of 8, reports 13.
    if (err) co_return IoResult{total, err};
  }
  co_return IoResult{total, Error()};
}

asio::awaitable<void> StreamConn::CloseWith(int, std::string) {
  Close();
  co_return;
}

}  // namespace nubo
