#include "http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nubo::http {

namespace {

// Forward-secret AEAD suites for TLS 1.2; TLS 1.3 has only such suites, OpenSSL's defaults.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr const char* tlsGroups = "X25519:P-256:P-384";

class tlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int code) const override {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(code));
    return reason ? reason : "TLS error";
  }
};

// The first OpenSSL error's reason (the cause; later ones are its consequences), for a line
// about a file; empty when there is none.
std::string firstReason() {
  const unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (e == 0) return {};
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : fmt::format("error {:#x}", e);
}

// Why `path` cannot be read, or nothing.
std::string unreadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::strerror(errno);
  std::fclose(f);
  return {};
}

std::pair<std::shared_ptr<ssl_ctx_st>, std::string> loadPair(const std::string& certFile,
                                                             const std::string& keyFile) {
  ERR_clear_error();
  if (std::string why = unreadable(certFile); !why.empty()) {
    return {nullptr, fmt::format("certificate {}: {}", certFile, why)};
  }
  if (std::string why = unreadable(keyFile); !why.empty()) {
    return {nullptr, fmt::format("key {}: {}", keyFile, why)};
  }
  std::shared_ptr<ssl_ctx_st> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return {nullptr, "cannot make a TLS context: " + firstReason()};
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                             SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes report each record as it goes, so a write that would block leaves at most
  // one record behind; released buffers keep an idle connection's memory small.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
  // Read what the socket has, not one record header and one body at a time.
  SSL_CTX_set_read_ahead(c, 1);
  if (SSL_CTX_set_cipher_list(c, tls12Ciphers) != 1) {
    return {nullptr, "cannot set the TLS ciphers: " + firstReason()};
  }
  // The key exchange's groups, fastest first, whatever the system's OpenSSL configuration
  // prefers: with the server's preference a client that offers X25519 gets it.
  if (SSL_CTX_set1_groups_list(c, tlsGroups) != 1) {
    return {nullptr, "cannot set the TLS groups: " + firstReason()};
  }
  // The key first: a certificate loaded after it drops a key that does not match, which the
  // check below then names as such.
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return {nullptr, fmt::format("key {}: {}", keyFile, firstReason())};
  }
  if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1) {
    return {nullptr, fmt::format("certificate {}: {}", certFile, firstReason())};
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return {nullptr, fmt::format("key {} does not match certificate {}", keyFile, certFile)};
  }
  return {std::move(ctx), {}};
}

boost::system::error_code errorOf(int sslError, int savedErrno) {
  switch (sslError) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK) return asio::error::would_block;
      if (savedErrno != 0) return {savedErrno, boost::system::system_category()};
      return asio::error::eof;
    default: {
      const unsigned long e = ERR_get_error();
      ERR_clear_error();
      if (e == 0) return asio::error::eof;
      return {static_cast<int>(e), TlsCategory()};
    }
  }
}

}  // namespace

const boost::system::error_category& TlsCategory() {
  static const tlsCategory category;
  return category;
}

std::pair<std::shared_ptr<TlsContext>, std::string> TlsContext::Load(std::string certFile,
                                                                    std::string keyFile) {
  std::shared_ptr<TlsContext> ctx(new TlsContext(std::move(certFile), std::move(keyFile)));
  if (std::string why = ctx->Reload(); !why.empty()) return {nullptr, std::move(why)};
  return {std::move(ctx), {}};
}

TlsContext::~TlsContext() = default;

std::string TlsContext::Reload() {
  auto [fresh, why] = loadPair(certFile_, keyFile_);
  if (!fresh) return why;
  std::lock_guard lock(mu_);
  current_ = std::move(fresh);
  return {};
}

