#pragma once
// In-memory stream connections and listener for engine tests: the test feeds the bytes the
// engine reads and inspects every write the engine makes, without sockets.

#include "rpc/conn.hpp"
#include "rpc/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nubo::testing {

namespace asio = boost::asio;
using ByteVec = std::vector<std::uint8_t>;

inline const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");

inline ByteVec B(std::string_view s) { return ByteVec(s.begin(), s.end()); }

/// The engine's side of a connection: `Feed` gives it bytes to read, `Writes` shows what it
/// wrote, one entry per write call.
class MemConn : public StreamConn {
 public:
  struct WriteRec {
    std::size_t buffers;  // buffers in the call: 1 for Write, n for a gathered write
    bool vectored;
    ByteVec bytes;
  };

  explicit MemConn(asio::any_io_executor ex, std::uint16_t port = 54321)
      : ex_(ex), chunks_(ex, 1 << 16), gate_(ex, 0), port_(port) {}

  // Test side.
  void Feed(ByteVec b) { chunks_.try_send(boost::system::error_code(), std::move(b)); }
  void FeedEOF() { chunks_.try_send(asio::error::eof, ByteVec()); }
  /// Every following write waits until the connection is closed, then fails.
  void BlockWrites() { blockWrites_ = true; }
  /// Every following write fails with `err` (the connection stays open).
  void FailWrites(Error err) {
    std::lock_guard lock(mu_);
    failWrites_ = std::move(err);
  }
  std::vector<WriteRec> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  ByteVec Written() const {
    std::lock_guard lock(mu_);
    ByteVec all;
    for (const auto& w : writes_) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
    return all;
  }
  std::size_t WrittenLen() const { return Written().size(); }
  int CloseCount() const { return closes_.load(); }
  bool Closed() const { return closed_.load(); }
  int ReadCalls() const { return reads_.load(); }

  // StreamConn.
  asio::awaitable<IoResult> Read(std::span<std::uint8_t> b) override {
    ++reads_;
    if (pos_ == chunk_.size()) {
      if (eof_) co_return IoResult{0, ErrEOF};
      if (closed_) co_return IoResult{0, ErrClosedPipe};
      auto [ec, next] = co_await chunks_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        eof_ = true;
        co_return IoResult{0, ErrEOF};
      }
      if (ec || closed_) co_return IoResult{0, ErrClosedPipe};
      chunk_ = std::move(next);
      pos_ = 0;
    }
    const std::size_t n = std::min(b.size(), chunk_.size() - pos_);
    if (n) std::memcpy(b.data(), chunk_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{n, Error()};
  }
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> b) override {
    co_return co_await record(ByteVec(b.begin(), b.end()), 1, false);
  }
  Error Close() override {
    ++closes_;
    closed_ = true;
    chunks_.close();
    gate_.close();
    return Error();
  }
  Addr LocalAddr() const override { return Addr{"tcp", asio::ip::make_address("127.0.0.1"), 8888}; }
  Addr RemoteAddr() const override {
    return Addr{"tcp", asio::ip::make_address("127.0.0.1"), port_};
  }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
  asio::any_io_executor Executor() const override { return ex_; }

 protected:
  asio::awaitable<IoResult> record(ByteVec bytes, std::size_t buffers, bool vectored) {
    if (blockWrites_ && !closed_) {
      co_await gate_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    if (closed_) co_return IoResult{0, ErrClosedPipe};
    std::lock_guard lock(mu_);
    if (failWrites_) co_return IoResult{0, failWrites_};
    const std::size_t n = bytes.size();
    writes_.push_back(WriteRec{buffers, vectored, std::move(bytes)});
    co_return IoResult{n, Error()};
  }

 private:
  asio::any_io_executor ex_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, ByteVec)> chunks_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
  std::uint16_t port_;
  ByteVec chunk_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> blockWrites_{false};
  std::atomic<int> closes_{0};
  std::atomic<int> reads_{0};
  mutable std::mutex mu_;
  Error failWrites_;
  std::vector<WriteRec> writes_;
};

/// A connection that also offers a gathered write.
class VectoredMemConn : public MemConn {
 public:
  using MemConn::MemConn;
  asio::awaitable<IoResult> WriteV(std::span<const std::span<const std::uint8_t>> bufs) override {
    ByteVec all;
    for (const auto& b : bufs) all.insert(all.end(), b.begin(), b.end());
    co_return co_await record(std::move(all), bufs.size(), true);
  }
};

/// A connection that runs the handed-over receive loop the way a transport would: the test
/// decides when (`RunHandedOver`).
class WsMemConn : public MemConn, public WebsocketConn {
 public:
  using MemConn::MemConn;
  void HandleWebsocket(std::function<asio::awaitable<void>()> h) override {
    std::lock_guard lock(hmu_);
    ++handovers_;
    if (!handler_) handler_ = std::move(h);
  }
  int Handovers() const {
    std::lock_guard lock(hmu_);
    return handovers_;
  }
  /// Runs the handed-over receive loop to its end.
  asio::awaitable<void> RunHandedOver() {
    std::function<asio::awaitable<void>()> h;
    {
      std::lock_guard lock(hmu_);
      h = std::move(handler_);
    }
    if (h) co_await h();
  }

 private:
  mutable std::mutex hmu_;
  int handovers_ = 0;
  std::function<asio::awaitable<void>()> handler_;
};

/// A listener fed by the test: connections, or errors, in order.
class MemListener : public Listener {
 public:
  explicit MemListener(asio::any_io_executor ex) : queue_(ex, 1 << 12) {}
  void Push(std::shared_ptr<StreamConn> c) {
    queue_.try_send(boost::system::error_code(), std::move(c), Error());
  }
  void PushError(Error err) {
    queue_.try_send(boost::system::error_code(), nullptr, std::move(err));
  }
  asio::awaitable<std::pair<std::shared_ptr<StreamConn>, Error>> Accept() override {
    auto [ec, c, err] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::pair<std::shared_ptr<StreamConn>, Error>{nullptr, closedErr()};
    co_return std::pair<std::shared_ptr<StreamConn>, Error>{std::move(c), std::move(err)};
  }
  Error Close() override {
    queue_.close();
    return Error();
  }
  nubo::Addr Addr() const override {
    return nubo::Addr{"tcp", asio::ip::make_address("127.0.0.1"), 8888};
  }
  static const Error& closedErr() {
    static const Error err = Error::New("listener closed");
    return err;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code,
                                              std::shared_ptr<StreamConn>, Error)>
      queue_;
};

/// Waits (polling every millisecond) until `pred` holds or `limit` passes; true if it held.
inline asio::awaitable<bool> WaitFor(std::function<bool()> pred,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

/// Runs `body` on `ioc` until it completes (at most `limit`), rethrowing its failure, then lets
/// the remaining work finish for a bounded time. Returns false if `body` did not complete.
inline bool RunTask(asio::io_context& ioc, asio::awaitable<void> body,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  ioc.restart();
  ioc.run_for(std::chrono::seconds(2));
  if (failure) std::rethrow_exception(failure);
  return done;
}

}  // namespace nubo::testing
