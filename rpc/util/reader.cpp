/*
 * Serves small reads from one larger chunk taken from the source, and repeats short reads until a
 * span is full. `r_` and `w_` bound the unread bytes; a refill happens only when they meet and
 * goes through `WaitReadable`, which sets both to zero. An error that came with data waits in
 * `pending_` until those bytes are handed out.
 */
#include "rpc/util/reader.hpp"

#include <algorithm>
#include <cstring>

namespace nubo::util {

BufferedReader::BufferedReader(std::shared_ptr<Reader> src, std::size_t size)
    : src_(std::move(src)), sourceWaits_(src_->BuffersInput()), size_(size) {}

asio::awaitable<IoResult> BufferedReader::Read(std::span<std::uint8_t> b) {
  if (b.empty()) co_return IoResult{0, Error()};
  if (r_ == w_) {
    if (pending_) {
      Error err = std::move(pending_);
      pending_ = Error();
      co_return IoResult{0, err};
    }
    if (b.size() >= size_) co_return co_await src_->Read(b);
    // Must come before the allocation, since the wait may free `buf_`.
    co_await WaitReadable();
    if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    auto [n, err] = co_await src_->Read(std::span<std::uint8_t>(buf_.get(), size_));
    if (n == 0) co_return IoResult{0, err};
    w_ = n;
    pending_ = err;
  }
  const std::size_t n = std::min(b.size(), w_ - r_);
  std::memcpy(b.data(), buf_.get() + r_, n);
  r_ += n;
  co_return IoResult{n, Error()};
}

bool BufferedReader::TryReadFull(std::span<std::uint8_t> b) noexcept {
  if (w_ - r_ < b.size()) return false;
  if (!b.empty()) std::memcpy(b.data(), buf_.get() + r_, b.size());
  r_ += b.size();
  return true;
}

asio::awaitable<void> BufferedReader::WaitReadable() {
  if (r_ != w_ || pending_) co_return;
  r_ = w_ = 0;
  if (!sourceWaits_) co_return;
  buf_.reset();
  co_await src_->WaitReadable();
}

asio::awaitable<Error> ReadFull(Reader& r, std::span<std::uint8_t> b) {
  std::size_t got = 0;
  while (got < b.size()) {
    auto [n, err] = co_await r.Read(b.subspan(got));
    got += n;
    // Tested before `err`, so a full span is a success even if the last read also brought an
    // error.
    if (got >= b.size()) break;
    if (err) {
      if (err == ErrEOF && got > 0) co_return ErrUnexpectedEOF;
      co_return err;
    }
  }
  co_return Error();
}

}  // namespace nubo::util
