/*
 * Stands in for a network stream so that a send loop can run without a socket. Neither coroutine
 * suspends on I/O, and closing or setting a deadline changes nothing, so the write counter is the
 * only state that moves.
 */
#pragma once
/// A connection for micro-benchmarks: reads end at once, writes are counted and dropped.

#include "rpc/conn.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

namespace nubo::bench {

class NullConn final : public StreamConn {
 public:
  explicit NullConn(asio::any_io_executor ex) : ex_(ex) {}
  asio::awaitable<IoResult> Read(std::span<std::uint8_t>) override {
    co_return IoResult{0, ErrEOF};
  }
  // Reports the full span as written, so the caller sees no short write and has nothing to retry.
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> b) override {
    ++writes;
    co_return IoResult{b.size(), Error()};
  }
  std::size_t writes = 0;
  Error Close() override { return Error(); }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

}  // namespace nubo::bench
