#pragma once
/// The WebSocket transport's listener: the HTTP handler that upgrades requests on "/ws", and
/// the source of the upgraded connections for the engine's accept loop.

#include "http/server.hpp"
#include "rpc/conn.hpp"
#include "rpc/extension/protocol/websocket/conn.hpp"
#include "rpc/extension/protocol/websocket/handshake.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace nubo::websocket {

/// Errors of the listener, made once at start-up.
extern const Error ErrClosed;  // "websocket listener closed": `Accept` after `Close`
// Kept for callers, as part of the transport's documented errors; nothing here returns them.
extern const Error ErrInvalidMessage;      // "invalid message"
extern const Error ErrInvalidMessageType;  // "invalid message type"

/// What a connect hook decided about an upgrade request.
struct ConnectVerdict {
  /// 0: upgrade; else the HTTP status of the refusal (401: no or a bad credential, 403: not
  /// allowed), answered before the upgrade with `reason` as its text.
  unsigned status = 0;
  std::string reason;
  /// Attached to the connection (`StreamConn::PeerIdentity`) when it is upgraded.
  std::shared_ptr<const Identity> identity;
};

/// Sees each upgrade request (headers, cookies, query) and the client's address before the
/// upgrade. Runs on the connection's loop; must not block.
using ConnectHook =
    std::function<ConnectVerdict(const http::Request& req, const tcp::endpoint& client)>;

/// Places in the accept queue.
inline constexpr std::size_t AcceptQueueSize = 4096;
/// How long an upgraded connection waits for the engine's receive loop.
inline constexpr std::chrono::seconds HandoverTimeout{1};

class Listener final : public nubo::Listener {
 public:
  Listener(nubo::Addr addr, Upgrader upgrader);

  /// The HTTP handler for "/ws": upgrades the request and returns; a task of the connection's
  /// own queues it for `Accept` (or gives it to the `AcceptInline` function), waits at most
  /// `HandoverTimeout` for the engine's receive loop, runs it, then closes the connection. A
  /// connection upgraded after `Close` is closed at once.
  asio::awaitable<void> Handler(http::ResponseWriter& w, const http::Request& r);
  /// `Handler` as an HTTP route handler; the listener must outlive the HTTP server.
  http::Handler HttpHandler();

  /// The next upgraded connection; after `Close`, the queued ones and then ErrClosed.
  asio::awaitable<std::pair<std::shared_ptr<StreamConn>, Error>> Accept() override;
  /// Stops queuing connections; always succeeds.
  Error Close() override;
  /// Upgraded connections go to `take` on their own strand instead of to the accept queue.
  bool AcceptInline(Take take) override;
  /// The address given to `Listen`, resolved; no socket is bound to it.
  nubo::Addr Addr() const override { return addr_; }
  /// Upgrade requests pass `hook` first; set before serving. None: every request may upgrade.
  void SetConnectHook(ConnectHook hook) { connectHook_ = std::move(hook); }
  /// Limits for the connections upgraded from now on; set before serving.
  void SetLimits(ConnLimits limits) { limits_ = std::move(limits); }
  /// Upgraded connections not yet taken by `Accept`, also those waiting for a place.
  std::size_t Pending() const noexcept { return pending_.load(); }
  /// Pings and the write timeout for the connections upgraded from now on
  /// (`Conn::StartPings`); off by default. Set it before serving.
  void SetPingOptions(const PingOptions& options) { pings_ = options; }

 private:
  asio::awaitable<void> serve(std::shared_ptr<Conn> conn);
  // Answers an upgrade request the connect hook refused, and logs it once.
  static asio::awaitable<void> refuse(http::ResponseWriter& w, const http::Request& r,
                                      const ConnectVerdict& verdict);

  const nubo::Addr addr_;
  const Upgrader upgrader_;
  ConnLimits limits_;
  // Senders and receivers of the queue resume on their own executors; this context only
  // anchors the channel and never runs.
  asio::io_context queueContext_;
  // Closing would drop what is queued, so `Close` sets `closed_` and queues an empty entry
  // that wakes a waiting `Accept`.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Conn>)>
      acceptQueue_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> pending_{0};
  // Set once by the engine while connections may already come; read for each of them.
  mutable std::mutex takeMu_;
  std::shared_ptr<const Take> take_;
  std::shared_ptr<const Take> inlineTake() const;
  PingOptions pings_;
  ConnectHook connectHook_;
};

/// Resolves `address` ("host:port"; an IPv4 address is preferred when the host has several)
/// and makes a listener with `upgrader`, or with the same-origin check when none is given
/// (`upgrader` is kept as the transport's documented setting; this server gives none).
/// Resolving may block: call it at start-up.
std::pair<std::shared_ptr<Listener>, Error> Listen(std::string_view address,
                                                   std::optional<Upgrader> upgrader = {});

}  // namespace nubo::websocket
