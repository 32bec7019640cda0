#pragma once
/// TLS for the server's listener: the certificate and key (re-read on request), and one
/// session per accepted connection that reads and writes its non-blocking socket itself.
///
/// A `TlsSession` sits directly on the socket's descriptor: its reads and writes are the
/// socket's own non-blocking calls with the cipher in between, so a reader that reads until
/// the socket would block and waits for it to become readable works unchanged. What it reports
/// written is on its way to the kernel as ciphertext: a write that would block takes nothing,
/// and must be offered the same bytes again (from the same first byte; more may follow).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct ssl_st;
struct ssl_ctx_st;

namespace nubo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class TlsSession;

/// A server certificate chain and its private key (PEM files), for TLS 1.2 and 1.3 with
/// forward-secret AEAD ciphers only. Any thread.
class TlsContext {
 public:
  /// Reads `certFile` and `keyFile`; nothing and one line saying what is wrong when a file is
  /// missing or unreadable, holds no certificate or key, or the key does not match.
  static std::pair<std::shared_ptr<TlsContext>, std::string> Load(std::string certFile,
                                                                  std::string keyFile);
  ~TlsContext();
  /// Reads both files again: new sessions use them, sessions already open keep what they
  /// began with. On failure the old pair stays in use and the reason is returned.
  std::string Reload();
  /// A session for the accepted socket `fd`, with the pair loaded last; null when OpenSSL
  /// cannot make one (out of memory).
  std::unique_ptr<TlsSession> NewSession(int fd);
  /// The certificate files, as given.
  const std::string& CertFile() const { return certFile_; }

  /// A client's context, for `wss://`: the server's certificate must chain to a CA of
  /// `caFile` (PEM), or of the system's trusted CAs when it is empty. Nothing and one line
  /// saying what is wrong when the file does not load.
  static std::pair<std::shared_ptr<TlsContext>, std::string> Client(const std::string& caFile);
  /// A client session on the connected socket `fd` (non-blocking) to `host`: a name, sent for
  /// the server to pick its certificate (SNI), or an IP address; the certificate must name it.
  std::unique_ptr<TlsSession> NewClientSession(int fd, const std::string& host);

 private:
  TlsContext(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}
  const std::string certFile_;
  const std::string keyFile_;
  std::mutex mu_;
  std::shared_ptr<ssl_ctx_st> current_;
};

/// The error category of TLS failures (the reason of OpenSSL's first error).
const boost::system::error_category& TlsCategory();

/// What a TLS operation needs before it can go on.
enum class TlsWant : std::uint8_t { Nothing, Read, Write };

/// One connection's TLS state; used on the connection's executor only.
class TlsSession {
 public:
  explicit TlsSession(ssl_st* ssl) noexcept : ssl_(ssl) {}
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  /// Runs the handshake as far as the socket allows; `want` says what to wait for when it is
  /// not done. An error ends it.
  void Handshake(TlsWant& want, boost::system::error_code& ec) noexcept;
  /// Reads plaintext into [p, p+n) until it is full or the socket would block: fewer than `n`
  /// bytes read means nothing is left to read now. Nothing read and nothing to read: error
  /// `would_block` (`want` says for what: a read can need a write). The peer's close: `eof`.
  std::size_t ReadSome(void* p, std::size_t n, boost::system::error_code& ec,
                       TlsWant* want = nullptr) noexcept;
  /// Encrypts and writes `buffers` as far as the socket takes them; the bytes reported are
  /// written. None taken: `would_block`.
  template <class ConstBuffers>
  std::size_t WriteSome(const ConstBuffers& buffers, boost::system::error_code& ec) noexcept {
    const auto begin = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    return writeSome(
        [&](std::size_t skip, std::uint8_t* into, std::size_t cap, const void** direct) {
          return gather(begin, end, skip, into, cap, direct);
        },
        asio::buffer_size(buffers), ec);
  }
  /// Decrypted bytes, or bytes read from the socket and not yet decrypted, wait in the session:
  /// a read would not need the socket.
  bool Pending() const noexcept;
  /// Decrypted application bytes wait in the session.
  bool PendingPlaintext() const noexcept;
  /// Sends the TLS close alert if the socket takes it now (it never waits).
  void Shutdown() noexcept;
  /// The negotiated protocol, such as "TLSv1.3".
  std::string Version() const;
  /// Why the peer's certificate was not accepted ("certificate has expired"); empty when it
  /// was, or was not checked.
  std::string VerifyError() const;

