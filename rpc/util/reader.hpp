#pragma once
/// Buffered reading over a byte stream, and reading an exact number of bytes.

#include "rpc/conn.hpp"
#include "rpc/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace nubo::util {

/// A source that can wait for bytes without being handed a buffer, so that a reader over it
/// holds none while nothing arrives.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  /// Returns once a `Read` would not wait for the peer: bytes are at hand, the stream ended or
  /// failed, the connection closed or the read deadline passed.
  virtual asio::awaitable<void> WaitReadable() = 0;
};

/// A reader that holds bytes it has already taken from the peer and can hand them out without
/// waiting. A connection that buffers its input itself offers this, so that the engine reads
/// messages straight out of that buffer instead of through a second one.
class BufferedSource {
 public:
  virtual ~BufferedSource() = default;
  /// Fills all of `b` from the bytes already buffered, without waiting; false, having taken
  /// nothing, when fewer are there.
  virtual bool TryReadFull(std::span<std::uint8_t> b) noexcept = 0;
  /// Bytes `TryReadFull` could take now; 0 when the source cannot tell.
  virtual std::size_t Buffered() const noexcept { return 0; }
};

/// Reads from `src` in chunks of its buffer size, so that small reads cost no extra read of
/// the source; a read at least as large as the buffer goes straight to the source.
class BufferedReader final : public Reader, public ReadWaiter, public BufferedSource {
 public:
  BufferedReader(std::shared_ptr<Reader> src, std::size_t size);
  asio::awaitable<IoResult> Read(std::span<std::uint8_t> b) override;
  bool TryReadFull(std::span<std::uint8_t> b) noexcept override;
  std::size_t Buffered() const noexcept override { return w_ - r_; }
  /// Returns at once while bytes or an error are buffered; otherwise drops the buffer and waits
  /// on the source when it can wait.
  asio::awaitable<void> WaitReadable() override;

 private:
  std::shared_ptr<Reader> src_;
  ReadWaiter* waiter_;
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
