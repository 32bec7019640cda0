#include "base/sweep.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

namespace nubo::util {

namespace asio = boost::asio;

// The sweepers of one execution context, one per period; destroyed with the context.
class Sweeper::Service final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Service(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  Sweeper& Get(const asio::any_io_executor& loop, Clock::duration period) {
    std::lock_guard lock(mu_);
    for (auto& s : sweepers_) {
      if (s->Period() == period) return *s;
    }
    sweepers_.push_back(std::make_unique<Sweeper>(loop, period));
    return *sweepers_.back();
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    for (auto& s : sweepers_) s->shutdown();
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Sweeper>> sweepers_;
};

asio::execution_context::id Sweeper::Service::id;

namespace {

// The executor under any strands: ticks must not queue behind one connection's work.
asio::any_io_executor loopOf(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return loopOf(s->get_inner_executor());
  }
  return ex;
}

}  // namespace

Sweeper& Sweeper::For(const asio::any_io_executor& ex, Clock::duration period) {
  period = std::max<Clock::duration>(period, std::chrono::milliseconds(1));
  const asio::any_io_executor loop = loopOf(ex);
  asio::execution_context& ctx = asio::query(loop, asio::execution::context);
  if (!asio::has_service<Service>(ctx)) {
    // Services are shut down and destroyed newest first. Making the timer service before
    // this one keeps it there until this one's timers are gone.
    asio::steady_timer warmUp(loop);
  }
  return asio::use_service<Service>(ctx).Get(loop, period);
}

Sweeper::Sweeper(asio::any_io_executor loop, Clock::duration period) : period_(period) {
  timer_.emplace(std::move(loop));
}

void Sweeper::Add(Entry& e) {
  std::lock_guard lock(mu_);
  e.sweeper_ = this;
  e.prev_ = nullptr;
  e.next_ = head_;
  if (head_) head_->prev_ = &e;
  head_ = &e;
  ++size_;
  if (!running_ && !stopped_) arm();
}

void Sweeper::remove(Entry& e) noexcept {
  std::lock_guard lock(mu_);
  if (e.prev_) {
    e.prev_->next_ = e.next_;
  } else {
    head_ = e.next_;
  }
  if (e.next_) e.next_->prev_ = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.sweeper_ = nullptr;
  --size_;
  // The timer stops at its next tick when nothing is left.
}

std::size_t Sweeper::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

bool Sweeper::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Sweeper::arm() {
  running_ = true;
  timer_->expires_after(period_);
  timer_->async_wait([this](const boost::system::error_code& ec) { tick(ec); });
}

void Sweeper::tick(const boost::system::error_code& ec) {
  std::lock_guard lock(mu_);
  running_ = false;
  if (ec || stopped_ || !head_) return;
  const Clock::time_point now = Clock::now();
  for (Entry* e = head_; e; e = e->next_) e->Sweep(now);
  arm();
}

void Sweeper::shutdown() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  running_ = false;
  // Entries may still leave while the loop destroys its pending work; only the timer goes.
  timer_.reset();
}

void Sweeper::Entry::Leave() noexcept {
  if (sweeper_) sweeper_->remove(*this);
}

}  // namespace nubo::util
