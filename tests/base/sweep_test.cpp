#include "base/sweep.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace nubo::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Counter final : Sweeper::Entry {
  ~Counter() { Leave(); }
  void Sweep(Sweeper::Clock::time_point) noexcept override { sweeps++; }
  std::atomic<int> sweeps{0};
};

// Waits (bounded) until `done` holds.
template <class F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(Sweeper, OnePerLoopAndPeriodWhateverStrandAsksForIt) {
  asio::io_context a, b;
  Sweeper& s = Sweeper::For(a.get_executor(), 10ms);
  EXPECT_EQ(&Sweeper::For(asio::make_strand(a), 10ms), &s);
  EXPECT_EQ(&Sweeper::For(asio::make_strand(asio::any_io_executor(a.get_executor())), 10ms), &s);
  EXPECT_NE(&Sweeper::For(a.get_executor(), 20ms), &s);
  EXPECT_NE(&Sweeper::For(b.get_executor(), 10ms), &s);
  EXPECT_EQ(Sweeper::For(a.get_executor(), 0ms).Period(), 1ms) << "no busy loop";
}

// Entries are swept each period while they are registered, and only then; the timer runs
// only while there are entries, so the loop runs out of work once the last one leaves.
TEST(Sweeper, SweepsRegisteredEntriesAndStopsWhenNoneIsLeft) {
  asio::io_context ioc;
  Sweeper& s = Sweeper::For(asio::make_strand(ioc), 5ms);
  Counter first, second;
  s.Add(first);
  s.Add(second);
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_TRUE(s.Running());
  auto ran = std::async(std::launch::async, [&] { ioc.run(); });

  ASSERT_TRUE(Eventually([&] { return first.sweeps >= 3 && second.sweeps >= 3; }));
  first.Leave();
  EXPECT_FALSE(first.Joined());
  const int left = first.sweeps;
  const int before = second.sweeps;
  ASSERT_TRUE(Eventually([&] { return second.sweeps >= before + 3; }));
  EXPECT_EQ(first.sweeps, left) << "swept after it left";

  second.Leave();
  second.Leave();  // leaving twice is harmless
  EXPECT_EQ(s.Size(), 0u);
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready) << "the timer kept the loop busy";
  EXPECT_FALSE(s.Running());

  // A new entry starts it again.
  ioc.restart();
  Counter third;
  s.Add(third);
  ioc.run_for(50ms);
  EXPECT_GE(third.sweeps, 1);
}

// A connection's task destroyed with its loop leaves its sweeper after the loop's services
// have shut down; the sanitizer build checks that this touches nothing freed.
TEST(Sweeper, EntriesOfTasksDestroyedWithTheLoopLeaveSafely) {
  std::atomic<int> swept{0};
  {
    asio::io_context ioc;
    auto task = [](asio::io_context& ioc, std::atomic<int>& swept) -> asio::awaitable<void> {
      struct Watched final : Sweeper::Entry {
        explicit Watched(std::atomic<int>& n) : n(n) {}
        ~Watched() { Leave(); }
        void Sweep(Sweeper::Clock::time_point) noexcept override { n++; }
        std::atomic<int>& n;
      } entry(swept);
      Sweeper::For(ioc.get_executor(), 1ms).Add(entry);
      asio::steady_timer never(ioc, 1h);
      co_await never.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(ioc, task(ioc, swept), asio::detached);
    for (int i = 0; i < 1000 && swept < 2; ++i) ioc.run_for(5ms);
  }
  EXPECT_GE(swept, 2);
}

}  // namespace
}  // namespace nubo::util