 private:
  // Gathers the bytes from `skip` on: a pointer into the caller's buffer when the first piece
  // is long, else a copy into `into` of up to `cap` bytes. Returns the count.
  template <class It>
  static std::size_t gather(It it, It end, std::size_t skip, std::uint8_t* into, std::size_t cap,
                            const void** direct) {
    for (; it != end && skip >= asio::buffer(*it).size(); ++it) skip -= asio::buffer(*it).size();
    if (it == end) return 0;
    const asio::const_buffer first = asio::buffer(*it) + skip;
    if (first.size() >= cap) {
      *direct = first.data();
      return first.size();
    }
    std::size_t n = 0;
    for (asio::const_buffer b = first; n < cap;) {
      const std::size_t take = std::min(b.size(), cap - n);
      if (take != 0) std::memcpy(into + n, b.data(), take);
      n += take;
      if (++it == end) break;
      b = asio::buffer(*it);
    }
    *direct = into;
    return n;
  }
  template <class Gather>
  std::size_t writeSome(Gather gather, std::size_t total, boost::system::error_code& ec) noexcept;
  // One SSL_write of [p, p+n): the bytes written, or 0 with `ec` set.
  std::size_t writeOnce(const void* p, std::size_t n, boost::system::error_code& ec) noexcept;

  // Where small pieces are gathered into one record: one buffer per thread, as a write never
  // waits while it uses it (a write offered again may come from another buffer: OpenSSL is
  // told so). Null when it cannot be had.
  static std::uint8_t* stagingBuffer() noexcept;

  friend class TlsContext;
  ssl_st* ssl_;
  // A read's error met after it had bytes to hand out, for the next read.
  boost::system::error_code held_;
};

/// The largest TLS record's plaintext: pieces are gathered up to this size.
inline constexpr std::size_t TlsRecordSize = 16384;

template <class Gather>
std::size_t TlsSession::writeSome(Gather gather, std::size_t total,
                                  boost::system::error_code& ec) noexcept {
  ec = {};
  std::size_t done = 0;
  std::uint8_t* staging = nullptr;
  while (done < total) {
    if (!staging && !(staging = stagingBuffer())) {
      ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      break;
    }
    // The same bytes from the same place give at least as long a piece, as a write that
    // would block must be offered again.
    const void* p = nullptr;
    const std::size_t n = gather(done, staging, TlsRecordSize, &p);
    const std::size_t w = writeOnce(p, n, ec);
    if (w == 0) break;
    done += w;
  }
  if (done != 0 && ec == asio::error::would_block) ec = {};
  return done;
}

/// A TLS stream for Asio and Beast's asynchronous algorithms: the socket with its session.
class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;

  TlsStream(tcp::socket socket, std::unique_ptr<TlsSession> session)
      : socket_(std::move(socket)), session_(std::move(session)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& Socket() noexcept { return socket_; }
  TlsSession& Session() noexcept { return *session_; }
  std::unique_ptr<TlsSession> TakeSession() noexcept { return std::move(session_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        op<MutableBuffers, true>{*this, buffers}, token, socket_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        op<ConstBuffers, false>{*this, buffers}, token, socket_);
  }

 private:
  // Tries the operation and waits for the socket between tries; a result at the first try is
  // posted, so that a completion never runs inside its own initiation.
  template <class Buffers, bool Reading>
  struct op {
    TlsStream& s;
    Buffers buffers;
    bool started = false;
    bool done = false;
    boost::system::error_code ec{};
    std::size_t n = 0;
    template <class Self>
    void operator()(Self& self, boost::system::error_code wec = {}) {
      if (done) {
        self.complete(ec, n);
        return;
      }
      if (wec) {
        self.complete(wec, 0);
        return;
      }
      TlsWant want = Reading ? TlsWant::Read : TlsWant::Write;
      if constexpr (Reading) {
        const asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
        n = s.session_->ReadSome(b.data(), b.size(), ec, &want);
      } else {
        n = s.session_->WriteSome(buffers, ec);
      }
      const bool first = !std::exchange(started, true);
      if (n == 0 && ec == asio::error::would_block) {
        s.socket_.async_wait(want == TlsWant::Write ? tcp::socket::wait_write
                                                    : tcp::socket::wait_read,
                             std::move(self));
        return;
      }
      done = true;
      if (first) {
        asio::post(s.socket_.get_executor(), std::move(self));
        return;
      }
      self.complete(ec, n);
    }
  };

  tcp::socket socket_;
  std::unique_ptr<TlsSession> session_;
};

/// How an accepted connection's first bytes went.
struct TlsAccept {
  enum class Outcome : std::uint8_t {
    Done,       // the handshake is done
    PlainHTTP,  // the peer sent plain text that starts like an HTTP request
    Failed,     // not TLS, or a failed handshake
    Gone,       // the connection ended before the peer sent anything
  } outcome = Outcome::Failed;
  /// The reason of a failure.
  std::string reason;
  /// The first bytes of what the peer sent, for a plain request or for something not TLS.
  std::string sample;
};

/// Runs the server's handshake on `stream`; what the peer sent first decides whether it is
/// TLS at all. Waits for the socket in between; a time limit is the caller's (shutting the
/// socket down ends the wait).
asio::awaitable<TlsAccept> AcceptTls(TlsStream& stream);

/// Runs a client's handshake on `stream`, waiting for the socket in between; the reason when it
/// failed (the certificate's, when it was not accepted), else empty.
asio::awaitable<std::string> ConnectTls(TlsStream& stream);

/// The reply to plain HTTP on a TLS port: a plain-text 400 saying HTTPS is required, whole.
std::string_view PlainHTTPRefusal();

}  // namespace nubo::http
