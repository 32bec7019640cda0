#include "http/server.hpp"

#include "base/address.hpp"
#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/strand.hpp"
#include "base/sweep.hpp"
#include "base/text.hpp"
#include "http/file.hpp"
#include "http/forwarded.hpp"
#include "http/request.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <type_traits>
#include <unordered_map>

namespace nubo::http {

namespace bhttp = beast::http;

const Error ErrServerClosed = Error::New("http: Server closed");

// Open connections per remote address. The accept loop enters; a connection's hold leaves
// when it is dropped, on whatever thread the connection ends.
class Server::addressTable : public std::enable_shared_from_this<addressTable> {
 public:
  explicit addressTable(std::int64_t max) : max_(max) {}

  /// A hold for one more connection from `ip`, which keeps `inner` as long as it lives; none
  /// when it has its limit.
  std::shared_ptr<void> Enter(const asio::ip::address& ip, std::shared_ptr<void> inner = {}) {
    const Key key = keyOf(ip);
    {
      std::lock_guard lock(mu_);
      std::int64_t& n = counts_[key];
      if (n >= max_) return nullptr;
      ++n;
    }
    return std::make_shared<slot>(shared_from_this(), key, std::move(inner));
  }

 private:
  using Key = asio::ip::address_v6::bytes_type;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
  };
  // IPv4 as its mapped IPv6 form, so both spellings of one host share a count.
  static Key keyOf(const asio::ip::address& ip) {
    if (ip.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes();
    return ip.to_v6().to_bytes();
  }
  struct slot {
    slot(std::shared_ptr<addressTable> t, const Key& k, std::shared_ptr<void> i)
        : table(std::move(t)), key(k), inner(std::move(i)) {}
    ~slot() { table->leave(key); }
    std::shared_ptr<addressTable> table;
    Key key;
    std::shared_ptr<void> inner;
  };
  void leave(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }

  const std::int64_t max_;
  std::mutex mu_;
  std::unordered_map<Key, std::int64_t, KeyHash> counts_;
};

struct Server::Shared {
  Shared(Handler h, std::shared_ptr<AcceptStats> s) : handler(std::move(h)), stats(std::move(s)) {}
  const Handler handler;
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> active{0};
  // Set before `Serve`, read-only after.
  std::shared_ptr<addressTable> perAddress;
  std::shared_ptr<const TrustedProxies> trusted;
  const std::shared_ptr<AcceptStats> stats;
  std::atomic<bool> malformedLogged{false};
  // TLS refusals logged in the current second, and those not logged since the last line.
  std::mutex tlsLogMu;
  std::int64_t tlsLogSecond = 0;
  std::uint32_t tlsLogLines = 0;
  std::atomic<std::uint64_t> tlsUnlogged{0};
};

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// The time limit of what a connection waits for now (a request header or body, the next
// request, or room to write a reply), checked by its loop's sweeper. When it passes, the sweeper shuts the socket down: the read
// waiting on it ends, and the connection's task, seeing `Expired`, closes it. The task leaves
// the sweeper before it closes or hands over the socket, so the descriptor is never reused
// under the sweeper.
class connDeadline final : public util::Sweeper::Entry {
 public:
  using Clock = util::Sweeper::Clock;

  connDeadline(tcp::socket& socket, const ServerOptions& o) : fd_(socket.native_handle()) {
    // A quarter of the shortest limit: a limit fires at most that much late.
    std::chrono::milliseconds shortest{0};
    for (auto limit : {o.headerTimeout, o.idleTimeout, o.bodyTimeout, o.writeTimeout}) {
      if (limit.count() > 0 && (shortest.count() == 0 || limit < shortest)) shortest = limit;
    }
    util::Sweeper::For(socket.get_executor(), shortest / 4).Add(*this);
  }
  /// Whether `o` sets any limit, which makes a connection join a sweeper.
  static bool Needed(const ServerOptions& o) {
    return o.headerTimeout.count() > 0 || o.idleTimeout.count() > 0 ||
           o.bodyTimeout.count() > 0 || o.writeTimeout.count() > 0;
  }
  ~connDeadline() { Leave(); }

  /// Starts a limit of `limit` from now; zero: none.
  void Start(std::chrono::milliseconds limit) {
    deadline_.store(limit.count() > 0 ? (Clock::now() + limit).time_since_epoch().count() : 0,
                    std::memory_order_relaxed);
  }
  bool Expired() const noexcept { return expired_.load(std::memory_order_acquire); }

