/*
 * Carries Redis commands over one socket and pairs their replies with waiting callbacks by order
 * alone, since replies carry no id. Connect leads through TCP, optional TLS and AUTH to the up
 * state. Command encodes into out_ and adds a waiter, flush sends what has gathered, and read
 * feeds the parser, whose replies onReply gives to the oldest waiter or the push handler. Bytes
 * and waiters must therefore stay in the same order. Failures end in lose, which answers whatever
 * still waits with nullptr.
 */
#include "rpc/extension/broker/redis/link.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace nubo::redis {

namespace {

constexpr std::size_t readChunk = 64 * 1024;

// The view points into the reply and dies with it; null or a reply of another type gives an empty
// view.
std::string_view text(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
               r->type == REDIS_REPLY_ERROR)
             ? std::string_view(r->str, r->len)
             : std::string_view();
}

// The confirmation Redis sends for a (un)subscription command, or nothing for other commands.
std::string_view confirmationOf(std::string_view command) {
  static constexpr std::string_view kinds[] = {"subscribe", "unsubscribe", "ssubscribe",
                                               "sunsubscribe", "psubscribe", "punsubscribe"};
  // The shortest kind, "subscribe", has 9 letters and the longest, "punsubscribe", 12.
  if (command.size() < 9 || command.size() > 12) return {};
  for (const std::string_view k : kinds) {
    if (k.size() != command.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      // Setting bit 0x20 lower-cases an ASCII letter, so "SUBSCRIBE" matches too.
      same = (command[i] | 0x20) == k[i];
    }
    if (same) return k;
  }
  return {};
}

// Writes a RESP length line: '*' and 3 give "*3\r\n". The digits get 21 bytes of buf, enough for
// the 20 of the largest 64-bit number, and the two bytes held back take the line end.
void appendNumber(std::string& out, char lead, std::size_t n) {
  char buf[24];
  buf[0] = lead;
  const auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf - 2, n);
  end[0] = '\r';
  end[1] = '\n';
  out.append(buf, end + 2);
}

}  // namespace

std::shared_ptr<asio::ssl::context> TlsContext(const std::string& caFile, Error& err) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  if (caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(caFile, ec);
  }
  if (ec) {
    err = Error::New(caFile.empty()
                         ? fmt::format("the system's certificate store: {}", ec.message())
                         : fmt::format("CA file \"{}\": {}", caFile, ec.message()));
    return nullptr;
  }
  return ctx;
}

std::shared_ptr<Link> Link::New(asio::any_io_executor ex, LinkOptions opts) {
  // The constructor is private, out of make_shared's reach. A shared_ptr must own the link because
  // its handlers call shared_from_this.
  return std::shared_ptr<Link>(new Link(std::move(ex), std::move(opts)));
}

Link::Link(asio::any_io_executor ex, LinkOptions opts)
    : ex_(ex), opts_(std::move(opts)), tcp_(ex), timer_(ex), reader_(redisReaderCreate()) {}

Link::~Link() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

void Link::Connect(ConnectDone done) {
  // A link connects once. This refusal and that of a bad address reach `done` before Connect
  // returns.
  if (state_ != State::Idle) {
    done("the link was used before");
    return;
  }
  state_ = State::Connecting;
  connectDone_ = std::move(done);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(opts_.host, ec);
  if (ec) return lose(fmt::format("not an IP address: {}", opts_.host));
  timer_.expires_after(opts_.connectTimeout);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // Cancelling sets ec, but an expiry already queued arrives without an error, hence the check
    // on the state too.
    if (!ec && self->state_ == State::Connecting) {
      self->lose(fmt::format("connect timeout{}", self->stage_));
    }
  });
  tcp_.async_connect({addr, opts_.port},
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       // After a timeout or Close this handler still runs, with nothing left to
                       // do.
                       if (self->state_ != State::Connecting) return;
                       if (ec) return self->lose(ec.message());
                       boost::system::error_code ignored;
                       self->tcp_.set_option(asio::ip::tcp::no_delay(true), ignored);
                       self->handshake();
                     });
}

