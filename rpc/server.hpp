#pragma once
/// The accept loop: takes connections from a listener, makes a client for each, keeps the set
/// of live clients, counts the load and numbers the messages the server originates.

#include "rpc/client.hpp"
#include "rpc/codec/codec.hpp"
#include "rpc/conn.hpp"
#include "rpc/error.hpp"
#include "rpc/handler.hpp"
#include "rpc/proto.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace nubo {

class Server : public std::enable_shared_from_this<Server> {
 public:
  /// Connections taken into service (refused ones not counted); written under the accept lock.
  /// Kept for the engine's interface; nothing in this server reads it.
  std::int64_t Accepted = 0;
  /// Connections in service.
  std::atomic<std::int64_t> CurrLoad{0};
  /// Limit on `CurrLoad`; 0 or less means none. Set before `Serve`.
  std::int64_t MaxLoad = 0;
  /// Connections closed at once for `MaxLoad`.
  std::atomic<std::uint64_t> RefusedForLoad{0};
  std::shared_ptr<const nubo::Codec> Codec;
  /// Shared by every client of this server; configure it before `Serve`.
  std::shared_ptr<nubo::Handler> Handler;
  std::shared_ptr<nubo::Listener> Listener;

  /// Runs the accept loop in the calling task until a non-temporary accept error, which it
  /// returns after stopping every client.
  asio::awaitable<Error> Serve(std::shared_ptr<nubo::Listener> listener);

  /// Ends service in order: stops taking connections (the listener closes; the accept loop then
  /// ends without stopping the clients), and runs `Client::Shutdown` with `code` and `reason`
  /// on every client, starting them in random order spread evenly over `spread` so that their
  /// peers do not all come back at once. A connection still queued in the listener is shut
  /// down as it is accepted. Returns when no client is left, or at `deadline`, when every
  /// remaining client is stopped.
  asio::awaitable<void> Shutdown(int code, std::string reason, Duration spread,
                                 std::chrono::steady_clock::time_point deadline);
  /// True once `Shutdown` began.
  bool ShuttingDown() const noexcept { return shutdown_.load(std::memory_order_acquire); }

  /// A message with the next sequence number of this server (the first is 1); any task.
  template <class T>
  MessagePtr NewMessage(std::uint8_t cmd, std::string_view method, const T& v) {
    const std::uint64_t n = seq.fetch_add(1, std::memory_order_relaxed) + 1;
    return newMessage(cmd, method, v, false, false, n, Handler.get(), Codec.get());
  }

  /// Pushes refused for a full send queue or a client at its byte cap, and clients closed at
  /// that cap: the counts of this server's handler.
  std::uint64_t PushesDropped() const noexcept {
    return Handler->Stats().PushesDropped.load(std::memory_order_relaxed);
  }
  std::uint64_t SlowConsumersClosed() const noexcept {
    return Handler->Stats().SlowConsumersClosed.load(std::memory_order_relaxed);
  }

  asio::awaitable<Error> runLoop();
  // Takes one connection into service: a client for it, counted, in the set, its connect
  // hooks run; closes it when the accept loop has ended. Any thread.
  void take(std::shared_ptr<StreamConn> conn);
  void addClient(const ClientPtr& c);
  void deleteClient(const ClientPtr& c);
  void clearClients();
  // Shuts down a client accepted after `Shutdown` began.
  void shutdownLate(const ClientPtr& c);
  std::int64_t addLoad() noexcept { return CurrLoad.fetch_add(1) + 1; }
  void subLoad() noexcept { CurrLoad.fetch_sub(1); }

  mutable std::mutex mux;
  std::atomic<std::uint64_t> seq{0};
  bool running = false;
  /// Closed when the accept loop ends. Kept for the engine's interface; nothing in this
  /// server waits on it.
  std::shared_ptr<CloseSignal> chStop;
  std::unordered_set<ClientPtr> clients;
  // Held by `take`; `acceptEnded_` is set, under it, once the accept loop ends.
  std::mutex acceptMu_;
  bool acceptEnded_ = false;

 private:
  std::atomic<bool> shutdown_{false};
  // What `Shutdown` asked for, for connections accepted after it began; under `mux`.
  int shutdownCode_ = 0;
  std::string shutdownReason_;
  std::chrono::steady_clock::time_point shutdownDeadline_;
};

using ServerPtr = std::shared_ptr<Server>;

/// A server with a clone of `DefaultHandler` tagged "[NUBO SVR]" and `DefaultCodec`.
ServerPtr NewServer();

}  // namespace nubo
