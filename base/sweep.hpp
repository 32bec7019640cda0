#pragma once
/// Time limits for many connections at once: one timer per event loop and period, and one pass
/// over the registered entries at each tick, instead of a timer armed for every connection.
///
/// An idle connection costs its entry (two pointers and its own fields) and nothing else; its
/// activity is a store into its entry, which the next pass reads. The timer runs only while
/// the sweeper has entries.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nubo::util {

/// The entries of one event loop that want a look every `Period()`.
class Sweeper {
 public:
  using Clock = std::chrono::steady_clock;

  /// What a connection registers; intrusive, so that joining and leaving allocate nothing and
  /// take constant time.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    /// Leaves its sweeper, if it joined one. Once this returns, `Sweep` is not running and is
    /// not called again. A derived class calls it in its destructor at the latest, while its
    /// own members are still there. Not from inside `Sweep`.
    void Leave() noexcept;
    bool Joined() const noexcept { return sweeper_ != nullptr; }

   protected:
    ~Entry() { Leave(); }
    /// Called once per period on the sweeper's loop, under its lock: keep it short, and use
    /// only what is safe from that thread (atomics, posting to the owner's strand; not
    /// dispatching or spawning, which may run the work right here).
    virtual void Sweep(Clock::time_point now) noexcept = 0;

   private:
    friend class Sweeper;
    Sweeper* sweeper_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
  };

  /// The sweeper with `period` of the event loop under `ex` (a strand's loop for a strand),
  /// made on first use; it lives as long as that loop. `period` is at least a millisecond.
  static Sweeper& For(const boost::asio::any_io_executor& ex, Clock::duration period);

  /// Registers `e`, which has not joined any sweeper; starts the timer when it was idle.
  void Add(Entry& e);
  Clock::duration Period() const noexcept { return period_; }
  /// Registered entries.
  std::size_t Size() const;
  /// Whether the timer is armed.
  bool Running() const;

  Sweeper(boost::asio::any_io_executor loop, Clock::duration period);
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

 private:
  class Service;
  void remove(Entry& e) noexcept;
  void arm();  // under mu_
  void tick(const boost::system::error_code& ec);
  void shutdown();

  const Clock::duration period_;
  mutable std::mutex mu_;
  Entry* head_ = nullptr;
  std::size_t size_ = 0;
  bool running_ = false;
  bool stopped_ = false;  // the loop is being destroyed
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace nubo::util
