#include "rpc/server.hpp"

#include "rpc/log/log.hpp"
#include "rpc/metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>
#include <vector>

namespace nubo {

namespace {
constexpr auto acceptRetryPause = std::chrono::milliseconds(50);
constexpr auto shutdownPoll = std::chrono::milliseconds(10);
}

ServerPtr NewServer() {
  auto s = std::make_shared<Server>();
  s->Handler = DefaultHandler->Clone();
  s->Handler->SetLogTag("[NUBO SVR]");
  s->Codec = DefaultCodec;
  return s;
}

asio::awaitable<Error> Server::Serve(std::shared_ptr<nubo::Listener> listener) {
  Listener = std::move(listener);
  chStop = std::make_shared<CloseSignal>(co_await asio::this_coro::executor, 0);
  log::Info("{} Running On: \"{}\"", Handler->LogTag(), Listener->Addr());
  Error err = co_await runLoop();
  log::Info("{} Stopped", Handler->LogTag());
  co_return err;
}

asio::awaitable<Error> Server::runLoop() {
  auto self = shared_from_this();
  const std::weak_ptr<Server> weak = self;
  const std::string& tag = Handler->LogTag();
  Error acceptErr;
  {
    std::lock_guard lock(acceptMu_);
    acceptEnded_ = false;
  }
  running = true;
  // Where the listener can, it gives connections to `take` on their own loops; `Accept` then
  // returns only those queued before, and the listener's end.
  const bool inlined = Listener->AcceptInline([weak](std::shared_ptr<StreamConn> conn) {
    if (auto s = weak.lock()) {
      s->take(std::move(conn));
    } else {
      conn->Close();
    }
  });
  while (running) {
    auto [conn, err] = co_await Listener->Accept();
    if (err && ShuttingDown()) break;  // the listener closed for the shutdown
    if (err) {
      if (err.temporary()) {
        log::Error("{} Accept error: {}; retrying...", tag, err);
        asio::steady_timer pause(co_await asio::this_coro::executor, acceptRetryPause);
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      log::Error("{} Accept error: {}", tag, err);
      acceptErr = err;
      break;
    }
    take(std::move(conn));
  }
  {
    std::lock_guard lock(acceptMu_);
    acceptEnded_ = true;
  }
  if (inlined) Listener->AcceptInline(nullptr);
  // A shutdown ends the clients in its own order and time.
  if (!ShuttingDown()) clearClients();
  chStop->close();
  co_return acceptErr;
}

void Server::take(std::shared_ptr<StreamConn> conn) {
  const std::weak_ptr<Server> weak = weak_from_this();
  // One connection at a time, as from a single accept loop: `Accepted` and the connect hooks
  // see them one after the other, whichever loops they come from.
  std::lock_guard lock(acceptMu_);
  if (acceptEnded_) {
    conn->Close();
    return;
  }
  // One atomic step both counts the connection and gives the value the limit is tested on.
  if (addLoad() > MaxLoad && MaxLoad > 0) {
    conn->Close();
    subLoad();
    RefusedForLoad.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ++Accepted;
  if (metrics::Enabled()) metrics::Add(metrics::Counter::ConnectionsAccepted);
  auto client = newClientWithConn(std::move(conn), Codec, Handler, [weak](const ClientPtr& c) {
    if (auto s = weak.lock()) {
      s->deleteClient(c);
      s->subLoad();
    }
  });
  addClient(client);
  Handler->OnConnected(client);
  if (ShuttingDown()) shutdownLate(client);
}

void Server::shutdownLate(const ClientPtr& c) {
  std::unique_lock lock(mux);
  const int code = shutdownCode_;
  std::string reason = shutdownReason_;
  const auto deadline = shutdownDeadline_;
  lock.unlock();
  asio::co_spawn(c->Conn->Executor(), c->Shutdown(code, std::move(reason), deadline),
                 asio::detached);
}

asio::awaitable<void> Server::Shutdown(int code, std::string reason, Duration spread,
                                       std::chrono::steady_clock::time_point deadline) {
  using steady = std::chrono::steady_clock;
  std::vector<ClientPtr> order;
  {
    std::lock_guard lock(mux);
    if (shutdown_.exchange(true, std::memory_order_acq_rel)) co_return;
    shutdownCode_ = code;
    shutdownReason_ = reason;
    shutdownDeadline_ = deadline;
    order.assign(clients.begin(), clients.end());
  }
  if (Listener) Listener->Close();
  std::shuffle(order.begin(), order.end(), std::mt19937_64(std::random_device{}()));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  const steady::time_point start = steady::now();
  const auto n = static_cast<std::int64_t>(order.size());
  for (std::int64_t i = 0; i < n; ++i) {
    // Client i starts at i/n of the spread: an even rate of closes, in random order.
    timer.expires_at(start + std::chrono::duration_cast<steady::duration>(spread * i / n));
    if (timer.expiry() > steady::now()) co_await timer.async_wait(asio::use_awaitable);
    ClientPtr& c = order[static_cast<std::size_t>(i)];
    asio::co_spawn(c->Conn->Executor(), c->Shutdown(code, reason, deadline), asio::detached);
    c.reset();  // a client that ends is not held here until the walk is over
  }
  // Clients hold the load until they stop; poll rather than hook every stop.
  while (CurrLoad.load() > 0 && steady::now() < deadline) {
    timer.expires_at(std::min(deadline, steady::now() + shutdownPoll));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The deadline: whatever is left stops now. Stopping takes the server's lock through its
  // hook, so not under it.
  std::vector<ClientPtr> rest;
  {
    std::lock_guard lock(mux);
    rest.assign(clients.begin(), clients.end());
  }
  for (const auto& c : rest) c->Stop();
}

void Server::addClient(const ClientPtr& c) {
  std::lock_guard lock(mux);
  // `Stop` clears the flag before its hook takes this lock, so a client that stops around
  // now never stays in the set.
  if (c->Running()) clients.insert(c);
}

void Server::deleteClient(const ClientPtr& c) {
  std::lock_guard lock(mux);
  clients.erase(c);
}

void Server::clearClients() {
  std::lock_guard lock(mux);
  // `Stop` takes this lock through its hook, so it runs in tasks of its own.
  for (const auto& c : clients) {
    asio::post(c->Conn->Executor(), [c] { c->Stop(); });
  }
  clients.clear();
}

}  // namespace nubo