 private:
  void Sweep(Clock::time_point now) noexcept override {
    const auto due = deadline_.load(std::memory_order_relaxed);
    if (due == 0 || now.time_since_epoch().count() < due) return;
    deadline_.store(0, std::memory_order_relaxed);
    expired_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
  }

  const tcp::socket::native_handle_type fd_;
  std::atomic<Clock::rep> deadline_{0};  // steady clock ticks; 0 = none
  std::atomic<bool> expired_{false};
};

// A connection's ends as its accept gave them.
struct connEnds {
  tcp::endpoint local;
  tcp::endpoint remote;
};

// What a connection's task reads and writes: the socket itself, or its TLS stream.
tcp::socket& socketOf(tcp::socket& s) { return s; }
tcp::socket& socketOf(TlsStream& s) { return s.Socket(); }
// Bytes wait in the stream itself, so a wait for the socket would miss them.
bool inputWaiting(tcp::socket&) { return false; }
bool inputWaiting(TlsStream& s) { return s.Session().Pending(); }
// The stream's own goodbye before the socket's end (TLS's close alert).
void sayGoodbye(tcp::socket&) {}
void sayGoodbye(TlsStream& s) { s.Session().Shutdown(); }
std::unique_ptr<TlsSession> sessionOf(tcp::socket&) { return nullptr; }
std::unique_ptr<TlsSession> sessionOf(TlsStream& s) { return s.TakeSession(); }

// Writes `reply` a piece at a time, so that the write limit (when the connection has one)
// counts from the last piece that went out. False when the write failed or ran out of time.
template <class Stream>
asio::awaitable<bool> writeReply(Stream& socket, bhttp::message_generator& reply,
                                 connDeadline* deadline, std::chrono::milliseconds limit) {
  beast::error_code ec;
  log::Flush();  // the request's records before its reply
  while (!ec && !reply.is_done()) {
    const auto buffers = reply.prepare(ec);
    if (ec) break;
    if (deadline) deadline->Start(limit);
    auto [wec, n] = co_await socket.async_write_some(buffers, asTuple);
    ec = wec;
    reply.consume(n);
  }
  if (deadline) {
    deadline->Start({});
    if (deadline->Expired()) co_return false;
  }
  co_return !ec;
}

template <class Stream>
class connWriter final : public ResponseWriter {
 public:
  connWriter(Stream& socket, beast::flat_buffer& buffer, std::optional<connDeadline>& deadline,
             std::chrono::milliseconds writeTimeout, std::shared_ptr<void>& hold,
             const connEnds& ends)
      : socket_(socket),
        buffer_(buffer),
        deadline_(deadline),
        writeTimeout_(writeTimeout),
        hold_(hold),
        ends_(ends) {}

  asio::awaitable<void> Reply(bhttp::message_generator reply) override {
    // One reply per request: a second one would be read as the answer to the next request.
    if (replied_ || hijacked_) co_return;
    replied_ = true;
    keepAlive_ = reply.keep_alive();
    failed_ = !co_await writeReply(socket_, reply, deadline_ ? &*deadline_ : nullptr,
                                   writeTimeout_);
  }

  std::optional<Hijacked> Hijack() override {
    if (replied_ || hijacked_) return std::nullopt;
    hijacked_ = true;
    deadline_.reset();  // the new owner has limits of its own
    return Hijacked{std::move(socketOf(socket_)), std::move(buffer_), std::move(hold_),
                    ends_.local, ends_.remote, sessionOf(socket_)};
  }

  tcp::endpoint RemoteEndpoint() const override { return ends_.remote; }

  bool replied() const { return replied_; }
  bool hijacked() const { return hijacked_; }
  bool failed() const { return failed_; }
  bool keepAlive() const { return keepAlive_; }

 private:
  Stream& socket_;
  beast::flat_buffer& buffer_;
  std::optional<connDeadline>& deadline_;
  const std::chrono::milliseconds writeTimeout_;
  std::shared_ptr<void>& hold_;
  const connEnds& ends_;
  bool replied_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  bool keepAlive_ = false;
};

asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<char, 4096> buf;
  std::size_t total = 0;
  while (total < 256 * 1024) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asTuple);
    if (ec) co_return;
    total += n;
  }
}