void Link::handshake() {
  if (!opts_.tls) return authenticate();
  stage_ = " in the TLS handshake";
  tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(tcp_, *opts_.tls);
  SSL* ssl = tls_->native_handle();
  const std::string& name = opts_.serverName.empty() ? opts_.host : opts_.serverName;
  boost::system::error_code ec;
  // Parsed just to learn whether the name is an IP address; an error means a host name and is no
  // failure.
  asio::ip::make_address(name, ec);
  X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
  if (ec) {
    // A name: sent for the server to pick its certificate, and checked in it.
    ::SSL_set_tlsext_host_name(ssl, name.c_str());
    ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ::X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  } else {
    ::X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  }
  tls_->async_handshake(
      asio::ssl::stream_base::client, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->state_ != State::Connecting) return;
        if (!ec) return self->authenticate();
        // The verify result names the certificate's problem, where ec gives a general handshake
        // error.
        const long verified = ::SSL_get_verify_result(self->tls_->native_handle());
        if (verified != X509_V_OK) {
          return self->lose(fmt::format("TLS handshake: the server's certificate is refused: {}",
                                        ::X509_verify_cert_error_string(verified)));
        }
        self->lose(fmt::format("TLS handshake: {}", ec.message()));
      });
}

void Link::authenticate() {
  // Reading starts first, as AUTH's answer comes through the same path as other replies.
  read();
  if (opts_.password.empty()) return up();
  stage_ = " waiting for AUTH's answer";
  // Before whatever was queued meanwhile: nothing has been written yet.
  std::string queued = std::move(out_);
  out_.clear();
  auto cb = [this](const redisReply* r) {
    if (state_ != State::Connecting) return;
    if (r == nullptr) return;  // the link is going: its loss reports why
    // Redis's refusal names no secret ("WRONGPASS invalid username-password pair ...").
    if (r->type == REDIS_REPLY_ERROR) return lose(fmt::format("AUTH refused: {}", text(r)));
    up();
  };
  if (opts_.user.empty()) {
    Command({"AUTH", opts_.password}, std::move(cb));
  } else {
    Command({"AUTH", opts_.user, opts_.password}, std::move(cb));
  }
  // The AUTH just queued goes first, with its waiter.
  if (waiting_.size() > 1) {
    // Command put AUTH's waiter at the back. With a GET queued earlier, the waiters GET, AUTH
    // become AUTH, GET to match the bytes; otherwise AUTH's answer would go to GET's callback.
    Waiter auth = std::move(waiting_.back());
    waiting_.pop_back();
    waiting_.push_front(std::move(auth));
  }
  out_ += queued;
  // Until here flush sent nothing, which left out_ free to be reordered. The earlier commands now
  // follow AUTH without waiting for its answer.
  writeReady_ = true;
  flush();
}

void Link::up() {
  timer_.cancel();
  state_ = State::Up;
  writeReady_ = true;
  flush();
  // Called last, since the handler may use or close the link.
  if (auto done = std::exchange(connectDone_, nullptr)) done({});
}

void Link::Command(std::span<const std::string_view> argv, Callback cb) {
  if (state_ == State::Closed) {
    if (cb) cb(nullptr);
    return;
  }
  // GET k becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". The arguments are copied, so the views need to
  // last just for this call.
  appendNumber(out_, '*', argv.size());
  for (const std::string_view a : argv) {
    appendNumber(out_, '$', a.size());
    out_.append(a);
    out_.append("\r\n", 2);
  }
  Waiter& w = waiting_.emplace_back();
  w.cb = std::move(cb);
  if (const std::string_view kind = confirmationOf(argv.empty() ? "" : argv[0]); !kind.empty()) {
    w.kind = kind;
    if (argv.size() > 1) w.channel = argv[1];
  }
  flush();
}

void Link::flush() {
  // One write at a time: overlapping async_write calls could mix their bytes.
  if (writePending_ || !writeReady_ || out_.empty() || state_ == State::Closed) return;
  writePending_ = true;
  // The buffer being written must not change, so new commands gather in out_ and leave together in
  // the next write.
  writing_.swap(out_);
  auto done = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    self->writePending_ = false;
    self->writing_.clear();
    if (ec) return self->lose(ec.message());
    self->flush();
  };
  if (tls_) {
    asio::async_write(*tls_, asio::buffer(writing_), std::move(done));
  } else {
    asio::async_write(tcp_, asio::buffer(writing_), std::move(done));
  }
}