std::pair<std::shared_ptr<TlsContext>, std::string> TlsContext::Client(const std::string& caFile) {
  ERR_clear_error();
  std::shared_ptr<ssl_ctx_st> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return {nullptr, "cannot make a TLS context: " + firstReason()};
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                             SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(c, 1);
  if (SSL_CTX_set_cipher_list(c, tls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(c, tlsGroups) != 1) {
    return {nullptr, "cannot set the TLS ciphers: " + firstReason()};
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  if (caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(c) != 1) {
      return {nullptr, "cannot load the system's CAs: " + firstReason()};
    }
  } else {
    if (std::string why = unreadable(caFile); !why.empty()) {
      return {nullptr, fmt::format("CA file {}: {}", caFile, why)};
    }
    if (SSL_CTX_load_verify_locations(c, caFile.c_str(), nullptr) != 1) {
      return {nullptr, fmt::format("CA file {}: {}", caFile, firstReason())};
    }
  }
  std::shared_ptr<TlsContext> client(new TlsContext({}, {}));
  client->current_ = std::move(ctx);
  return {std::move(client), {}};
}

std::unique_ptr<TlsSession> TlsContext::NewClientSession(int fd, const std::string& host) {
  std::unique_ptr<TlsSession> session = NewSession(fd);
  if (!session) return nullptr;
  SSL* ssl = session->ssl_;
  SSL_set_connect_state(ssl);
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  const bool ip = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A name is sent for the server's choice of certificate; an address is never sent as one.
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return nullptr;
  const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (named != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return session;
}

std::unique_ptr<TlsSession> TlsContext::NewSession(int fd) {
  std::shared_ptr<ssl_ctx_st> ctx;
  {
    std::lock_guard lock(mu_);
    ctx = current_;
  }
  // The session holds its own reference to the context it began with.
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) {
    ERR_clear_error();
    return nullptr;
  }
  auto session = std::unique_ptr<TlsSession>(new (std::nothrow) TlsSession(ssl));
  if (!session) {
    SSL_free(ssl);
    return nullptr;
  }
  if (SSL_set_fd(ssl, fd) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return session;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

std::uint8_t* TlsSession::stagingBuffer() noexcept {
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow)
                                                          std::uint8_t[TlsRecordSize]);
  return buffer.get();
}

void TlsSession::Handshake(TlsWant& want, boost::system::error_code& ec) noexcept {
  ERR_clear_error();
  errno = 0;
  const int r = SSL_do_handshake(ssl_);
  want = TlsWant::Nothing;
  if (r == 1) {
    ec = {};
    return;
  }
  const int e = SSL_get_error(ssl_, r);
  ec = errorOf(e, errno);
  if (e == SSL_ERROR_WANT_READ) want = TlsWant::Read;
  if (e == SSL_ERROR_WANT_WRITE) want = TlsWant::Write;
}

std::size_t TlsSession::ReadSome(void* p, std::size_t n, boost::system::error_code& ec,
                                 TlsWant* want) noexcept {
  if (held_) {
    ec = held_;
    return 0;
  }
  ec = {};
  std::size_t got = 0;
  auto* at = static_cast<std::uint8_t*>(p);
  while (got < n) {
    ERR_clear_error();
    errno = 0;
    std::size_t r = 0;
    if (SSL_read_ex(ssl_, at + got, n - got, &r) == 1) {
      got += r;
      continue;
    }
    const int e = SSL_get_error(ssl_, 0);
    if (want) *want = e == SSL_ERROR_WANT_WRITE ? TlsWant::Write : TlsWant::Read;
    const boost::system::error_code err = errorOf(e, errno);
    if (got == 0) {
      ec = err;
    } else if (err != asio::error::would_block) {
      // The bytes go out first, the error with the next read. That read may wait for the
      // socket first: ending its read side makes it readable.
      held_ = err;
      ::shutdown(SSL_get_fd(ssl_), SHUT_RD);
    }
    break;
  }
  return got;
}

std::size_t TlsSession::writeOnce(const void* p, std::size_t n,
                                  boost::system::error_code& ec) noexcept {
  ERR_clear_error();
  errno = 0;
  std::size_t w = 0;
  if (SSL_write_ex(ssl_, p, n, &w) == 1) return w;
  ec = errorOf(SSL_get_error(ssl_, 0), errno);
  return 0;
}

bool TlsSession::Pending() const noexcept { return SSL_has_pending(ssl_) == 1; }

bool TlsSession::PendingPlaintext() const noexcept { return SSL_pending(ssl_) > 0; }

void TlsSession::Shutdown() noexcept {
  if (SSL_is_init_finished(ssl_) != 1) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string TlsSession::Version() const { return SSL_get_version(ssl_); }

std::string TlsSession::VerifyError() const {
  const long result = SSL_get_verify_result(ssl_);
  return result == X509_V_OK ? std::string() : X509_verify_cert_error_string(result);
}

std::string_view PlainHTTPRefusal() {
  static const std::string reply = [] {
    const std::string body = "400 Bad Request: this port speaks HTTPS; use https:// or wss://\n";
    return fmt::format(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
  }();
  return reply;
}

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A method token and a space: what every HTTP/1 request begins with.
bool looksLikeHTTP(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && i < 16 && s[i] >= 'A' && s[i] <= 'Z') ++i;
  return i != 0 && i < s.size() && s[i] == ' ';
}

// The handshake, as far as it goes each time the socket is ready; why it failed, or empty.
asio::awaitable<std::string> handshake(TlsStream& stream) {
  for (;;) {
    TlsWant want = TlsWant::Nothing;
    boost::system::error_code ec;
    stream.Session().Handshake(want, ec);
    if (!ec) co_return std::string();
    if (ec != asio::error::would_block) {
      co_return ec == asio::error::eof ? "connection closed during the handshake" : ec.message();
    }
    auto [wec] = co_await stream.Socket().async_wait(
        want == TlsWant::Write ? tcp::socket::wait_write : tcp::socket::wait_read, asTuple);
    if (wec) co_return wec.message();
  }
}

}  // namespace

asio::awaitable<TlsAccept> AcceptTls(TlsStream& stream) {
  tcp::socket& socket = stream.Socket();
  TlsAccept result;
  // A TLS connection opens with a handshake record (type 22); anything else is not TLS, and
  // a plain HTTP request is told so in its own language.
  for (;;) {
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
    if (wec) {
      result.outcome = TlsAccept::Outcome::Gone;
      co_return result;
    }
    char first = 0;
    const ssize_t n = ::recv(socket.native_handle(), &first, 1, MSG_PEEK);
    if (n == 1 && first == 0x16) break;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      // Closed or reset unheard, as a port check does: nothing to tell.
      result.outcome = TlsAccept::Outcome::Gone;
      co_return result;
    }
    char sample[256];
    const ssize_t got = ::recv(socket.native_handle(), sample, sizeof sample, 0);
    result.sample.assign(sample, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (const auto eol = result.sample.find_first_of("\r\n"); eol != std::string::npos) {
      result.sample.resize(eol);
    }
    if (looksLikeHTTP(result.sample)) {
      result.outcome = TlsAccept::Outcome::PlainHTTP;
    } else {
      result.reason = "not a TLS handshake";
      result.sample.resize(std::min<std::size_t>(result.sample.size(), 32));
    }
    co_return result;
  }
  result.reason = co_await handshake(stream);
  if (result.reason.empty()) result.outcome = TlsAccept::Outcome::Done;
  co_return result;
}

asio::awaitable<std::string> ConnectTls(TlsStream& stream) {
  std::string why = co_await handshake(stream);
  if (std::string cert = stream.Session().VerifyError(); !why.empty() && !cert.empty()) {
    why = "certificate not accepted: " + cert;
  }
  co_return why;
}

}  // namespace nubo::http
