/*
 * Runs a server inside the test process: the constructor configures it, drives the listen to its
 * end on the caller's own thread and only then starts the thread that accepts connections. The
 * port is thus known, and a listen failure thrown, before the constructor returns. The destructor
 * stops the event loop and joins the thread, so no handler runs once it is done.
 */
#pragma once
// An http::Server on 127.0.0.1:<ephemeral>, run by one background thread.
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace nubo::http::testing {

class LocalServer {
 public:
  /// `configure` sets the server up before it listens.
  explicit LocalServer(Handler handler, ServerOptions options = {},
                       const std::function<void(Server&)>& configure = {})
      : server_(ioc_.get_executor(), std::move(handler), {}, options) {
    if (configure) configure(server_);
    auto listened = asio::co_spawn(ioc_, server_.Listen("127.0.0.1:0"), asio::use_future);
    ioc_.run_one();
    while (listened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc_.run_one();
    if (Error err = listened.get()) throw std::runtime_error(err.text());
    // The loop may have run out of work and stopped, and a stopped context runs nothing until
    // restarted.
    ioc_.restart();
    asio::co_spawn(ioc_, server_.Serve(), [this](std::exception_ptr, Error err) {
      served_.set_value(std::move(err));
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LocalServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return server_.LocalEndpoint().port(); }
  Server& Get() { return server_; }
  const Server& Get() const { return server_; }
  /// What `Serve` returned, once it did.
  std::future<Error>& Served() { return servedFuture_; }

 private:
  asio::io_context ioc_;
  Server server_;
  std::promise<Error> served_;
  std::future<Error> servedFuture_ = served_.get_future();
  std::thread thread_;
};

}  // namespace nubo::http::testing