void Link::read() {
  if (reading_ || state_ == State::Closed) return;
  reading_ = true;
  in_.resize(readChunk);
  auto done = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
    self->reading_ = false;
    if (self->state_ == State::Closed) return;
    if (ec) {
      return self->lose(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                            ? std::string("connection closed")
                            : ec.message());
    }
    if (redisReaderFeed(self->reader_, self->in_.data(), n) != REDIS_OK) {
      return self->lose("out of memory");
    }
    for (;;) {
      void* reply = nullptr;
      if (redisReaderGetReply(self->reader_, &reply) != REDIS_OK) {
        return self->lose(fmt::format("a reply that cannot be read: {}", self->reader_->errstr));
      }
      // A chunk may hold several replies or part of one; null means the parser needs more bytes.
      if (reply == nullptr) break;
      self->onReply(static_cast<redisReply*>(reply));
      // Callbacks must copy what they want to keep of the reply.
      freeReplyObject(reply);
      // A callback may have closed the link; replies still in the parser are then dropped.
      if (self->state_ == State::Closed) return;
    }
    self->read();
  };
  if (tls_) {
    tls_->async_read_some(asio::buffer(in_), std::move(done));
  } else {
    tcp_.async_read_some(asio::buffer(in_), std::move(done));
  }
}

void Link::onReply(redisReply* r) {
  if (r->type == REDIS_REPLY_ARRAY && r->elements >= 3 &&
      r->element[0]->type == REDIS_REPLY_STRING) {
    const std::string_view kind = text(r->element[0]);
    if (kind == "message" || kind == "smessage" || kind == "pmessage") {
      if (push_) push_(r);
      return;
    }
    // A confirmation answers the (un)subscription waiting for it; any other (Redis's own
    // `sunsubscribe` when a slot moves) is news.
    if (!confirmationOf(kind).empty()) {
      // With a GET at the front the waiter's kind is empty, so Redis's own `sunsubscribe` goes to
      // the push handler and the GET keeps its place.
      if (waiting_.empty() || waiting_.front().kind != kind ||
          waiting_.front().channel != text(r->element[1])) {
        if (push_) push_(r);
        return;
      }
    }
  }
  // Without a waiter the pairing by order is broken, so the link cannot go on.
  if (waiting_.empty()) return lose("a reply nothing asked for");
  Callback cb = std::move(waiting_.front().cb);
  // Removed before the call, since the callback may send commands or close the link and so change
  // the queue.
  waiting_.pop_front();
  if (cb) cb(r);
}

// Needs the state to be Closed already: a Command given by a callback is then answered at once and
// not queued, so the loop ends.
void Link::drainWaiters() {
  while (!waiting_.empty()) {
    Callback cb = std::move(waiting_.front().cb);
    waiting_.pop_front();
    if (cb) cb(nullptr);
  }
}

void Link::lose(std::string_view why) {
  if (state_ == State::Closed) return;
  const bool wasUp = state_ == State::Up;
  // Set before the callbacks run, so that a nested lose or Close returns at once.
  state_ = State::Closed;
  timer_.cancel();
  boost::system::error_code ignored;
  tcp_.close(ignored);
  out_.clear();
  auto done = std::exchange(connectDone_, nullptr);
  auto closed = std::exchange(closed_, nullptr);
  push_ = nullptr;
  const std::string reason(why);
  drainWaiters();
  // A link that did not come up tells the Connect handler, one that was up tells the close
  // handler.
  if (!wasUp && done) done(reason);
  if (wasUp && closed) closed(reason);
}

// Ends the link as lose does, but tells neither the Connect nor the close handler.
void Link::Close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  timer_.cancel();
  boost::system::error_code ignored;
  tcp_.close(ignored);
  out_.clear();
  connectDone_ = nullptr;
  closed_ = nullptr;
  push_ = nullptr;
  drainWaiters();
}

}  // namespace nubo::redis
