#pragma once
// A Conn on the server end of a loopback TCP connection, with a raw client on the other end and
// an io_context running on two threads.

#include "rpc/extension/protocol/websocket/conn.hpp"
#include "tests/websocket/raw_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nubo::websocket::testing {

/// Waits for `f` with a generous bound, so a hang fails the test instead of blocking it.
template <class T>
T Await(std::future<T> f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

struct ReadOut {
  std::string data;
  Error err;
};

class ConnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });
    Connect();
  }
  /// Replaces the connection pair with a new one.
  void Reconnect() {
    conn_->Close();
    Connect();
  }
  void Connect() {
    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::address_v4::loopback(), 0});
    client_ = std::make_unique<RawClient>(acceptor.local_endpoint().port());
    asio::ip::tcp::socket s(ioc_);
    acceptor.accept(s);
    conn_ = std::make_shared<Conn>(std::move(s));
  }
  void TearDown() override {
    conn_->Close();
    conn_.reset();
    client_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  std::future<T> Start(asio::awaitable<T> a) {
    return asio::co_spawn(conn_->Executor(), std::move(a), asio::use_future);
  }

  /// Starts a `Read` with a buffer of `size` bytes.
  std::future<ReadOut> StartRead(std::size_t size) {
    auto read = [](std::shared_ptr<Conn> c, std::size_t size) -> asio::awaitable<ReadOut> {
      std::vector<std::uint8_t> buf(size);
      auto [n, err] = co_await c->Read(buf);
      co_return ReadOut{std::string(buf.begin(), buf.begin() + static_cast<long>(n)), err};
    };
    return Start(read(conn_, size));
  }
  ReadOut Read(std::size_t size = 8192) { return Await(StartRead(size)); }

  std::future<IoResult> StartWrite(std::string data) {
    auto write = [](std::shared_ptr<Conn> c, std::string data) -> asio::awaitable<IoResult> {
      co_return co_await c->Write(
          std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    };
    return Start(write(conn_, std::move(data)));
  }
  IoResult Write(std::string data) { return Await(StartWrite(std::move(data))); }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::thread threads_[2];
  std::unique_ptr<RawClient> client_;
  std::shared_ptr<Conn> conn_;
};

}  // namespace nubo::websocket::testing
