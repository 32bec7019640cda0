#pragma once
/// Buffered reading over a byte stream, and reading an exact number of bytes.

#include "rpc/conn.hpp"
#include "rpc/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace nubo::util {

/// Reads from `src` in chunks of its buffer size, so that small reads cost no extra read of
/// the source; a read at least as large as the buffer goes straight to the source.
class BufferedReader final : public Reader {
 public:
  BufferedReader(std::shared_ptr<Reader> src, std::size_t size);
  asio::awaitable<IoResult> Read(std::span<std::uint8_t> b) override;
  bool BuffersInput() const noexcept override { return true; }
  bool TryReadFull(std::span<std::uint8_t> b) noexcept override;
  std::size_t Buffered() const noexcept override { return w_ - r_; }
  /// Returns at once while bytes or an error are buffered; otherwise drops the buffer and waits
  /// on the source when it can wait.
  asio::awaitable<void> WaitReadable() override;

 private:
  std::shared_ptr<Reader> src_;
  // The source waits for the peer by itself, so this reader drops its buffer meanwhile.
  const bool sourceWaits_;
  // Taken when a read of the source starts, dropped when drained before a wait.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t size_;
  std::size_t r_ = 0;
  std::size_t w_ = 0;
  // An error that came with data; reported once the data is handed out.
  Error pending_;
};

/// Fills all of `b` from `r`. The stream ending before that gives `ErrEOF` when nothing was
/// read and `ErrUnexpectedEOF` otherwise; other errors are returned unchanged.
asio::awaitable<Error> ReadFull(Reader& r, std::span<std::uint8_t> b);

}  // namespace nubo::util