// Closing a socket with unread input makes the kernel reset the connection, which can destroy
// the last reply before the peer reads it; so stop sending, then read what the peer still
// sends for a short while.
template <class Stream>
asio::awaitable<void> lingeringClose(Stream& stream) {
  sayGoodbye(stream);
  tcp::socket& socket = socketOf(stream);
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(1));
    co_await (drain(socket) || timer.async_wait(asTuple));
  }
  socket.close(ec);
}

// A reply the server sends on its own for a request no handler may see; the connection ends.
template <class Stream>
asio::awaitable<void> replyAndClose(Stream& socket, Refusal refusal,
                                    std::optional<connDeadline>& deadline,
                                    std::chrono::milliseconds writeTimeout) {
  bhttp::response<bhttp::string_body> res{refusal.status, 11};
  res.set(bhttp::field::date, FormatHTTPDate(std::time(nullptr)));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(refusal.text);
  res.prepare_payload();
  bhttp::message_generator reply(std::move(res));
  const bool written =
      co_await writeReply(socket, reply, deadline ? &*deadline : nullptr, writeTimeout);
  deadline.reset();
  if (written) co_await lingeringClose(socket);
}

// Counts one request as active for as long as it lives.
struct activeRequest {
  explicit activeRequest(std::atomic<std::int64_t>& n) : n(n) { n.fetch_add(1); }
  ~activeRequest() { n.fetch_sub(1); }
  activeRequest(const activeRequest&) = delete;
  activeRequest& operator=(const activeRequest&) = delete;
  std::atomic<std::int64_t>& n;
};

// The client of a request from a trusted proxy: the one its header names, else the proxy.
tcp::endpoint forwardedClient(const Request& req, const tcp::endpoint& peer,
                              Server::Shared& shared) {
  const ForwardedClient fwd = ForwardedFor(req, peer, *shared.trusted);
  if (fwd.outcome == ForwardedClient::Outcome::Found) return fwd.client;
  if (fwd.outcome == ForwardedClient::Outcome::Malformed) {
    shared.stats->forwardedMalformed.fetch_add(1, std::memory_order_relaxed);
    // A misconfigured proxy sends it on every request: once is enough to find it.
    if (!shared.malformedLogged.exchange(true)) {
      log::Warn("http: {}: forwarding header does not parse, taking the proxy as the client "
                "(further ones only counted): \"{}\"",
                peer.address().to_string(), util::Escaped{fwd.header});
    }
  }
  return peer;
}

// TLS refusals logged in one second at most; the rest are counted in the next line, since a
// scanner or a misconfigured client would otherwise fill the log.
constexpr std::uint32_t tlsLinesPerSecond = 10;

// A TLS refusal's line, within `tlsLinesPerSecond`.
template <class... A>
void logTlsRefusal(Server::Shared& shared, fmt::format_string<A...> f, A&&... a) {
  const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
  std::uint32_t lines = 1;
  {
    std::lock_guard lock(shared.tlsLogMu);
    if (shared.tlsLogSecond != second) {
      shared.tlsLogSecond = second;
      shared.tlsLogLines = 0;
    }
    lines = ++shared.tlsLogLines;
  }
  if (lines > tlsLinesPerSecond) {
    shared.tlsUnlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t unlogged = shared.tlsUnlogged.exchange(0, std::memory_order_relaxed);
  std::string line = fmt::format(f, std::forward<A>(a)...);
  if (unlogged != 0) line += fmt::format(" ({} more since the last line)", unlogged);
  log::Warn("{}", line);
}

// The handshake of a TLS connection; false when it did not come about, the peer refused or
// told why.
asio::awaitable<bool> acceptTls(TlsStream& stream, Server::Shared& shared,
                                std::optional<connDeadline>& deadline,
                                std::chrono::milliseconds writeTimeout, const connEnds& ends) {
  const TlsAccept accepted = co_await AcceptTls(stream);
  const std::string peer =
      util::JoinHostPort(ends.remote.address().to_string(), ends.remote.port());
  if (deadline && deadline->Expired()) {
    shared.stats->tlsHandshakeFailures.fetch_add(1, std::memory_order_relaxed);
    logTlsRefusal(shared, "http: TLS handshake from {} timed out", peer);
    co_return false;
  }
  switch (accepted.outcome) {
    case TlsAccept::Outcome::Done:
      co_return true;
    case TlsAccept::Outcome::PlainHTTP: {
      shared.stats->tlsPlainRequests.fetch_add(1, std::memory_order_relaxed);
      logTlsRefusal(shared, "http: plain HTTP request from {} on the TLS port refused: \"{}\"",
                    peer, util::Escaped{accepted.sample});
      tcp::socket& socket = stream.Socket();
      if (deadline) deadline->Start(writeTimeout);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(PlainHTTPRefusal()), asTuple);
      deadline.reset();
      if (!ec) co_await lingeringClose(socket);
      co_return false;
    }
    case TlsAccept::Outcome::Gone:
      co_return false;
    case TlsAccept::Outcome::Failed:
      shared.stats->tlsHandshakeFailures.fetch_add(1, std::memory_order_relaxed);
      if (accepted.sample.empty()) {
        logTlsRefusal(shared, "http: TLS handshake from {} failed: {}", peer, accepted.reason);
      } else {
        logTlsRefusal(shared, "http: TLS handshake from {} failed: {}: \"{}\"", peer,
                      accepted.reason, util::Escaped{accepted.sample});
      }
      co_return false;
  }
  co_return false;
}

