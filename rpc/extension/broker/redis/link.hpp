#pragma once
/// One connection to a Redis server on the event loop: plain TCP or TLS, AUTH first where a
/// password is set, commands written as they come and their replies handed to their callbacks
/// in order, pub/sub messages to a push handler. hiredis is used only to parse replies.
///
/// Every call is made on the link's executor (a strand or a one-thread loop), and every
/// handler runs there.

#include "rpc/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;
struct redisReply;

namespace nubo::redis {

namespace asio = boost::asio;

/// A TLS client context for Redis: TLS 1.2 or newer, the server's certificate checked against
/// `caFile` (PEM) or, when it is empty, the system's store. An error says why it cannot be made.
std::shared_ptr<asio::ssl::context> TlsContext(const std::string& caFile, Error& err);

struct LinkOptions {
  /// A numeric IP address (no lookup on the loop).
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  /// With a password, `AUTH [user] password` is sent before anything else.
  std::string user;
  std::string password;
  /// Connect, TLS handshake and AUTH together must finish within this time.
  std::chrono::milliseconds connectTimeout{2000};
  /// TLS when set; `serverName` is the name the certificate must carry (sent as SNI unless
  /// it is an IP address).
  std::shared_ptr<asio::ssl::context> tls;
  std::string serverName;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  /// A command's reply; nullptr when the link ended before it came.
  using Callback = std::function<void(const redisReply*)>;
  /// A message Redis sends unasked: a pub/sub `message`/`smessage`, or a `sunsubscribe` of
  /// Redis's own when a slot moves.
  using PushHandler = std::function<void(const redisReply*)>;
  /// Why the link was lost (after `Connect` succeeded; never after `Close`).
  using CloseHandler = std::function<void(std::string_view why)>;
  /// Once: an empty text when the link is up, else why it is not.
  using ConnectDone = std::function<void(std::string_view why)>;

  static std::shared_ptr<Link> New(asio::any_io_executor ex, LinkOptions opts);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void OnPush(PushHandler h) { push_ = std::move(h); }
  void OnClose(CloseHandler h) { closed_ = std::move(h); }

  void Connect(ConnectDone done);
  /// Queues a command (written at once when nothing else is being written). Commands given
  /// before the link is up wait for it. The callback may be empty.
  void Command(std::span<const std::string_view> argv, Callback cb);
  void Command(std::initializer_list<std::string_view> argv, Callback cb) {
    Command(std::span<const std::string_view>(argv.begin(), argv.size()), std::move(cb));
  }
  /// Ends the link: callbacks waiting run with nullptr now, no handler runs afterwards.
  void Close();

  bool Up() const noexcept { return state_ == State::Up; }
  /// Commands sent and not yet answered.
  std::size_t Waiting() const noexcept { return waiting_.size(); }
  /// Bytes given to `Command` and not yet written to the socket.
  std::size_t Unwritten() const noexcept { return out_.size() + writing_.size(); }
  const LinkOptions& Options() const noexcept { return opts_; }

 private:
  enum class State : std::uint8_t { Idle, Connecting, Up, Closed };
  struct Waiter {
    Callback cb;
    // For a (un)subscription: the confirmation it waits for ("subscribe" ...) and its channel.
    std::string kind;
    std::string channel;
  };

  Link(asio::any_io_executor ex, LinkOptions opts);
  void handshake();
  void authenticate();
  void up();
  void finishConnect(std::string_view why);
  void lose(std::string_view why);
  void drainWaiters();
  void flush();
  void read();
  void onReply(redisReply* reply);

  asio::any_io_executor ex_;
  LinkOptions opts_;
  asio::ip::tcp::socket tcp_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  asio::steady_timer timer_;
  redisReader* reader_ = nullptr;
  State state_ = State::Idle;
  const char* stage_ = "";  // where a connect that times out was
  bool writePending_ = false;
  bool writeReady_ = false;  // connected (and TLS up): commands may go out
  bool reading_ = false;
  ConnectDone connectDone_;
  PushHandler push_;
  CloseHandler closed_;
  std::deque<Waiter> waiting_;
  std::string out_;      // commands not yet handed to the socket
  std::string writing_;  // the write in progress
  std::vector<char> in_;
};

}  // namespace nubo::redis
