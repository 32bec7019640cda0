#include "rpc/extension/protocol/websocket/listener.hpp"

#include "base/address.hpp"
#include "base/text.hpp"
#include "rpc/log/log.hpp"
#include "rpc/util/guard.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nubo::websocket {

const Error ErrClosed = Error::New("websocket listener closed");
const Error ErrInvalidMessage = Error::New("invalid message");
const Error ErrInvalidMessageType = Error::New("invalid message type");

Listener::Listener(nubo::Addr addr, Upgrader upgrader)
    : addr_(std::move(addr)),
      upgrader_(std::move(upgrader)),
      acceptQueue_(queueContext_.get_executor(), AcceptQueueSize) {}

asio::awaitable<void> Listener::Handler(http::ResponseWriter& w, const http::Request& r) {
  ConnectVerdict verdict;
  if (connectHook_) {
    verdict = connectHook_(r, w.RemoteEndpoint());
    if (verdict.status != 0) {
      co_await refuse(w, r, verdict);
      co_return;
    }
  }
  std::optional<http::Hijacked> upgraded = co_await Upgrade(w, r, upgrader_);
  if (!upgraded) co_return;
  auto conn = std::make_shared<Conn>(std::move(upgraded->socket), limits_,
                                     std::move(upgraded->hold), upgraded->local, upgraded->remote);
  if (upgraded->tls) conn->UseTls(std::move(upgraded->tls));
  conn->SetPeerIdentity(std::move(verdict.identity));
  conn->StartPings(pings_);
  // A task of its own, so that the HTTP request, its parser and buffer are freed now rather
  // than held for the life of the connection.
  asio::co_spawn(conn->Executor(), util::SafeAwait(serve(conn)), asio::detached);
}

asio::awaitable<void> Listener::refuse(http::ResponseWriter& w, const http::Request& r,
                                       const ConnectVerdict& verdict) {
  namespace bhttp = boost::beast::http;
  const auto status = static_cast<bhttp::status>(verdict.status);
  const tcp::endpoint client = w.RemoteEndpoint();
  // The reason is the hook's own text, for the peer to act on (an expired token, say).
  const std::string text =
      verdict.reason.empty()
          ? fmt::format("{} {}", verdict.status, std::string_view(bhttp::obsolete_reason(status)))
          : verdict.reason;
  log::Warn("websocket: upgrade from {} refused with {}: {}",
            util::JoinHostPort(client.address().to_string(), client.port()), verdict.status,
            util::Escaped{text});
  auto res = http::TextReply(r, status, text);
  if (status == bhttp::status::unauthorized) res.set(bhttp::field::www_authenticate, "Bearer");
  res.keep_alive(false);
  co_await w.Reply(std::move(res));
}

http::Handler Listener::HttpHandler() {
  return [this](http::ResponseWriter& w, const http::Request& r) { return Handler(w, r); };
}

asio::awaitable<void> Listener::serve(std::shared_ptr<Conn> conn) {
  // Closes on every way out but the hand-over, also when a wait throws.
  struct Closer {
    Conn* conn;
    ~Closer() {
      if (conn) conn->Close();
    }
  } closer{conn.get()};
  if (closed_.load()) co_return;
  if (const auto take = inlineTake()) {
    // The engine takes it here and hands its receive loop over before this returns.
    (*take)(conn);
  } else {
    pending_++;
    auto [ec] = co_await acceptQueue_.async_send(boost::system::error_code{}, conn,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) {
      pending_--;
      co_return;
    }
  }
  HandoverFunc recvLoop = co_await conn->WaitHandover(HandoverTimeout);
  if (!recvLoop) co_return;
  // The loop runs as a task of its own, so that this frame is not held for the life of the
  // connection; the connection closes itself once the loop ends.
  closer.conn = nullptr;
  conn->RunLoop(std::move(recvLoop));
}

asio::awaitable<std::pair<std::shared_ptr<StreamConn>, Error>> Listener::Accept() {
  for (;;) {
    std::shared_ptr<Conn> conn;
    bool got = acceptQueue_.try_receive(
        [&](boost::system::error_code, std::shared_ptr<Conn> c) { conn = std::move(c); });
    if (got) {
      if (!conn) continue;
      pending_--;
      co_return std::pair{std::move(conn), Error{}};
    }
    if (closed_.load()) {
      // Pass the wake-up on to any other waiting `Accept`.
      acceptQueue_.try_send(boost::system::error_code{}, nullptr);
      co_return std::pair{nullptr, ErrClosed};
    }
    auto [ec, c] = co_await acceptQueue_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (c) {
      pending_--;
      co_return std::pair{std::move(c), Error{}};
    }
  }
}

bool Listener::AcceptInline(Take take) {
  std::lock_guard lock(takeMu_);
  take_ = take ? std::make_shared<const Take>(std::move(take)) : nullptr;
  return true;
}

std::shared_ptr<const Listener::Take> Listener::inlineTake() const {
  std::lock_guard lock(takeMu_);
  return take_;
}

Error Listener::Close() {
  closed_.store(true);
  acceptQueue_.try_send(boost::system::error_code{}, nullptr);
  return Error{};
}

std::pair<std::shared_ptr<Listener>, Error> Listen(std::string_view address,
                                                   std::optional<Upgrader> upgrader) {
  const auto hostPort = util::SplitHostPort(address);
  if (!hostPort) {
    return {nullptr, Error::New(fmt::format("address {}: missing port in address", address))};
  }
  auto [chosen, err] = util::Resolve(hostPort->host, hostPort->port);
  if (err) {
    return {nullptr,
            Error::WithCode(fmt::format("lookup {}: {}", hostPort->host, err), err.errorCode())};
  }
  nubo::Addr addr{"tcp", chosen.address(), chosen.port()};
  return {std::make_shared<Listener>(std::move(addr), std::move(upgrader).value_or(Upgrader{})),
          Error{}};
}

}  // namespace nubo::websocket