template <class Stream>
asio::awaitable<void> serveConn(Stream socket, std::shared_ptr<Server::Shared> shared,
                                ServerOptions options, std::shared_ptr<void> hold, connEnds ends,
                                bool fromProxy) {
  try {
    // Only a connection with limits joins a sweeper; it leaves before every close.
    std::optional<connDeadline> deadline;
    if (connDeadline::Needed(options)) deadline.emplace(socketOf(socket), options);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The handshake is part of the first request's header time.
      if (deadline) deadline->Start(options.headerTimeout);
      if (!co_await acceptTls(socket, *shared, deadline, options.writeTimeout, ends)) co_return;
    }
    const auto bodyTimeout =
        options.bodyTimeout.count() > 0 ? options.bodyTimeout : options.headerTimeout;
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      if (deadline) {
        // The first request's header is timed from the accept, silence included; a later
        // one from its first byte, the wait for which is the idle limit's.
        if (buffer.size() == 0 && !(first && options.headerTimeout.count() > 0) &&
            !inputWaiting(socket)) {
          deadline->Start(options.idleTimeout);
          auto [wec] = co_await socketOf(socket).async_wait(tcp::socket::wait_read, asTuple);
          if (wec || deadline->Expired()) co_return;
        }
        deadline->Start(options.headerTimeout);
      }
      RequestParser parser;
      auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, asTuple);
      if (deadline) {
        deadline->Start({});
        // The sweeper shut the socket down: no reply, the peer took too long.
        if (deadline->Expired()) co_return;
      }
      if (!ec && !parser.is_done()) {
        // The body's own window, the interim reply included.
        if (deadline) deadline->Start(bodyTimeout);
        if (ExpectsContinue(parser.get())) {
          static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
          std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(cont), asTuple);
          if (ec) co_return;
        }
        std::tie(ec, n) = co_await bhttp::async_read(socket, buffer, parser, asTuple);
        if (deadline) {
          deadline->Start({});
          if (deadline->Expired()) co_return;
        }
      }
      if (ec) {
        if (auto refusal = RefuseFailedRead(ec)) {
          co_await replyAndClose(socket, std::move(*refusal), deadline, options.writeTimeout);
        }
        co_return;
      }
      const activeRequest active(shared->active);
      Request req = parser.release();
      if (auto refusal = RefuseRequest(req)) {
        co_await replyAndClose(socket, std::move(*refusal), deadline, options.writeTimeout);
        co_return;
      }
      // From a trusted proxy each request has its client, and its own place under the
      // per-address limit while it is served; an upgrade keeps that place.
      connEnds clientEnds = ends;
      std::shared_ptr<void> requestHold;
      if (fromProxy) {
        clientEnds.remote = forwardedClient(req, ends.remote, *shared);
        if (shared->perAddress) {
          requestHold = shared->perAddress->Enter(clientEnds.remote.address(), hold);
          if (!requestHold) {
            shared->stats->refusedPerAddress.fetch_add(1, std::memory_order_relaxed);
            // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
            Refusal refusal{bhttp::status::service_unavailable,
                            "503 Service Unavailable: too many connections from this address\n"};
            co_await replyAndClose(socket, std::move(refusal), deadline, options.writeTimeout);
            co_return;
          }
        }
      }
      connWriter<Stream> w(socket, buffer, deadline, options.writeTimeout, requestHold ? requestHold : hold,
                   clientEnds);
      co_await shared->handler(w, req);
      if (w.hijacked()) co_return;
      if (!w.replied()) {
        bhttp::response<bhttp::empty_body> res{bhttp::status::ok, 11};
        res.set(bhttp::field::date, FormatHTTPDate(std::time(nullptr)));
        res.keep_alive(req.keep_alive());
        res.content_length(0);
        co_await w.Reply(std::move(res));
      }
      if (w.failed()) co_return;
      if (!w.keepAlive() || !req.keep_alive() || shared->closed.load()) {
        deadline.reset();
        co_await lingeringClose(socket);
        co_return;
      }
    }
  } catch (...) {
    util::Recover();
  }
}

