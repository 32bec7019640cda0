#include "rpc/server.hpp"

#include "rpc/log/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nubo {

namespace {
constexpr auto acceptRetryPause = std::chrono::milliseconds(50);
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
  running = true;
  while (running) {
    auto [conn, err] = co_await Listener->Accept();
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
    // One atomic step both counts the connection and gives the value the limit is tested on.
    if (addLoad() > MaxLoad && MaxLoad > 0) {
      conn->Close();
      subLoad();
      RefusedForLoad.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    ++Accepted;
    auto client = newClientWithConn(std::move(conn), Codec, Handler, [weak](const ClientPtr& c) {
      if (auto s = weak.lock()) {
        s->deleteClient(c);
        s->subLoad();
      }
    });
    addClient(client);
    Handler->OnConnected(client);
  }
  clearClients();
  chStop->close();
  co_return acceptErr;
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
