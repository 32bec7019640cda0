#pragma once
/// The event loops of a server process.

#include "base/run_guarded.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace nubo::app {

namespace asio = boost::asio;

/// One event loop per core, each run by one thread. A connection stays on the loop it was
/// accepted onto, so its wake-ups never cross threads, and no idle thread is woken for work
/// that the busy one takes anyway.
class EventLoops {
 public:
  explicit EventLoops(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      // Hint 1: one thread runs each loop; other threads may still post to it.
      loops_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(loops_.back()->get_executor());
      // The loop's reactor (an epoll and an eventfd) is made by its first socket; made then, in
      // a process out of descriptors, it would throw out of the accept and end the server.
      asio::ip::tcp::socket warm(*loops_.back());
    }
  }
  /// The loop of the servers, the broadcaster and the main thread.
  asio::io_context& Main() { return *loops_.front(); }
  /// The loop for the next connection, in turn.
  asio::any_io_executor Next() {
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
  }
  /// Runs every loop, the main one on the calling thread, until `Stop`.
  void Run() {
    std::vector<std::thread> threads;
    threads.reserve(loops_.size() - 1);
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      threads.emplace_back([&loop = *loops_[i]] { util::RunGuarded(loop); });
    }
    util::RunGuarded(*loops_.front());
    for (auto& t : threads) t.join();
  }
  void Stop() {
    for (auto& loop : loops_) loop->stop();
  }

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<WorkGuard> guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace nubo::app