bool temporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

struct ConnectionCap::slot {
  slot(std::shared_ptr<ConnectionCap> c, std::shared_ptr<void> i)
      : cap(std::move(c)), inner(std::move(i)) {}
  ~slot() { cap->open_.fetch_sub(1, std::memory_order_relaxed); }
  std::shared_ptr<ConnectionCap> cap;
  std::shared_ptr<void> inner;
};

std::shared_ptr<void> ConnectionCap::Enter(std::shared_ptr<void> inner) {
  if (open_.fetch_add(1, std::memory_order_relaxed) >= max_) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::make_shared<slot>(shared_from_this(), std::move(inner));
}

void Server::SetMaxConnectionsPerAddress(std::int64_t n) {
  shared_->perAddress = n > 0 ? std::make_shared<addressTable>(n) : nullptr;
}

void Server::SetTrustedProxies(std::shared_ptr<const TrustedProxies> proxies) {
  shared_->trusted = proxies && !proxies->Empty() ? std::move(proxies) : nullptr;
}

Server::Server(asio::any_io_executor executor, Handler handler, ExecutorPicker pick,
               ServerOptions options)
    : executor_(executor),
      shared_(std::make_shared<Shared>(std::move(handler), stats_)),
      pick_(std::move(pick)),
      options_(options),
      acceptor_(executor) {}

asio::awaitable<Error> Server::Listen(std::string_view address) {
  address_ = std::string(address);
  const auto hostPort = util::SplitHostPort(address_);
  if (!hostPort) {
    co_return Error::New(fmt::format("listen tcp {}: missing port in address", address_));
  }
  auto [endpoint, err] = co_await util::AsyncResolve(hostPort->host, hostPort->port);
  if (err) {
    co_return Error::WithCode(
        fmt::format("listen tcp {}: lookup {}: {}", address_, hostPort->host, err),
        err.errorCode());
  }
  beast::error_code ec;
  const std::string where = util::JoinHostPort(endpoint.address().to_string(), endpoint.port());
  if (acceptor_.open(endpoint.protocol(), ec); ec) {
    co_return Error::From(ec, fmt::format("listen tcp {}: socket: ", where));
  }
  // SO_REUSEADDR only: a second server on the same port must fail to bind.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor_.bind(endpoint, ec); ec) {
    acceptor_.close();
    co_return Error::From(ec, fmt::format("listen tcp {}: bind: ", where));
  }
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) {
    acceptor_.close();
    co_return Error::From(ec, fmt::format("listen tcp {}: listen: ", where));
  }
  co_return Error{};
}

tcp::endpoint Server::LocalEndpoint() const {
  beast::error_code ec;
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<Error> Server::Serve() {
  std::chrono::milliseconds delay{0};
  std::uint64_t failedForDescriptors = 0;  // attempts in the current episode
  // Every connection's local end, when the listener is bound to one address.
  beast::error_code bindError;
  tcp::endpoint local = acceptor_.local_endpoint(bindError);
  if (bindError || local.address().is_unspecified()) local = tcp::endpoint();
  for (;;) {
    // Picked outside the co_await expression: GCC 12 mishandles a conditional in there.
    asio::any_io_executor connExecutor = pick_ ? pick_() : executor_;
    if (!options_.serialLoops) connExecutor = util::StrandOn(connExecutor);
    // The peer's address comes with the accept, at no system call of its own.
    tcp::endpoint peer;
    auto [ec, accepted] = co_await acceptor_.async_accept(connExecutor, peer, asTuple);
    if (shared_->closed.load()) co_return ErrServerClosed;
    if (ec) {
      if (temporaryAcceptError(ec)) {
        // Out of descriptors or memory, or a connection gone before it was accepted: wait a
        // little and go on rather than stop serving. An episode of descriptor shortage is
        // logged once, not at every attempt.
        if (outOfDescriptors(ec) && failedForDescriptors++ == 0) {
          stats_->descriptorEpisodes.fetch_add(1, std::memory_order_relaxed);
          log::Error("http: accept tcp {}: {}; serving open connections, accepting again when "
                     "descriptors are free",
                     address_, ec.message());
        }
        delay = std::min(delay == delay.zero() ? std::chrono::milliseconds(10) : delay * 2,
                         std::chrono::milliseconds(1000));
        asio::steady_timer timer(executor_, delay);
        co_await timer.async_wait(asTuple);
        continue;
      }
      co_return Error::From(ec, fmt::format("accept tcp {}: ", address_));
    }
    delay = delay.zero();
    if (failedForDescriptors != 0) {
      log::Info("http: accepting again after {} attempts failed for lack of descriptors",
                std::exchange(failedForDescriptors, 0));
    }
    tcp::socket socket(std::move(accepted));
    beast::error_code ignored;
    std::shared_ptr<void> hold;
    // A trusted proxy speaks for many clients: each request of it is counted instead.
    const bool fromProxy = shared_->trusted && shared_->trusted->Contains(peer.address());
    if (shared_->perAddress && !fromProxy) {
      hold = shared_->perAddress->Enter(peer.address());
      if (!hold) {
        stats_->refusedPerAddress.fetch_add(1, std::memory_order_relaxed);
        socket.close(ignored);
        continue;
      }
    }
    if (cap_) {
      // The cap's hold carries the per-address one: one pointer for the connection to keep.
      hold = cap_->Enter(std::move(hold));
      if (!hold) {
        stats_->refusedOpenConnections.fetch_add(1, std::memory_order_relaxed);
        socket.close(ignored);
        continue;
      }
    }
    socket.set_option(tcp::no_delay(true), ignored);
    // Set before the first asynchronous call would set it on its own: a connection handed over
    // to a reader that reads without waiting keeps it, at one system call.
    socket.non_blocking(true, ignored);
    const auto ex = socket.get_executor();
    if (tls_) {
      auto session = tls_->NewSession(socket.native_handle());
      if (!session) {
        socket.close(ignored);
        continue;
      }
      asio::co_spawn(ex,
                     serveConn(TlsStream(std::move(socket), std::move(session)), shared_, options_,
                               std::move(hold), {local, peer}, fromProxy),
                     asio::detached);
      continue;
    }
    asio::co_spawn(
        ex,
        serveConn(std::move(socket), shared_, options_, std::move(hold), {local, peer}, fromProxy),
        asio::detached);
  }
}

void Server::Close() {
  if (shared_->closed.exchange(true)) return;
  // On the server's executor, where the accept loop uses the acceptor.
  asio::dispatch(executor_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
}

std::int64_t Server::Active() const noexcept { return shared_->active.load(); }

asio::awaitable<boost::system::error_code> WriteAll(Hijacked& conn, asio::const_buffer bytes) {
  if (!conn.tls) {
    auto [ec, n] = co_await asio::async_write(conn.socket, bytes, asTuple);
    co_return ec;
  }
  TlsStream stream(std::move(conn.socket), std::move(conn.tls));
  auto [ec, n] = co_await asio::async_write(stream, bytes, asTuple);
  conn.socket = std::move(stream.Socket());
  conn.tls = stream.TakeSession();
  co_return ec;
}

asio::awaitable<Error> ListenAndServe(std::string address, Handler handler, ExecutorPicker pick,
                                      ServerOptions options) {
  Server server(co_await asio::this_coro::executor, std::move(handler), std::move(pick), options);
  if (Error err = co_await server.Listen(address)) co_return err;
  co_return co_await server.Serve();
}

}  // namespace nubo::http
